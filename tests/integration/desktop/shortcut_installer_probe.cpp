// Runs the shortcut installer as the running program and prints its record, "ok" or "not ok" and the message,
// one per line; the tests copy this program into a packaged build folder as its executable.
#include "desktop/linux_shortcuts.h"

#include <exception>
#include <iostream>

int main() {
    try {
        const pistavolo::ResultRecord result = pistavolo::install_linux_shortcuts();
        std::cout << (result.ok ? "ok" : "not ok") << '\n' << result.message << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cout << "error\n" << error.what() << '\n';
        return 1;
    }
}
