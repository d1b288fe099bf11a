// Pistavolo-PC: the desktop program. One instance per user; it hosts the bridge on a thread of its own and
// shows a small window that opens the operator's page in the browser. Takes no options.
#include "common/program_folder.h"
#include "desktop/browser_opener.h"
#include "desktop/desktop_toolkit.h"
#include "desktop/launch_page.h"
#include "desktop/linux_shortcuts.h"
#include "desktop/private_directory.h"
#include "desktop/service.h"
#include "desktop/single_instance.h"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace {

using namespace pistavolo;

const char* const already_starting_text =
    "Pistavolo PC ya se está abriendo. Espera unos segundos y vuelve a pulsar su icono.";
const char* const cannot_start_text =
    "No se pudo iniciar la aplicación. Comprueba que tu usuario puede guardar archivos y vuelve a abrirla.";

constexpr auto service_end_limit = std::chrono::seconds(5);
// When the user's session ends the system allows about 5 s after WM_ENDSESSION: the stop gets a little less.
constexpr auto session_end_limit = std::chrono::seconds(4);

}  // namespace

int main(int argc, char** argv) {
    const auto toolkit = start_desktop_toolkit(argc, argv);
    const MessageBoxes boxes = toolkit->message_boxes();

    // Started alone, out of its package (double-clicked inside the ZIP, say), it would serve no page at all.
    if (!program_has_pages()) {
        boxes.error(missing_pages_text().spanish);
        return 1;
    }

    // A later start brings the running instance forward and ends without a window of its own.
    std::unique_ptr<SingleInstance> instance;
    try {
        instance = std::make_unique<SingleInstance>();
        if (!instance->acquire()) {
            if (!instance->reopen()) boxes.information(already_starting_text);
            return 0;
        }
    } catch (const OperatingSystemError&) {
        boxes.error(cannot_start_text);
        return 1;
    } catch (const std::system_error&) {
        boxes.error(cannot_start_text);
        return 1;
    }

    auto events = std::make_shared<DesktopEventQueue>();
    try {
        instance->serve(events);
    } catch (const std::exception&) {
        // Without the reactivation server a later start could not find this one: end as for the lock.
        instance->close();
        boxes.error(cannot_start_text);
        return 1;
    }

    auto service = std::make_shared<Service>(events, 8787);
    // The service thread never keeps the program alive: it is waited for at most service_end_limit.
    std::promise<void> service_ended;
    auto service_end = service_ended.get_future();

    WindowSetup setup;
    setup.events = events;
    setup.stop_service = [service] { service->stop(); };
    setup.open_browser = open_through_launch_page(instance->directory(), open_in_default_browser);
    if (running_packaged_build()) setup.install_shortcuts = [] { return install_linux_shortcuts(); };
    // The session ends (logoff, shutdown): the system may end the process as soon as the window has answered,
    // so the after-loop steps below run here, within the system's allowance.
    setup.end_session = [&] {
        service->stop();
        service_end.wait_for(session_end_limit);
        remove_launch_page(instance->directory());
        instance->close();
    };
    const auto start_service = [&] {
        std::thread([service, ended = std::move(service_ended)]() mutable {
            service->run();
            ended.set_value();
        }).detach();
    };
    toolkit->run_window(std::move(setup), start_service);

    service->stop();
    service_end.wait_for(service_end_limit);
    // Before the lock goes: a start after it writes a page of its own.
    remove_launch_page(instance->directory());
    instance->close();
    return 0;
}
