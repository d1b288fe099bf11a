// The Windows private directory, its byte-range lock and its files, and the hand-over from a later start to
// the first instance.
#include "desktop/event_queue.h"
#include "desktop/private_directory.h"
#include "desktop/single_instance.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pistavolo;

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of our own as LOCALAPPDATA, so that nothing touches the real one.
class WindowsPrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temporary[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temporary);
        root_ = fs::path(temporary) / (L"pistavolo-test-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        const wchar_t* old = _wgetenv(L"LOCALAPPDATA");
        if (old) saved_ = old;
        SetEnvironmentVariableW(L"LOCALAPPDATA", root_.c_str());
        _wputenv_s(L"LOCALAPPDATA", root_.c_str());
    }
    void TearDown() override {
        _wputenv_s(L"LOCALAPPDATA", saved_.c_str());
        SetEnvironmentVariableW(L"LOCALAPPDATA", saved_.empty() ? nullptr : saved_.c_str());
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
    std::wstring saved_;
};

TEST_F(WindowsPrivateFiles, DirectoryIsMadeUnderLocalAppData) {
    const fs::path directory = private_directory();
    EXPECT_EQ(directory, root_ / L"PistavoloPC");
    EXPECT_TRUE(fs::is_directory(directory));
    // A second start prepares the same directory again without failing.
    EXPECT_EQ(private_directory(), directory);
}

// Wine answers access lists made up from the Unix permissions instead of the list it was given.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The directory's access list, read back: protected from inheritance, one entry, full control inherited by
// files and folders, for the SID of this process's token (no user name involved, whatever its characters).
// Under Wine only the setting itself is checked (it must not fail); a real Windows reads the list back.
TEST_F(WindowsPrivateFiles, AccessListIsTheProcessUserAlone) {
    const fs::path directory = private_directory();
    if (under_wine()) GTEST_SKIP() << "Wine does not keep the access list that was set";
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = directory.wstring();
    ASSERT_EQ(GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries are dropped and stay out";
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    LocalFree(descriptor);
}

TEST_F(WindowsPrivateFiles, LockIsOneByteHeldUntilReleased) {
    const fs::path file = root_ / "instance.lock";
    auto first = InstanceLock::take(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(content_of(file), "0");
    // Another handle, as a later start has, finds the byte locked: that is a lock held elsewhere.
    EXPECT_FALSE(InstanceLock::take(file));
    EXPECT_FALSE(InstanceLock::take(file));
    first.reset();
    auto next = InstanceLock::take(file);
    EXPECT_TRUE(next);
}

TEST_F(WindowsPrivateFiles, StateFileCanBeWrittenWhileALaterStartReadsIt) {
    const fs::path file = root_ / "instance.json";
    write_private_file(file, "{\"port\": 1, \"token\": \"old and longer\"}");
    // A later start holding the file open for reading, as the C runtime opens it.
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_NO_THROW(write_private_file(file, "{\"port\": 2, \"token\": \"new\"}"));
    CloseHandle(reader);
    EXPECT_EQ(content_of(file), "{\"port\": 2, \"token\": \"new\"}");
    // Open for reading while being written: the later start still reads it.
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in.good());
}

TEST_F(WindowsPrivateFiles, ALaterStartHandsOverToTheFirst) {
    auto events = std::make_shared<DesktopEventQueue>();
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    EXPECT_TRUE(fs::exists(first.state()));

    std::vector<std::chrono::milliseconds> pauses;
    SingleInstance later([&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); });
    EXPECT_EQ(later.directory(), first.directory());
    EXPECT_FALSE(later.acquire());
    EXPECT_TRUE(later.reopen());
    EXPECT_TRUE(pauses.empty());
    auto event = events->try_take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, "open");
    later.close();
    EXPECT_TRUE(fs::exists(first.state())) << "a later start leaves the first's files alone";

    first.close();
    EXPECT_FALSE(fs::exists(first.state()));
    SingleInstance next;
    EXPECT_TRUE(next.acquire());
}

}  // namespace
