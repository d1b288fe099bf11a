#pragma once
// The desktop program's window: tells the operator what the bridge is doing, opens the management page in
// the browser, and closes in order. All of its state belongs to the GUI thread; other threads reach it only
// through the desktop event queue, which poll() drains every 150 ms.
#include "desktop/dialogs.h"
#include "desktop/event_queue.h"
#include "desktop/result_record.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace pistavolo {

// Runs `work` on the GUI thread once `delay` has passed.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

struct WindowSetup {
    std::shared_ptr<DesktopEventQueue> events;
    // Asks the embedded bridge service to stop; called once, when a close begins.
    std::function<void()> stop_service;
    BrowserOpener open_browser = default_browser();
    MessageBoxes boxes = modal_message_boxes();
    // The Linux shortcut installer, run on a thread of its own. Only the packaged Linux build has one, and
    // only then does the window offer its button.
    std::function<ResultRecord()> install_shortcuts;
    // Empty: the toolkit's timers.
    Scheduler schedule;
};

class DesktopWindow : public QWidget {
    Q_OBJECT

public:
    explicit DesktopWindow(WindowSetup setup);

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

signals:
    // The window has gone away for good: the program's event loop is to end.
    void ended();

protected:
    // The title bar's close control closes in order, like the close button.
    void closeEvent(QCloseEvent* event) override;

private:
    void handle(const DesktopEvent& event);
    void set_status(const QString& text);
    void finish();

    WindowSetup setup_;
    std::optional<QString> url_;
    bool closing_ = false;
    bool installing_ = false;
    bool ended_ = false;
    QLabel* status_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* install_button_ = nullptr;  // only in the packaged Linux build
};

}  // namespace pistavolo
