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
