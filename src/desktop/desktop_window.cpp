#include "desktop/desktop_window.h"

#include "desktop/linux_shortcuts.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>
#include <variant>

namespace pistavolo {

namespace {

using namespace std::chrono_literals;

constexpr auto first_poll = 100ms;
constexpr auto poll_interval = 150ms;
constexpr auto close_limit = 5000ms;

const char* const starting_text = "Preparando tu crono…";
const char* const ready_text =
    "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.";
const char* const closing_text = "Cerrando la conexión de forma segura…";
const char* const no_browser_text =
    "No se pudo abrir el navegador. Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC».";
const char* const browser_failed_text = "Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC».";
const char* const confirm_title = "Cerrar Pistavolo PC";
const char* const confirm_text =
    "Al cerrar, los espectadores dejarán de ver el crono en este PC. ¿Quieres cerrar Pistavolo PC?";
const char* const installing_text = "Estamos creando tus accesos directos. Espera un momento antes de cerrar.";

QString text_of(const DesktopEventValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

DesktopWindow::DesktopWindow(WindowSetup setup) : setup_(std::move(setup)) {
    if (!setup_.schedule) {
        setup_.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            QTimer::singleShot(delay, this, std::move(work));
        };
    }

    setWindowTitle(QStringLiteral("Pistavolo PC"));
    resize(430, 320);
    setMinimumSize(400, 300);

    auto* frame = new QFrame(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);

    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Pistavolo PC"), frame);
    heading->setObjectName(QStringLiteral("heading"));
    QFont heading_font = heading->font();
    heading_font.setPointSize(19);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    column->addWidget(heading, 0, Qt::AlignLeft);

    status_ = new QLabel(QString::fromUtf8(starting_text), frame);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setMaximumWidth(375);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addSpacing(14);
    column->addWidget(status_);
    column->addSpacing(18);

    open_button_ = new QPushButton(QStringLiteral("Abrir Pistavolo PC"), frame);
    open_button_->setObjectName(QStringLiteral("open"));
    open_button_->setEnabled(false);
    connect(open_button_, &QPushButton::clicked, this, [this] { reopen(); });
    column->addWidget(open_button_, 0, Qt::AlignLeft);

    if (setup_.install_shortcuts) {
        install_button_ = new QPushButton(QString::fromUtf8("Crear acceso en escritorio y menú"), frame);
        install_button_->setObjectName(QStringLiteral("install"));
        connect(install_button_, &QPushButton::clicked, this, [this] { install(); });
        column->addSpacing(12);
        column->addWidget(install_button_, 0, Qt::AlignLeft);
    }

    auto* close_button = new QPushButton(QStringLiteral("Cerrar"), frame);
    close_button->setObjectName(QStringLiteral("close"));
    connect(close_button, &QPushButton::clicked, this, [this] { close(); });
    column->addSpacing(18);
    column->addWidget(close_button, 0, Qt::AlignRight);
    column->addStretch(1);
}

void DesktopWindow::start_polling() {
    setup_.schedule(first_poll, [this] { poll(); });
}

void DesktopWindow::poll() {
    if (ended_) return;
    while (auto event = setup_.events->try_take()) {
        handle(*event);
        if (ended_) return;
    }
    setup_.schedule(poll_interval, [this] { poll(); });
}

void DesktopWindow::handle(const DesktopEvent& event) {
    if (event.kind == desktop_event::ready) {
        if (closing_) return;
        url_ = text_of(event.value);
        open_button_->setEnabled(true);
        set_status(QString::fromUtf8(ready_text));
        reopen();
    } else if (event.kind == desktop_event::open) {
        reopen();
    } else if (event.kind == desktop_event::error) {
        const QString text = text_of(event.value);
        set_status(text);
        setup_.boxes.error(this, text);
    } else if (event.kind == desktop_event::installed) {
        installing_ = false;
        if (install_button_) install_button_->setEnabled(true);
        const auto* record = std::get_if<ResultRecord>(&event.value);
        const ResultRecord result = record ? *record : shortcut_result::failed;
        const QString message = QString::fromStdString(result.message);
        if (result.ok) {
            setup_.boxes.information(this, message);
        } else {
            setup_.boxes.error(this, message);
        }
    } else if (event.kind == desktop_event::stopped) {
        if (closing_) finish();
    }
}

void DesktopWindow::reopen() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (!url_ || closing_) return;
    try {
        if (!setup_.open_browser(QUrl(*url_))) setup_.boxes.information(this, QString::fromUtf8(no_browser_text));
    } catch (...) {
        setup_.boxes.information(this, QString::fromUtf8(browser_failed_text));
    }
}

void DesktopWindow::close() {
    if (closing_) return;
    if (installing_) {
        setup_.boxes.information(this, QString::fromUtf8(installing_text));
        return;
    }
    if (url_ && !setup_.boxes.confirm(this, QString::fromUtf8(confirm_title), QString::fromUtf8(confirm_text))) {
        return;
    }
    // The confirmation box let other events through; a close may have begun meanwhile.
    if (closing_) return;
    closing_ = true;
    open_button_->setEnabled(false);
    set_status(QString::fromUtf8(closing_text));
    setup_.stop_service();
    setup_.schedule(close_limit, [this] { finish(); });
}

void DesktopWindow::install() {
    if (!setup_.install_shortcuts || installing_) return;
    installing_ = true;
    install_button_->setEnabled(false);
    // The installer thread reaches the window only through the queue; it never keeps the program alive.
    std::thread([events = setup_.events, install_shortcuts = setup_.install_shortcuts] {
        run_install(*events, install_shortcuts);
    }).detach();
}

void DesktopWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    close();
}

void DesktopWindow::set_status(const QString& text) { status_->setText(text); }

void DesktopWindow::finish() {
    if (ended_) return;
    ended_ = true;
    hide();
    emit ended();
}

}  // namespace pistavolo
