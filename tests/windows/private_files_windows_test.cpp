// The Windows private directory, its byte-range lock and its files, and the hand-over from a later start to
// the first instance.
#include "desktop/event_queue.h"
#include "desktop/launch_page.h"
#include "desktop/private_directory.h"
#include "desktop/single_instance.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <tlhelp32.h>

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

// The window's opener is given the launch page's path only; the page, in the private directory, holds the
// address. Under Wine the page's access list is not what Windows would give it, so only a real Windows reads
// it back: the one entry inherited from the directory.
TEST_F(WindowsPrivateFiles, TheBrowserIsGivenOnlyTheLaunchPage) {
    const fs::path directory = private_directory();
    const std::string url = "http://127.0.0.1:8787/manage/" + std::string(43, 'T');
    std::vector<std::string> opened;
    const BrowserOpener open = open_through_launch_page(directory, [&opened](const std::string& file) {
        opened.push_back(file);
        return true;
    });
    ASSERT_TRUE(open(url));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(fs::u8path(opened[0]), directory / "open.html");
    EXPECT_EQ(opened[0].find(std::string(43, 'T')), std::string::npos);
    EXPECT_EQ(content_of(directory / "open.html"), launch_page_text(url));
    remove_launch_page(directory);
    EXPECT_FALSE(fs::exists(directory / "open.html"));
    if (under_wine()) return;

    ASSERT_TRUE(open(url));
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = (directory / "open.html").wstring();
    ASSERT_EQ(GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 1);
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

// This process's threads, as the system lists them.
std::size_t thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Silent connections to the reactivation port, held open, start no threads, and a later start still gets through.
TEST_F(WindowsPrivateFiles, AFloodOfReactivationConnectionsCostsNoThreads) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    auto events = std::make_shared<DesktopEventQueue>();
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    const std::size_t threads_before = thread_count();
    const std::string state = content_of(first.state());
    const auto port_at = state.find(':') + 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::stoi(state.substr(port_at))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<SOCKET> silent;
    for (int i = 0; i < 300; ++i) {
        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(socket, INVALID_SOCKET);
        silent.push_back(socket);
        ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    }
    SingleInstance later([](std::chrono::milliseconds) {});
    EXPECT_FALSE(later.acquire());
    EXPECT_TRUE(later.reopen());
    EXPECT_LE(thread_count(), threads_before + 1);
    for (SOCKET socket : silent) closesocket(socket);
    WSACleanup();
}

}  // namespace
