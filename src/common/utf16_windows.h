#pragma once
// UTF-8, the program's text everywhere, to and from the UTF-16 of the Windows API. Windows files only.
#include <string>
#include <string_view>

namespace pistavolo {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace pistavolo
