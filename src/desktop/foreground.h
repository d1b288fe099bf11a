#pragma once
// Windows' foreground lock: only the program the user is working with may bring a window forward; any other
// only makes its taskbar button flash. A later start, which the user has just launched, passes that right to the
// running instance before asking it to show itself. One implementation file per platform.
namespace pistavolo {

// Lets the running instance's window take the foreground. Nothing where the system has no such lock.
void allow_running_instance_forward();
// The process that owns the desktop window, this one included; 0 when none is found or the system has no
// foreground lock.
unsigned long window_owner_process();

}  // namespace pistavolo
