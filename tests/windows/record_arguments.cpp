// Stands in for a Windows tool in an installer's test: writes down how it was started and ends with 0. Each
// start appends one line to <its own name>-calls.txt beside it: the arguments as the program reads them (the
// program's own path first), separated by tabs, in UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
    return result;
}

}  // namespace

int main() {
    wchar_t own_path[MAX_PATH * 4] = {};
    const DWORD length = GetModuleFileNameW(nullptr, own_path, MAX_PATH * 4);
    if (length == 0) return 1;
    std::wstring record(own_path, length);
    const auto dot = record.rfind(L'.');
    record = record.substr(0, dot) + L"-calls.txt";

    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return 1;
    std::string line;
    for (int i = 0; i < count; ++i) line += (i ? "\t" : "") + utf8(arguments[i]);
    LocalFree(arguments);
    line += "\n";

    FILE* file = _wfopen(record.c_str(), L"ab");
    if (!file) return 1;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
    return 0;
}
