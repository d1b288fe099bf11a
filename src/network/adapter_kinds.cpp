#include "network/adapter_kinds.h"

#include "common/console_text.h"

#include "network/platform.h"
#include "network/text.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace pistavolo::network {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return false;
        }
        i += length;
    }
    return true;
}

// Lines end at "\n", "\r\n" or "\r"; a final line end does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
    return lines;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool number_equals(const boost::json::value& value, std::int64_t wanted) {
    if (value.is_int64()) return value.get_int64() == wanted;
    if (value.is_uint64()) return value.get_uint64() == static_cast<std::uint64_t>(wanted);
    if (value.is_double()) return value.get_double() == static_cast<double>(wanted);
    return false;
}

// NDIS physical media that Get-NetAdapter reports.
constexpr std::int64_t native_802_11 = 9;
constexpr std::int64_t medium_802_3 = 14;

std::string powershell_kind(const boost::json::object& adapter) {
    if (const auto* is_virtual = adapter.if_contains("Virtual"); is_virtual && is_virtual->is_bool() &&
                                                                  is_virtual->get_bool()) {
        return "virtual";
    }
    const auto* medium = adapter.if_contains("NdisPhysicalMedium");
    if (medium && number_equals(*medium, native_802_11)) return "wifi";
    if (medium && number_equals(*medium, medium_802_3)) return "ethernet";
    return "unknown";
}

struct Tool {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    KindMap (*parse)(std::string_view);
};

std::optional<Tool> tool_for(std::string_view system) {
    using std::chrono::seconds;
    if (system == "Linux") {
        return Tool{{"nmcli", "-t", "--escape", "no", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"},
                    seconds(2), parse_nmcli_kinds};
    }
    if (system == "Windows") {
        return Tool{{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                     "Get-NetAdapter | Select-Object Name,NdisPhysicalMedium,Virtual | ConvertTo-Json -Compress"},
                    seconds(3), parse_powershell_kinds};
    }
    if (system == "Darwin") return Tool{{"networksetup", "-listallhardwareports"}, seconds(2), parse_networksetup_kinds};
    return std::nullopt;
}

}  // namespace

KindMap parse_nmcli_kinds(std::string_view output) {
    KindMap kinds;
    for (auto line : split_lines(output)) {
        // DEVICE:TYPE:STATE:CONNECTION; only the connection name may hold further colons.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) break;
        const auto rest = line.substr(colon + 1);
        kinds[std::string(line.substr(0, colon))] = std::string(rest.substr(0, rest.find(':')));
    }
    return kinds;
}

KindMap parse_powershell_kinds(std::string_view output) {
    KindMap kinds;
    boost::system::error_code error;
    const auto document = boost::json::parse(boost::json::string_view(output.data(), output.size()), error);
    if (error) return kinds;
    // With a single adapter the tool prints the object alone.
    boost::json::array single;
    const boost::json::array* adapters = document.if_array();
    if (!adapters) {
        if (!document.is_object()) return kinds;
        single.push_back(document);
        adapters = &single;
    }
    for (const auto& element : *adapters) {
        const auto* adapter = element.if_object();
        if (!adapter) break;
        const auto* name = adapter->if_contains("Name");
        if (!name) break;
        // A name that is not text can match no interface.
        if (!name->is_string()) continue;
        kinds[std::string(name->get_string())] = powershell_kind(*adapter);
    }
    return kinds;
}

KindMap parse_networksetup_kinds(std::string_view output) {
    constexpr std::string_view port_prefix = "Hardware Port:";
    constexpr std::string_view device_prefix = "Device:";
    KindMap kinds;
    std::string kind = "unknown";
    for (auto line : split_lines(output)) {
        if (line.starts_with(port_prefix)) {
            const auto port = lower_ascii(line);
            if (port.find("wi-fi") != std::string::npos || port.find("airport") != std::string::npos) {
                kind = "wifi";
            } else if (port.find("ethernet") != std::string::npos) {
                kind = "ethernet";
            } else {
                kind = "unknown";
            }
        } else if (line.starts_with(device_prefix)) {
            kinds[std::string(trim(line.substr(device_prefix.size())))] = kind;
        }
    }
    return kinds;
}

KindMap adapter_kinds(std::string_view system, const ToolRunner& run) {
    const auto tool = tool_for(system);
    if (!tool) return {};
    const auto result = run(tool->argv, tool->limit);
    if (!result.started || result.timed_out || result.exit_status != 0) return {};
    // PowerShell writes into a pipe in the console's code page: one adapter named "Conexión de red Bluetooth"
    // would otherwise make the whole output unreadable.
    const std::string text = console_output_to_utf8(result.output);
    if (!valid_utf8(text)) return {};
    return tool->parse(text);
}

KindMap adapter_kinds() { return adapter_kinds(system_name(), run_captured); }

}  // namespace pistavolo::network
