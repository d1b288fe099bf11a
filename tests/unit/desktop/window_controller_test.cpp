// What the desktop window shows and does, on a recording view, with the desktop event queue, the timers, the
// browser and the message boxes in the test's hands. The same cases hold for every toolkit's window.
#include "desktop/linux_shortcuts.h"
#include "desktop/window_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace pistavolo {
namespace {

using namespace std::chrono_literals;

const std::string url = "http://127.0.0.1:8787/manage/token";
const std::string failure = "No se pudo iniciar Pistavolo PC. Cierra la aplicación y vuelve a abrirla.";

struct Box {
    std::string kind;  // "information", "error" or "confirm"
    std::string text;
    std::string title;  // the confirmation's own title; the others always carry "Pistavolo PC"

    friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << box.kind << " [" << box.title << "] " << box.text;
}

// What a toolkit would show: the last status, the buttons' states, whether the window is up.
struct RecordingView : WindowView {
    std::string status = window_text::starting;
    bool open_enabled = false;
    bool install_enabled = true;
    int brought_forward = 0;
    bool hidden_for_good = false;

    void set_status(const std::string& text) override { status = text; }
    void set_open_enabled(bool enabled) override { open_enabled = enabled; }
    void set_install_enabled(bool enabled) override { install_enabled = enabled; }
    void bring_forward() override { ++brought_forward; }
    void hide_for_good() override { hidden_for_good = true; }
};

class WindowControllerTest : public ::testing::Test {
protected:
    // Builds the window; with an installer it offers the install button, as the packaged Linux build does.
    void open_window(std::function<ResultRecord()> installer = {}) {
        view = RecordingView{};
        WindowSetup setup;
        setup.events = events;
        setup.stop_service = [this] {
            ++stops;
            steps.push_back("stop");
        };
        setup.end_session = [this] { steps.push_back("end session"); };
        setup.open_browser = [this](const std::string& page) {
            opened.push_back(page);
            return browser();
        };
        setup.boxes.information = [this](const std::string& text) { boxes.push_back({"information", text, ""}); };
        setup.boxes.error = [this](const std::string& text) { boxes.push_back({"error", text, ""}); };
        setup.boxes.confirm = [this](const std::string& title, const std::string& text) {
            boxes.push_back({"confirm", text, title});
            return confirm_answer;
        };
        setup.install_shortcuts = std::move(installer);
        setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            scheduled.push_back({delay, std::move(work)});
        };
        setup.ended = [this] { ++endings; };
        window = std::make_unique<WindowController>(std::move(setup), view);
    }

    void SetUp() override { open_window(); }

