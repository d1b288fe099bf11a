#include "common/console_text.h"

#include <windows.h>

#include <climits>

namespace pistavolo {

std::string console_output_to_utf8(std::string_view output, unsigned code_page) {
    if (output.empty() || output.size() > INT_MAX) return {};
    const UINT from = code_page == 0 ? CP_OEMCP : code_page;
    const int length = static_cast<int>(output.size());
    const int wide_size = MultiByteToWideChar(from, 0, output.data(), length, nullptr, 0);
    if (wide_size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(from, 0, output.data(), length, wide.data(), wide_size);
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace pistavolo

#include "common/utf16_windows.h"

namespace pistavolo {

std::string for_error_console(std::string_view utf8) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (utf8.empty() || utf8.size() > INT_MAX || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
        return std::string(utf8);
    }
    const UINT page = GetConsoleOutputCP();
    if (page == CP_UTF8 || page == 0) return std::string(utf8);
    const std::wstring wide = widen(utf8);
    const int size = WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string(utf8);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::string system_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                        nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) return "Windows error " + std::to_string(code);
    return narrow(text);
}

}  // namespace pistavolo
