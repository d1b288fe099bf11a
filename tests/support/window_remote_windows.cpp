// window-remote: drives the desktop program's window from outside, as an operator would, for end-to-end
// tests under Wine.
//   window-remote wait-visible SECONDS   waits until the window is shown; 0 when it is
//   window-remote close SECONDS          presses the title bar's close and OK on the confirmation; 0 when
//                                        the window is gone within SECONDS
//   window-remote wait-focus SECONDS     waits until the window is in the foreground with the keyboard focus on its
//                                        open button, where a key the operator types goes; 0 when it is
//   window-remote status                 prints the status line's text (UTF-8)
//   window-remote box TITLE SECONDS [ok] waits for a message box titled TITLE (UTF-8) and prints its text;
//                                        with ok, presses its OK button too; 0 when the box was there
//   window-remote through TEXT SECONDS   goes through a wizard whose title holds TEXT (UTF-8), such as the setup
//                                        program: presses its default button (numbered 1: next, install, finish)
//                                        whenever it is enabled, until the wizard is gone; 0 when it went
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

HWND find_main_window() { return FindWindowW(L"PistavoloPCWindow", nullptr); }

bool wait_for(int seconds, bool (*done)()) {
    const ULONGLONG give_up = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (!done()) {
        if (GetTickCount64() > give_up) return false;
        Sleep(50);
    }
    return true;
}

std::string text_of(HWND control) {
    wchar_t text[1024] = {};
    GetWindowTextW(control, text, 1024);
    char narrow[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof(narrow), nullptr, nullptr);
    return narrow;
}

std::string status_text() {
    HWND window = find_main_window();
    return window ? text_of(GetDlgItem(window, 102)) : std::string();
}

std::wstring wide(const char* text) {
    wchar_t buffer[1024] = {};
    MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, 1024);
    return buffer;
}

// A message box is a standard dialog whose text is the static control numbered 0xFFFF.
int answer_box(const std::wstring& title, int seconds, bool press_ok) {
    static std::wstring wanted;
    static HWND box = nullptr;
    wanted = title;
    if (!wait_for(seconds, [] {
            box = FindWindowW(L"#32770", wanted.c_str());
            return box != nullptr;
        })) {
        return 1;
    }
    std::printf("%s\n", text_of(GetDlgItem(box, 0xFFFF)).c_str());
    std::fflush(stdout);
    if (press_ok) PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}

// The top-level dialog whose title holds `part`, or null.
HWND find_dialog_titled(const std::wstring& part) {
    struct Search {
        const std::wstring* part;
        HWND found;
    } search{&part, nullptr};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* search = reinterpret_cast<Search*>(context);
            wchar_t kind[16] = {}, title[256] = {};
            GetClassNameW(window, kind, 16);
            GetWindowTextW(window, title, 256);
            if (std::wcscmp(kind, L"#32770") != 0 || std::wstring(title).find(*search->part) == std::wstring::npos) {
                return TRUE;
            }
            search->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int go_through(const std::wstring& title, int seconds) {
    const ULONGLONG give_up = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    bool seen = false;
    for (;;) {
        HWND wizard = find_dialog_titled(title);
        if (!wizard) {
            if (seen) return 0;
        } else {
            seen = true;
            HWND button = GetDlgItem(wizard, 1);
            if (button && IsWindowVisible(button) && IsWindowEnabled(button)) {
                std::printf("%s\n", text_of(button).c_str());
                std::fflush(stdout);
                SendMessageW(button, BM_CLICK, 0, 0);
                Sleep(1500);  // the next page comes in its own time
            }
        }
        if (GetTickCount64() > give_up) return 1;
        Sleep(100);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;  // for the commands whose second word is a time
    if (command == "wait-visible") {
        return wait_for(seconds, [] {
                   HWND window = find_main_window();
                   return window != nullptr && IsWindowVisible(window) != FALSE;
               })
                   ? 0
                   : 1;
    }
    if (command == "wait-focus") {
        return wait_for(seconds, [] {
                   HWND window = find_main_window();
                   if (window == nullptr || GetForegroundWindow() != window) return false;
                   GUITHREADINFO thread{};
                   thread.cbSize = sizeof(thread);
                   return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) != FALSE &&
                          thread.hwndFocus == GetDlgItem(window, 103);
               })
                   ? 0
                   : 1;
    }
    if (command == "status") {
        std::printf("%s\n", status_text().c_str());
        return 0;
    }
    if (command == "box" && argc > 3) {
        return answer_box(wide(argv[2]), std::atoi(argv[3]), argc > 4 && std::strcmp(argv[4], "ok") == 0);
    }
    if (command == "through" && argc > 3) return go_through(wide(argv[2]), std::atoi(argv[3]));
    if (command == "close") {
        HWND window = find_main_window();
        if (!window) return 1;
        PostMessageW(window, WM_CLOSE, 0, 0);
        // The confirmation is a standard dialog with its own title.
        static HWND confirmation = nullptr;
        if (wait_for(5, [] {
                confirmation = FindWindowW(L"#32770", L"Cerrar Pistavolo PC");
                return confirmation != nullptr;
            })) {
            PostMessageW(confirmation, WM_COMMAND, IDOK, 0);
        }
        return wait_for(seconds, [] {
                   HWND gone = find_main_window();
                   return gone == nullptr || IsWindowVisible(gone) == FALSE;
               })
                   ? 0
                   : 1;
    }
    return 2;
}