    // Delays of what is scheduled, in order.
    std::vector<std::chrono::milliseconds> delays() const {
        std::vector<std::chrono::milliseconds> result;
        for (const auto& task : scheduled) result.push_back(task.delay);
        return result;
    }
    // Lets the time `delay` pass for what was scheduled with it, as the toolkit's timers would.
    void elapse(std::chrono::milliseconds delay) {
        std::vector<std::function<void()>> due;
        for (auto it = scheduled.begin(); it != scheduled.end();) {
            if (it->delay == delay) {
                due.push_back(std::move(it->work));
                it = scheduled.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& work : due) work();
    }
    void deliver(std::string_view kind, DesktopEventValue value = {}) {
        events->post(kind, std::move(value));
        window->poll();
    }
    void become_ready() {
        deliver(desktop_event::ready, url);
        opened.clear();
        boxes.clear();
        scheduled.clear();
        view.brought_forward = 0;
    }

    std::shared_ptr<DesktopEventQueue> events = std::make_shared<DesktopEventQueue>();
    RecordingView view;
    std::unique_ptr<WindowController> window;
    int stops = 0;
    int endings = 0;
    std::vector<std::string> steps;  // stop and end-of-session requests in order
    std::vector<std::string> opened;
    std::function<bool()> browser = [] { return true; };
    std::vector<Box> boxes;
    bool confirm_answer = true;
    struct Scheduled {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };
    std::vector<Scheduled> scheduled;
};

TEST_F(WindowControllerTest, PollsFirstAfter100msThenEvery150msHandlingEventsInOrder) {
    window->start_polling();
    EXPECT_EQ(delays(), std::vector{100ms});
    events->post(desktop_event::error, std::string("first"));
    events->post("unheard-of kind", std::string("ignored"));
    events->post(desktop_event::error, std::string("second"));
    elapse(100ms);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", "first", ""}, {"error", "second", ""}}));
    EXPECT_EQ(view.status, "second");
    EXPECT_EQ(delays(), std::vector{150ms});
    elapse(150ms);
    EXPECT_EQ(delays(), std::vector{150ms});
}

TEST_F(WindowControllerTest, ReadyBringsTheWindowForwardAndOpensTheManagementPage) {
    deliver(desktop_event::ready, url);
    EXPECT_TRUE(view.open_enabled);
    EXPECT_EQ(view.status, window_text::ready);
    EXPECT_EQ(view.brought_forward, 1);
    EXPECT_EQ(opened, std::vector{url});
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowControllerTest, ReopeningOpensThePageOnlyWhileReadyAndNotClosing) {
    deliver(desktop_event::open);
    EXPECT_EQ(view.brought_forward, 1);
    EXPECT_TRUE(opened.empty()) << "no page before ready";

    become_ready();
    deliver(desktop_event::open);
    window->reopen();
    EXPECT_EQ(opened, (std::vector{url, url}));

    window->close();
    opened.clear();
    view.brought_forward = 0;
    deliver(desktop_event::open);
    EXPECT_EQ(view.brought_forward, 1) << "the window still comes forward";
    EXPECT_TRUE(opened.empty()) << "no page once a close has begun";
}

TEST_F(WindowControllerTest, ABrowserThatCannotBeOpenedShowsWhatToDo) {
    const struct {
        const char* why;
        std::function<bool()> browser;
        std::string notice;
    } cases[] = {
        {"no browser started", [] { return false; }, window_text::no_browser},
        {"the opener failed", []() -> bool { throw std::runtime_error("no desktop"); }, window_text::browser_failed},
    };
    for (const auto& c : cases) {
        boxes.clear();
        browser = c.browser;
        open_window();
        deliver(desktop_event::ready, url);
        EXPECT_EQ(boxes, (std::vector<Box>{{"information", c.notice, ""}})) << c.why;
        EXPECT_TRUE(view.open_enabled) << c.why << ": the operator may try again";
    }
}

TEST_F(WindowControllerTest, ClosingBeforeReadyNeedsNoConfirmation) {
    window->close();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(view.status, window_text::closing);
    EXPECT_FALSE(view.open_enabled);
    EXPECT_EQ(delays(), std::vector{5000ms});
}

TEST_F(WindowControllerTest, ClosingWhileReadyAsksFirst) {
    become_ready();
    confirm_answer = false;
    window->close();
    EXPECT_EQ(boxes, (std::vector<Box>{{"confirm", window_text::confirm, window_text::confirm_title}}));
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(view.status, window_text::ready);
    EXPECT_TRUE(view.open_enabled);
    EXPECT_TRUE(scheduled.empty());

    confirm_answer = true;
    window->close();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(view.status, window_text::closing);
    EXPECT_FALSE(view.open_enabled);
}

TEST_F(WindowControllerTest, ASecondCloseDoesNothing) {
    become_ready();
    window->close();
    window->close();
    EXPECT_EQ(boxes.size(), 1u) << "one confirmation";
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(delays(), std::vector{5000ms});
    EXPECT_EQ(endings, 0);
}

TEST_F(WindowControllerTest, ACloseThatBeganDuringTheConfirmationIsNotBegunTwice) {
    // The modal confirmation lets events through: the title bar's close runs while its box is up.
    WindowSetup setup;
    int confirmations = 0;
    RecordingView nested_view;
    WindowController* controller = nullptr;
    setup.events = events;
    setup.stop_service = [this] { ++stops; };
    setup.open_browser = [](const std::string&) { return true; };
    setup.boxes.information = [](const std::string&) {};
    setup.boxes.error = [](const std::string&) {};
    setup.boxes.confirm = [&](const std::string&, const std::string&) {
        if (++confirmations == 1) controller->close();
        return true;
    };
    setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
        scheduled.push_back({delay, std::move(work)});
    };
    WindowController nested(std::move(setup), nested_view);
    controller = &nested;
    events->post(desktop_event::ready, url);
    nested.poll();
    scheduled.clear();
    nested.close();
    EXPECT_EQ(confirmations, 2);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(delays(), std::vector{5000ms}) << "one close limit";
}

TEST_F(WindowControllerTest, TheEndOfTheSessionStopsAtOnceWithoutAskingAndEndsTheWindow) {
    struct Case {
        const char* why;
        bool ready;
        bool close_first;
    };
    for (const Case c : {Case{"starting", false, false}, Case{"ready", true, false},
                         Case{"a confirmed close waiting for stopped", true, true}}) {
        SCOPED_TRACE(c.why);
        open_window();
        stops = endings = 0;
        steps.clear();
        if (c.ready) become_ready();
        if (c.close_first) window->close();
        boxes.clear();
        window->end_session();
        EXPECT_TRUE(boxes.empty()) << "no confirmation while the session ends";
        EXPECT_EQ(steps, (std::vector<std::string>{"stop", "end session"})) << "the service is asked to stop once";
        EXPECT_EQ(view.status, window_text::closing);
        EXPECT_FALSE(view.open_enabled);
        EXPECT_EQ(endings, 1) << "the window has ended when end_session returns";
        EXPECT_TRUE(view.hidden_for_good);

        // Nothing after it acts again: a second request, the service's last event, the close limit.
        window->end_session();
        deliver(desktop_event::stopped);
        elapse(5000ms);
        EXPECT_EQ(endings, 1);
        EXPECT_EQ(steps.size(), 2u);
    }
}

