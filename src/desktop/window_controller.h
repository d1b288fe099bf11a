#pragma once
// What the desktop window shows and does, whatever toolkit draws it: the states, the texts, the handling of
// the desktop events, the close sequence and the installer. A toolkit window (Qt, Win32) implements
// WindowView and forwards its buttons and its title bar's close to a WindowController. Everything here runs
// on the GUI thread; other threads reach it only through the desktop event queue, which poll() drains.
#include "desktop/event_queue.h"
#include "desktop/result_record.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pistavolo {

// The window's fixed texts, shared by every toolkit.
namespace window_text {
inline constexpr const char* title = "Pistavolo PC";
inline constexpr const char* heading = "Pistavolo PC";
inline constexpr const char* starting = "Preparando tu crono…";
inline constexpr const char* ready =
    "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.";
inline constexpr const char* closing = "Cerrando la conexión de forma segura…";
inline constexpr const char* open_button = "Abrir Pistavolo PC";
inline constexpr const char* install_button = "Crear acceso en escritorio y menú";
inline constexpr const char* close_button = "Cerrar";
inline constexpr const char* no_browser =
    "No se pudo abrir el navegador. Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC».";
inline constexpr const char* browser_failed = "Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC».";
inline constexpr const char* confirm_title = "Cerrar Pistavolo PC";
inline constexpr const char* confirm =
    "Al cerrar, los espectadores dejarán de ver el crono en este PC. ¿Quieres cerrar Pistavolo PC?";
inline constexpr const char* installing = "Estamos creando tus accesos directos. Espera un momento antes de cerrar.";
}  // namespace window_text

// Modal message boxes. The information and error boxes carry the title "Pistavolo PC"; the confirmation (OK
// or Cancel, true for OK) has its own title.
struct MessageBoxes {
    std::function<void(const std::string& text)> information;
    std::function<void(const std::string& text)> error;
    std::function<bool(const std::string& title, const std::string& text)> confirm;
};

// Opens `url` in the system's default web browser; false when no browser could be started. It may also throw
// when it fails in another way. The URL holds the admin token: it never goes into a command line, an output or
// any file but the owner-only launch page (launch_page.h).
using BrowserOpener = std::function<bool(const std::string& url)>;

// Runs `work` on the GUI thread once `delay` has passed.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

struct WindowSetup {
    std::shared_ptr<DesktopEventQueue> events;
    // Asks the embedded bridge service to stop; called once, when a close begins.
    std::function<void()> stop_service;
    // Empty: the toolkit's own (the default browser, its modal boxes, its timers).
    BrowserOpener open_browser;
    MessageBoxes boxes;
    Scheduler schedule;
    // The Linux shortcut installer, run on a thread of its own. Only the packaged Linux build has one, and
    // only then does the window offer its button.
    std::function<ResultRecord()> install_shortcuts;
    // Called once when the window has gone away for good: the program's event loop is to end.
    std::function<void()> ended;
    // The program's orderly end, done at once and within a few seconds: stops the service, waits for it a
    // little, releases the single instance. For the end of the user's session, when the system ends the
    // process soon after the window has answered. Empty: only the stop is asked for.
    std::function<void()> end_session;
};

// The toolkit's side of the window.
class WindowView {
public:
    virtual void set_status(const std::string& text) = 0;
    virtual void set_open_enabled(bool enabled) = 0;
    // Only called when the window offers the install button.
    virtual void set_install_enabled(bool enabled) = 0;
    // Restores the window when minimised or hidden and raises it above the others.
    virtual void bring_forward() = 0;
    // Hides the window; it never shows again.
    virtual void hide_for_good() = 0;

protected:
    ~WindowView() = default;
};

class WindowController {
public:
    // `setup` must be complete: the toolkit fills in its own opener, boxes and scheduler first.
    WindowController(WindowSetup setup, WindowView& view);

    // Schedules the first poll, 100 ms from now.
    void start_polling();
    // Takes every waiting event and acts on it, then schedules the next poll 150 ms later, unless the
    // window has ended.
    void poll();
    // Brings the window forward and, once the bridge is ready and no close has begun, opens the management
    // page in the browser.
    void reopen();
    // Begins an orderly close, after a confirmation when the bridge is ready: stops the service and ends
    // the window when it has stopped, at the latest 5000 ms later. Does nothing while a close runs or
    // shortcuts are being installed.
    void close();
    // Starts the shortcut installation (only when the window offers it).
    void install();
    // The user's session ends: the close without its confirmation, finished before this returns, and the
    // window ends. An installation in progress does not hold it up.
    void end_session();

    bool offers_install() const { return static_cast<bool>(setup_.install_shortcuts); }
    bool ended() const { return ended_; }

private:
    void handle(const DesktopEvent& event);
    void finish();

    WindowSetup setup_;
    WindowView& view_;
    std::optional<std::string> url_;
    bool closing_ = false;
    bool installing_ = false;
    bool ended_ = false;
};

}  // namespace pistavolo
