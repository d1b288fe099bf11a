// A child for the process runner's tests: what it was started with, read back as Windows programs read their
// command line.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

}  // namespace

// --arguments A B...: writes each argument followed by a 0x1e separator.
// --exit N: ends with status N. --sleep MS: waits, then ends with 0. --flood: writes without end.
int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count < 2) return 100;
    // Bytes as they are: the C runtime would turn "\n" into "\r\n" on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    const std::wstring mode = arguments[1];
    if (mode == L"--arguments") {
        std::string out;
        for (int i = 2; i < count; ++i) out += utf8(arguments[i]) + '\x1e';
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    if (mode == L"--exit" && count == 3) return std::wcstol(arguments[2], nullptr, 10);
    if (mode == L"--sleep" && count == 3) {
        Sleep(static_cast<DWORD>(std::wcstol(arguments[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"--flood") {
        const std::string block(64 * 1024, 'x');
        for (;;) {
            if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 0;
        }
    }
    return 101;
}