TEST_F(WindowControllerTest, ReadyAfterTheCloseBeganIsIgnored) {
    window->close();
    deliver(desktop_event::ready, url);
    EXPECT_FALSE(view.open_enabled);
    EXPECT_EQ(view.status, window_text::closing);
    EXPECT_TRUE(opened.empty());
    deliver(desktop_event::open);
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowControllerTest, StoppedEndsTheWindowOnlyWhileClosing) {
    window->start_polling();
    become_ready();
    deliver(desktop_event::stopped);
    EXPECT_EQ(endings, 0) << "no close has begun";

    window->close();
    scheduled.clear();
    events->post(desktop_event::stopped);
    events->post(desktop_event::open);
    window->poll();
    EXPECT_EQ(endings, 1);
    EXPECT_TRUE(view.hidden_for_good);
    EXPECT_TRUE(window->ended());
    EXPECT_TRUE(scheduled.empty()) << "no further poll";
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowControllerTest, AServiceFailureIsShownAndTheCloseThenTakesTheFullLimit) {
    deliver(desktop_event::error, failure);
    deliver(desktop_event::stopped);
    EXPECT_EQ(view.status, failure);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", failure, ""}}));
    EXPECT_EQ(endings, 0);

    window->close();
    EXPECT_EQ(boxes.size(), 1u) << "no confirmation without a page";
    window->poll();
    EXPECT_EQ(endings, 0);
    elapse(5000ms);
    EXPECT_EQ(endings, 1);
    EXPECT_TRUE(view.hidden_for_good);
}

TEST_F(WindowControllerTest, AnErrorWhileClosingIsStillShown) {
    window->close();
    deliver(desktop_event::error, failure);
    EXPECT_EQ(view.status, failure);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", failure, ""}}));
    elapse(5000ms);
    deliver(desktop_event::stopped);
    EXPECT_EQ(endings, 1) << "the window ends once, by whichever comes first";
}

class InstallTest : public WindowControllerTest {
protected:
    // Polls until the installer thread's result has been handled and shown.
    void poll_until_a_box() {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (boxes.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(2ms);
            window->poll();
        }
    }
};

TEST_F(InstallTest, InstallsOnItsOwnThreadAndShowsTheResult) {
    const struct {
        const char* why;
        std::function<ResultRecord()> installer;
        Box shown;
    } cases[] = {
        {"installed", [] { return shortcut_result::installed; },
         {"information", shortcut_result::installed.message, ""}},
        {"not packaged", [] { return shortcut_result::not_packaged; },
         {"error", shortcut_result::not_packaged.message, ""}},
        {"failed", []() -> ResultRecord { throw std::runtime_error("disk full"); },
         {"error", shortcut_result::failed.message, ""}},
    };
    for (const auto& c : cases) {
        boxes.clear();
        open_window(c.installer);
        ASSERT_TRUE(window->offers_install());
        window->install();
        EXPECT_FALSE(view.install_enabled) << c.why;
        poll_until_a_box();
        EXPECT_EQ(boxes, std::vector<Box>{c.shown}) << c.why;
        EXPECT_TRUE(view.install_enabled) << c.why;
    }
}

TEST_F(InstallTest, TheWindowStaysOpenWhileAnInstallationRuns) {
    std::promise<void> release;
    auto released = release.get_future().share();
    open_window([released] {
        released.wait();
        return shortcut_result::installed;
    });
    window->install();
    window->install();

    window->close();
    window->close();
    const Box notice{"information", window_text::installing, ""};
    EXPECT_EQ(boxes, (std::vector<Box>{notice, notice}));
    EXPECT_EQ(stops, 0);

    boxes.clear();
    release.set_value();
    poll_until_a_box();
    EXPECT_EQ(boxes.size(), 1u) << "one installation ran";
    window->close();
    EXPECT_EQ(stops, 1) << "closing works again once the result is in";
}

TEST_F(InstallTest, NoInstallerMeansNoInstallation) {
    EXPECT_FALSE(window->offers_install());
    window->install();
    window->close();
    EXPECT_EQ(stops, 1) << "nothing holds the close back";
}

}  // namespace
}  // namespace pistavolo
