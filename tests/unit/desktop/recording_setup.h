#pragma once
// A window setup whose service, browser, boxes and timers only record what the window asked of them, for the
// tests of each toolkit's window.
#include "desktop/window_controller.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pistavolo::testing {

struct WindowRecord {
    std::shared_ptr<DesktopEventQueue> events = std::make_shared<DesktopEventQueue>();
    int stops = 0;
    int endings = 0;
    int session_endings = 0;
    std::vector<std::string> opened;
    std::vector<std::string> boxes;  // every box's text, confirmations (always answered OK) included
    std::vector<std::function<void()>> scheduled;
};

// The setup records into `record`, which must outlive the window.
inline WindowSetup recording_setup(WindowRecord& record, std::function<ResultRecord()> installer = {}) {
    WindowSetup setup;
    setup.events = record.events;
    setup.stop_service = [&record] { ++record.stops; };
    setup.open_browser = [&record](const std::string& page) {
        record.opened.push_back(page);
        return true;
    };
    setup.boxes.information = [&record](const std::string& text) { record.boxes.push_back(text); };
    setup.boxes.error = [&record](const std::string& text) { record.boxes.push_back(text); };
    setup.boxes.confirm = [&record](const std::string&, const std::string& text) {
        record.boxes.push_back(text);
        return true;
    };
    setup.schedule = [&record](std::chrono::milliseconds, std::function<void()> work) {
        record.scheduled.push_back(std::move(work));
    };
    setup.install_shortcuts = std::move(installer);
    setup.ended = [&record] { ++record.endings; };
    setup.end_session = [&record] { ++record.session_endings; };
    return setup;
}

}  // namespace pistavolo::testing
