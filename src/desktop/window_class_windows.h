#pragma once
// The desktop window's class name: the window registers it, and a later start finds the running instance's
// window by it.
namespace pistavolo {

inline constexpr const wchar_t* window_class_name = L"PistavoloPCWindow";

}  // namespace pistavolo
