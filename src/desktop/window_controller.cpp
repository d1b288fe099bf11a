#include "desktop/window_controller.h"

#include "desktop/linux_shortcuts.h"

#include <thread>
#include <variant>

namespace pistavolo {

namespace {

using namespace std::chrono_literals;

constexpr auto first_poll = 100ms;
constexpr auto poll_interval = 150ms;
constexpr auto close_limit = 5000ms;

std::string text_of(const DesktopEventValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

}  // namespace

WindowController::WindowController(WindowSetup setup, WindowView& view) : setup_(std::move(setup)), view_(view) {}

void WindowController::start_polling() {
    setup_.schedule(first_poll, [this] { poll(); });
}

void WindowController::poll() {
    if (ended_) return;
    while (auto event = setup_.events->try_take()) {
        handle(*event);
        if (ended_) return;
    }
    setup_.schedule(poll_interval, [this] { poll(); });
}

void WindowController::handle(const DesktopEvent& event) {
    if (event.kind == desktop_event::ready) {
        if (closing_) return;
        url_ = text_of(event.value);
        view_.set_open_enabled(true);
        view_.set_status(window_text::ready);
        reopen();
    } else if (event.kind == desktop_event::open) {
        reopen();
    } else if (event.kind == desktop_event::error) {
        const std::string text = text_of(event.value);
        view_.set_status(text);
        setup_.boxes.error(text);
    } else if (event.kind == desktop_event::installed) {
        installing_ = false;
        if (offers_install()) view_.set_install_enabled(true);
        const auto* record = std::get_if<ResultRecord>(&event.value);
        const ResultRecord result = record ? *record : shortcut_result::failed;
        if (result.ok) {
            setup_.boxes.information(result.message);
        } else {
            setup_.boxes.error(result.message);
        }
    } else if (event.kind == desktop_event::stopped) {
        if (closing_) finish();
    }
}

void WindowController::reopen() {
    view_.bring_forward();
    if (!url_ || closing_) return;
    try {
        if (!setup_.open_browser(*url_)) setup_.boxes.information(window_text::no_browser);
    } catch (...) {
        setup_.boxes.information(window_text::browser_failed);
    }
}

void WindowController::close() {
    if (closing_) return;
    if (installing_) {
        setup_.boxes.information(window_text::installing);
        return;
    }
    if (url_ && !setup_.boxes.confirm(window_text::confirm_title, window_text::confirm)) return;
    // The confirmation box let other events through; a close may have begun meanwhile.
    if (closing_) return;
    closing_ = true;
    view_.set_open_enabled(false);
    view_.set_status(window_text::closing);
    setup_.stop_service();
    setup_.schedule(close_limit, [this] { finish(); });
}

void WindowController::end_session() {
    if (ended_) return;
    if (!closing_) {
        closing_ = true;
        view_.set_open_enabled(false);
        view_.set_status(window_text::closing);
        setup_.stop_service();
    }
    if (setup_.end_session) setup_.end_session();
    finish();
}

void WindowController::install() {
    if (!offers_install() || installing_) return;
    installing_ = true;
    view_.set_install_enabled(false);
    // The installer thread reaches the window only through the queue; it never keeps the program alive.
    std::thread([events = setup_.events, install_shortcuts = setup_.install_shortcuts] {
        run_install(*events, install_shortcuts);
    }).detach();
}

void WindowController::finish() {
    if (ended_) return;
    ended_ = true;
    view_.hide_for_good();
    if (setup_.ended) setup_.ended();
}

}  // namespace pistavolo
