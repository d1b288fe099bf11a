#include "desktop/qt_platform.h"

#include <cstdlib>
#include <string>

namespace pistavolo {

void prepare_qt_platform() {
    const char* requested = std::getenv("QT_QPA_PLATFORM");
    if (!requested || !*requested) return;  // Qt's own choice already falls back to xcb
    std::string platforms = requested;
    if (platforms.find("xcb") != std::string::npos) return;
    platforms += ";xcb";
    ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

}  // namespace pistavolo
