// Windows side of the process runner: CreateProcessW without a console window, standard output through an
// anonymous pipe, and only the three standard handles inherited.
#include "common/process.h"

#include "common/utf16_windows.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include <algorithm>
#include <climits>

namespace pistavolo {

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

bool regular_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

Handle open_null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
}

std::wstring system_folder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return {};
    return std::wstring(buffer, length);
}

// Windows' own tools live in the system folder (PowerShell in its folder beneath it). PATH is never searched:
// an entry there, relative or planted, could put another program of the same name first.
std::optional<std::wstring> system_program(const std::string& program) {
    if (program.find_first_of("\\/:") != std::string::npos) {
        // A path: used as given, when it is a program.
        const auto given = find_on_path(program);
        return given ? std::optional<std::wstring>(widen(*given)) : std::nullopt;
    }
    if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
    const std::wstring name = widen(program);
    const std::wstring folder = system_folder();
    if (folder.empty()) return std::nullopt;
    const bool has_extension = name.find(L'.') != std::wstring::npos;
    for (const std::wstring& directory : {folder + L"\\", folder + L"\\WindowsPowerShell\\v1.0\\"}) {
        for (const std::wstring& candidate : {directory + name, directory + name + L".exe"}) {
            if (regular_file(candidate)) return candidate;
            if (has_extension) break;
        }
    }
    return std::nullopt;
}

// Starts the program with the given inheritable standard handles; no other handle of ours goes with it, so it
// can never keep a listening socket alive. Answers the process handle, empty when it could not be started.
Handle spawn(const std::vector<std::string>& argv, HANDLE output, HANDLE null_device, DWORD flags) {
    if (argv.empty()) return {};
    auto path = system_program(argv[0]);
    if (!path) return {};
    std::wstring line;
    for (const auto& argument : argv) {
        if (!line.empty()) line += L' ';
        append_quoted(line, widen(argument));
    }

    HANDLE inherited[2] = {null_device, output};
    const DWORD inherited_count = output == null_device ? 1 : 2;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return {};
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const BOOL started =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inherited_count * sizeof(HANDLE), nullptr, nullptr) &&
        CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                       flags | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       nullptr, nullptr, &startup.StartupInfo, &process);
    DeleteProcThreadAttributeList(attributes);
    if (!started) return {};
    CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

ProcessResult run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessResult result;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return result;
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_device = open_null_device();
    if (!null_device) return result;
    Handle process = spawn(argv, writer.get(), null_device.get(), 0);
    writer.reset();
    if (!process) return result;
    result.started = true;

    bool reading = true;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const DWORD wait_ms = milliseconds_until(deadline);
        if (reading) {
            DWORD available = 0;
            // Fails once every writer has closed and the pipe is drained.
            if (!PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr)) {
                reading = false;
                continue;
            }
            if (available > 0) {
                DWORD got = 0;
                const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
                if (!ReadFile(reader.get(), buffer.data(), wanted, &got, nullptr)) {
                    reading = false;
                    continue;
                }
                if (result.output.size() + got > captured_output_limit) {
                    result.output_overflow = true;
                    break;
                }
                result.output.append(buffer.data(), got);
                continue;
            }
            if (wait_ms == 0) break;
            // Anonymous pipes cannot be waited on: look again shortly.
            Sleep(std::min<DWORD>(wait_ms, 5));
        } else {
            // Its output has ended; it may still be running.
            if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) break;
            DWORD code = 0;
            if (GetExitCodeProcess(process.get(), &code)) result.exit_status = static_cast<int>(code);
            return result;
        }
    }
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    result.timed_out = !result.output_overflow;
    return result;
}

bool start_detached(const std::vector<std::string>& argv) {
    Handle null_device = open_null_device();
    if (!null_device) return false;
    // Windows keeps no zombie: closing our handle to the process is all the clean-up there is.
    return static_cast<bool>(spawn(argv, null_device.get(), null_device.get(), CREATE_NEW_PROCESS_GROUP));
}

std::optional<std::string> find_on_path(const std::string& program) {
    if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
    const std::wstring name = widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (regular_file(name)) return program;
        return std::nullopt;
    }
    const bool has_extension = name.find(L'.') != std::wstring::npos;
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring directories(size, L'\0');
    directories.resize(GetEnvironmentVariableW(L"PATH", directories.data(), size));
    std::size_t start = 0;
    while (start <= directories.size()) {
        auto end = directories.find(L';', start);
        if (end == std::wstring::npos) end = directories.size();
        std::wstring directory = directories.substr(start, end - start);
        start = end + 1;
        directory.erase(std::remove(directory.begin(), directory.end(), L'"'), directory.end());
        // An empty entry would mean the working directory: never run programs from there.
        if (directory.empty()) continue;
        if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
        for (const std::wstring& candidate : {directory + name, directory + name + L".exe"}) {
            if (regular_file(candidate)) return narrow(candidate);
            if (has_extension) break;
        }
    }
    return std::nullopt;
}

}  // namespace pistavolo
