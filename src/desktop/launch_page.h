#pragma once
// The management page is opened through a small page of our own in the private directory. Its address holds the
// admin token, and every local user can read any process's command line (Linux's /proc, ps on macOS): the
// browser, and the opener that starts it, are given only the page's file name, which tells nothing. Only this
// user can read the file; it leads the browser on to the management page.
#include "desktop/window_controller.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pistavolo {

// Its name in the private directory. Written again at every opening, so that a browser that reads it a
// little late still finds the address; removed when the program ends. One left behind by a killed program
// names a token that died with it.
inline constexpr std::string_view launch_page_name = "open.html";

// The page: a refresh to `url` at once, and a link to it for a browser that does not follow the refresh.
std::string launch_page_text(std::string_view url);

// The window's opener: writes the page for the address it is given into `directory` (owner only, never
// through a link) and has `open_file` open the page's file. Throws OperatingSystemError when the page cannot
// be written.
BrowserOpener open_through_launch_page(std::filesystem::path directory,
                                       std::function<bool(const std::string& file)> open_file);

// Removes the page from `directory`; nothing when it is not there.
void remove_launch_page(const std::filesystem::path& directory);

}  // namespace pistavolo
