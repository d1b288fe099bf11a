#pragma once
// The desktop window drawn with Qt Widgets.
#include "desktop/window_controller.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace pistavolo {

class QtDesktopWindow : public QWidget, private WindowView {
public:
    // Fills in what `setup` leaves empty: Qt's modal boxes over this window, its timers, the default browser.
    explicit QtDesktopWindow(WindowSetup setup);

    WindowController& controller() { return *controller_; }

protected:
    // The title bar's close control closes in order, like the close button.
    void closeEvent(QCloseEvent* event) override;

private:
    void set_status(const std::string& text) override;
    void set_open_enabled(bool enabled) override;
    void set_install_enabled(bool enabled) override;
    void bring_forward() override;
    void hide_for_good() override;

    QLabel* status_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* install_button_ = nullptr;  // only in the packaged Linux build
    std::unique_ptr<WindowController> controller_;
};

// Qt's modal boxes, titled "Pistavolo PC" but for the confirmation, over `parent` (none at start-up).
MessageBoxes qt_message_boxes(QWidget* parent);

}  // namespace pistavolo
