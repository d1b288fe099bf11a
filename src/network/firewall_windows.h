#pragma once
// Windows only: the elevated firewall helper's command line, for its tests.
#include "network/firewall.h"

#include <string>

namespace pistavolo::network {

// PowerShell's arguments for the helper that removes `program`'s inbound block rules and adds its allow rule,
// TCP on `port`, on `profile`: the script travels as -EncodedCommand, the path inside it in base64, so that no
// character of the path is ever read as PowerShell or as a command-line quote.
std::wstring firewall_helper_parameters(const std::wstring& program, const std::string& profile, unsigned port);

}  // namespace pistavolo::network
