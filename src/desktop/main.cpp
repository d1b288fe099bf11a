// Pistavolo-PC: the desktop program. One instance per user; it hosts the bridge on a thread of its own and
// shows a small window that opens the operator's page in the browser. Takes no options.
#include "desktop/desktop_window.h"
#include "desktop/linux_shortcuts.h"
#include "desktop/private_directory.h"
#include "desktop/service.h"
#include "desktop/single_instance.h"

#include <QApplication>

#include <chrono>
#include <filesystem>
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

// The pages: `_internal/static` in the packaged build, `static` beside the program otherwise.
std::filesystem::path pages_folder() {
    const std::filesystem::path program_folder(QCoreApplication::applicationDirPath().toStdU16String());
    const auto packaged = program_folder / "_internal";
    std::error_code ignored;
    return std::filesystem::is_directory(packaged, ignored) ? packaged / "static" : program_folder / "static";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const MessageBoxes boxes = modal_message_boxes();

    // A later start brings the running instance forward and ends without a window of its own.
    std::unique_ptr<SingleInstance> instance;
    try {
        instance = std::make_unique<SingleInstance>();
        if (!instance->acquire()) {
            if (!instance->reopen()) boxes.information(nullptr, QString::fromUtf8(already_starting_text));
            return 0;
        }
    } catch (const OperatingSystemError&) {
        boxes.error(nullptr, QString::fromUtf8(cannot_start_text));
        return 1;
    } catch (const std::system_error&) {
        boxes.error(nullptr, QString::fromUtf8(cannot_start_text));
        return 1;
    }

    auto events = std::make_shared<DesktopEventQueue>();
    try {
        instance->serve(events);
    } catch (const std::exception&) {
        // Without the reactivation server a later start could not find this one: end as for the lock.
        instance->close();
        boxes.error(nullptr, QString::fromUtf8(cannot_start_text));
        return 1;
    }

    auto service = std::make_shared<Service>(events, 8787, pages_folder());

    WindowSetup setup;
    setup.events = events;
    setup.stop_service = [service] { service->stop(); };
    setup.open_browser = default_browser();
    setup.boxes = boxes;
    if (running_packaged_build()) setup.install_shortcuts = [] { return install_linux_shortcuts(); };
    DesktopWindow window(std::move(setup));
    QObject::connect(&window, &DesktopWindow::ended, &application, &QCoreApplication::quit);

    window.show();
    // The service thread never keeps the program alive: it is waited for at most service_end_limit.
    std::promise<void> service_ended;
    auto service_end = service_ended.get_future();
    std::thread([service, ended = std::move(service_ended)]() mutable {
        service->run();
        ended.set_value();
    }).detach();
    window.start_polling();

    try {
        QApplication::exec();
    } catch (...) {
        // The steps below run however the event loop ended.
    }

    service->stop();
    service_end.wait_for(service_end_limit);
    instance->close();
    return 0;
}
