#include "desktop/desktop_window_qt.h"

#include "desktop/browser_opener.h"
#include "desktop/desktop_toolkit.h"
#include "desktop/qt_platform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace pistavolo {

namespace {

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

MessageBoxes qt_message_boxes(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    const QString title = QString::fromUtf8(window_text::title);
    MessageBoxes boxes;
    boxes.information = [owner, title](const std::string& text) {
        QMessageBox::information(owner, title, qt_text(text));
    };
    boxes.error = [owner, title](const std::string& text) { QMessageBox::critical(owner, title, qt_text(text)); };
    boxes.confirm = [owner](const std::string& title, const std::string& text) {
        const auto choice = QMessageBox::question(owner, qt_text(title), qt_text(text),
                                                  QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
        return choice == QMessageBox::Ok;
    };
    return boxes;
}

QtDesktopWindow::QtDesktopWindow(WindowSetup setup) {
    if (!setup.boxes.information) setup.boxes = qt_message_boxes(this);
    if (!setup.schedule) {
        setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            QTimer::singleShot(delay, this, std::move(work));
        };
    }
    if (!setup.open_browser) {
        setup.open_browser = open_in_default_browser;
    }

    setWindowTitle(QString::fromUtf8(window_text::title));
    resize(430, 320);
    setMinimumSize(400, 300);

    auto* frame = new QFrame(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);

    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* heading = new QLabel(QString::fromUtf8(window_text::heading), frame);
    heading->setObjectName(QStringLiteral("heading"));
    QFont heading_font = heading->font();
    heading_font.setPointSize(19);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    column->addWidget(heading, 0, Qt::AlignLeft);

    status_ = new QLabel(QString::fromUtf8(window_text::starting), frame);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setMaximumWidth(375);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addSpacing(14);
    column->addWidget(status_);
    column->addSpacing(18);

    open_button_ = new QPushButton(QString::fromUtf8(window_text::open_button), frame);
    open_button_->setObjectName(QStringLiteral("open"));
    open_button_->setEnabled(false);
    connect(open_button_, &QPushButton::clicked, this, [this] { controller_->reopen(); });
    column->addWidget(open_button_, 0, Qt::AlignLeft);

    if (setup.install_shortcuts) {
        install_button_ = new QPushButton(QString::fromUtf8(window_text::install_button), frame);
        install_button_->setObjectName(QStringLiteral("install"));
        connect(install_button_, &QPushButton::clicked, this, [this] { controller_->install(); });
        column->addSpacing(12);
        column->addWidget(install_button_, 0, Qt::AlignLeft);
    }

    auto* close_button = new QPushButton(QString::fromUtf8(window_text::close_button), frame);
    close_button->setObjectName(QStringLiteral("close"));
    connect(close_button, &QPushButton::clicked, this, [this] { controller_->close(); });
    column->addSpacing(18);
    column->addWidget(close_button, 0, Qt::AlignRight);
    column->addStretch(1);

    controller_ = std::make_unique<WindowController>(std::move(setup), static_cast<WindowView&>(*this));
}

void QtDesktopWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    controller_->close();
}

void QtDesktopWindow::set_status(const std::string& text) { status_->setText(qt_text(text)); }

void QtDesktopWindow::set_open_enabled(bool enabled) { open_button_->setEnabled(enabled); }

void QtDesktopWindow::set_install_enabled(bool enabled) {
    if (install_button_) install_button_->setEnabled(enabled);
}

void QtDesktopWindow::bring_forward() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void QtDesktopWindow::hide_for_good() { hide(); }

namespace {

class QtToolkit final : public DesktopToolkit {
public:
    QtToolkit(int& argc, char** argv) : application_(argc, argv) {}

    MessageBoxes message_boxes() override { return qt_message_boxes(nullptr); }

    void run_window(WindowSetup setup, const std::function<void()>& shown) override {
        auto ended = std::move(setup.ended);
        setup.ended = [ended] {
            if (ended) ended();
            QCoreApplication::quit();
        };
        QtDesktopWindow window(std::move(setup));
        window.show();
        shown();
        window.controller().start_polling();
        try {
            QApplication::exec();
        } catch (...) {
            // The caller's clean-up runs however the event loop ended.
        }
    }

private:
    QApplication application_;
};

}  // namespace

std::unique_ptr<DesktopToolkit> start_desktop_toolkit(int& argc, char** argv) {
    prepare_qt_platform();
    return std::make_unique<QtToolkit>(argc, argv);
}

}  // namespace pistavolo
