// POSIX desktops have no foreground lock to pass on.
#include "desktop/foreground.h"

namespace pistavolo {

void allow_running_instance_forward() {}

unsigned long window_owner_process() { return 0; }

}  // namespace pistavolo
