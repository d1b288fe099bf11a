#include "desktop/qt_platform.h"

namespace pistavolo {

// Qt's one platform on macOS is cocoa.
void prepare_qt_platform() {}

}  // namespace pistavolo
