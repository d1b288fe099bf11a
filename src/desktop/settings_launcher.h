#pragma once
// Opens the operating system's own network settings, Wi-Fi or wired. Only fixed programs and pages are ever
// started; the panel name only chooses among them.
#include "desktop/result_record.h"

#include <string>

namespace pistavolo {

// `panel` is "wifi" or "ethernet". Starts the settings program without waiting for it and answers what the
// operator should read; never throws for an expected failure.
ResultRecord open_network_settings(const std::string& panel = "wifi");

}  // namespace pistavolo
