#include "desktop/settings_launcher.h"

#include "common/process.h"
#ifdef _WIN32
#include "desktop/settings_launcher_windows.h"
#endif

#include <array>
#include <vector>

namespace pistavolo {

namespace {

const ResultRecord opened{true, "Se han abierto los ajustes de red. Vuelve aquí después de conectar."};
const ResultRecord unknown_panel{false, "Elige Wi-Fi o la red por cable."};
const ResultRecord no_settings_program{false, "Abre el icono de red junto al reloj y elige la red del crono."};
const ResultRecord could_not_open{false, "No se pudieron abrir los ajustes. Usa el icono de red junto al reloj."};

#if !defined(_WIN32) && !defined(__APPLE__)
// In order of preference; the first whose program is on PATH is started.
std::array<std::vector<std::string>, 3> desktop_settings_commands(const std::string& panel) {
    bool wifi = panel == "wifi";
    return {{
        {"gnome-control-center", wifi ? "wifi" : "network"},
        {"nm-connection-editor"},
        {"systemsettings", "kcm_networkmanagement"},
    }};
}
#endif

}  // namespace

ResultRecord open_network_settings(const std::string& panel) {
    if (panel != "wifi" && panel != "ethernet") return unknown_panel;
#if defined(_WIN32)
    return open_settings_page("ms-settings:network-" + panel) ? opened : could_not_open;
#elif defined(__APPLE__)
    const char* pane = panel == "wifi" ? "com.apple.wifi-settings-extension" : "com.apple.Network-Settings.extension";
    return start_detached({"open", std::string("x-apple.systempreferences:") + pane}) ? opened : could_not_open;
#else
    for (auto& command : desktop_settings_commands(panel)) {
        if (auto program = find_on_path(command.front())) {
            command.front() = *program;
            return start_detached(command) ? opened : could_not_open;
        }
    }
    return no_settings_program;
#endif
}

}  // namespace pistavolo
