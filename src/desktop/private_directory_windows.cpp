// Windows: the private directory and its owner-only files. Access is limited by the directory's access list,
// which only the current user's identity keeps; links are refused rather than followed.
#ifdef _WIN32
#include "desktop/private_directory.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace pistavolo {

namespace {

std::string utf8(const std::filesystem::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error) {
    throw OperatingSystemError(what + " " + utf8(path) + " (Windows error " + std::to_string(error) + ")");
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

// A symbolic link or a junction: opened with FILE_FLAG_OPEN_REPARSE_POINT, the handle is the link itself.
bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return true;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

const wchar_t* environment(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value && *value ? value : nullptr;
}

std::filesystem::path base_folder() {
    if (const wchar_t* local = environment(L"LOCALAPPDATA")) return local;
    std::filesystem::path home;
    if (const wchar_t* profile = environment(L"USERPROFILE")) {
        home = profile;
    } else if (environment(L"HOMEDRIVE") && environment(L"HOMEPATH")) {
        home = std::filesystem::path(std::wstring(environment(L"HOMEDRIVE")) + environment(L"HOMEPATH"));
    } else {
        throw OperatingSystemError("No home folder");
    }
    return home / L"AppData" / L"Local";
}

// The current user's SID, from the process token: no user name is looked up, so neither the name's characters
// nor an unreachable domain controller can get in the way.
std::vector<unsigned char> current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw OperatingSystemError("Cannot read the process token (Windows error " + std::to_string(GetLastError()) + ")");
    }
    Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !IsValidSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) {
        throw OperatingSystemError("Cannot read the process token (Windows error " + std::to_string(GetLastError()) + ")");
    }
    return user;
}

// A protected access list with one entry: full control for the current user, inherited by everything created
// inside. Inherited entries are dropped; in a directory the program created itself, nobody else has access.
void restrict_to_current_user(const std::filesystem::path& directory) {
    const auto user = current_user();
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<unsigned char> storage(acl_size);
    auto* acl = reinterpret_cast<ACL*>(storage.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid)) {
        fail("Cannot build the access list for", directory, GetLastError());
    }
    std::wstring name = directory.wstring();
    const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, acl, nullptr);
    if (result != ERROR_SUCCESS) fail("Cannot set the access list of", directory, result);
}

// Opens `file` without following a link; a link in its place is refused.
HANDLE open_not_following(const std::filesystem::path& file, DWORD access, DWORD sharing) {
    Handle handle(CreateFileW(file.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) fail("Cannot open", file, GetLastError());
    if (is_link(handle.get())) throw OperatingSystemError("Unsafe file " + utf8(file));
    return handle.release();
}

}  // namespace

std::filesystem::path private_directory() {
    const std::filesystem::path directory = base_folder() / L"PistavoloPC";
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) throw OperatingSystemError("Cannot create " + utf8(directory.parent_path()) + ": " + error.message());
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fail("Cannot create", directory, GetLastError());
    }
    Handle handle(CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) fail("Cannot open", directory, GetLastError());
    if (is_link(handle.get())) throw OperatingSystemError("Unsafe runtime directory");
    restrict_to_current_user(directory);
    return directory;
}

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& file) {
    // Shared for reading and writing: a later start must be able to open it and find the byte locked.
    Handle handle(open_not_following(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    // While another process holds the byte, writing it fails too: that is a lock held elsewhere.
    DWORD written = 0;
    LARGE_INTEGER start{};
    OVERLAPPED first_byte{};
    const bool locked = WriteFile(handle.get(), "0", 1, &written, nullptr) && written == 1 &&
                        FlushFileBuffers(handle.get()) &&
                        SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN) &&
                        LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                   &first_byte);
    if (!locked) return nullptr;
    return std::unique_ptr<InstanceLock>(new InstanceLock(reinterpret_cast<std::intptr_t>(handle.release())));
}

InstanceLock::~InstanceLock() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    // Unlocked before closing: the system frees the locks of a closed handle only when it gets round to it.
    OVERLAPPED first_byte{};
    UnlockFileEx(handle, 0, 1, 0, &first_byte);
    CloseHandle(handle);
}

void write_private_file(const std::filesystem::path& file, std::string_view text) {
    // Shared for reading: a later start reading the file at this moment must not make this write fail.
    Handle handle(open_not_following(file, GENERIC_WRITE, FILE_SHARE_READ));
    if (!SetEndOfFile(handle.get())) fail("Cannot empty", file, GetLastError());
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(handle.get(), text.data(), chunk, &written, nullptr)) fail("Cannot write", file, GetLastError());
        text.remove_prefix(written);
    }
    if (!CloseHandle(handle.release())) fail("Cannot write", file, GetLastError());
}

}  // namespace pistavolo
#endif
