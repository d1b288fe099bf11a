#include "desktop/launch_page.h"

#include "desktop/private_directory.h"

#include <system_error>
#include <utility>

namespace pistavolo {

namespace {

std::string attribute_text(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string launch_page_text(std::string_view url) {
    const std::string target = attribute_text(url);
    // No referrer: the next page is told nothing about this file.
    return "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">\n"
           "<title>" + std::string(window_text::title) + "</title>\n</head>\n<body>\n"
           "<p><a href=\"" + target + "\">" + window_text::open_button + "</a></p>\n</body>\n</html>\n";
}

BrowserOpener open_through_launch_page(std::filesystem::path directory,
                                       std::function<bool(const std::string& file)> open_file) {
    return [directory = std::move(directory), open_file = std::move(open_file)](const std::string& url) {
        const std::filesystem::path page = directory / launch_page_name;
        write_private_file(page, launch_page_text(url));
        return open_file(utf8(page));
    };
}

void remove_launch_page(const std::filesystem::path& directory) {
    std::error_code already_gone;
    std::filesystem::remove(directory / launch_page_name, already_gone);
}

}  // namespace pistavolo
