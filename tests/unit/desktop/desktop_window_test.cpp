// The desktop window on Qt's offscreen platform, with the desktop event queue, the timers, the browser and
// the message boxes in the test's hands.
#include "desktop/desktop_window.h"
#include "desktop/linux_shortcuts.h"
#include "unit/desktop/temporary_home.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

// Fontconfig keeps its configuration cache until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pistavolo {
namespace {

using namespace std::chrono_literals;

const std::string url = "http://127.0.0.1:8787/manage/token";
const std::string starting = "Preparando tu crono…";
const std::string ready =
    "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.";
const std::string closing = "Cerrando la conexión de forma segura…";
const std::string failure = "No se pudo iniciar Pistavolo PC. Cierra la aplicación y vuelve a abrirla.";
const std::string confirm_title = "Cerrar Pistavolo PC";
const std::string confirm_text =
    "Al cerrar, los espectadores dejarán de ver el crono en este PC. ¿Quieres cerrar Pistavolo PC?";

struct Box {
    std::string kind;  // "information", "error" or "confirm"
    std::string text;
    std::string title;  // the confirmation's own title; the others always carry "Pistavolo PC"

    friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << box.kind << " [" << box.title << "] " << box.text;
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QApplication::instance()) return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "desktop_window_test";
        static char* argv[] = {name, nullptr};
        static QApplication* application = new QApplication(argc, argv);
        (void)application;
    }

    // Builds the window; with an installer it offers the install button, as the packaged Linux build does.
    void open_window(std::function<ResultRecord()> installer = {}) {
        WindowSetup setup;
        setup.events = events;
        setup.stop_service = [this] { ++stops; };
        setup.open_browser = [this](const QUrl& page) {
            opened.push_back(page.toString().toStdString());
            return browser();
        };
        setup.boxes.information = [this](QWidget*, const QString& text) {
            boxes.push_back({"information", text.toStdString(), ""});
        };
        setup.boxes.error = [this](QWidget*, const QString& text) { boxes.push_back({"error", text.toStdString(), ""}); };
        setup.boxes.confirm = [this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back({"confirm", text.toStdString(), title.toStdString()});
            return confirm_answer;
        };
        setup.install_shortcuts = std::move(installer);
        setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            scheduled.push_back({delay, std::move(work)});
        };
        window = std::make_unique<DesktopWindow>(std::move(setup));
        QObject::connect(window.get(), &DesktopWindow::ended, [this] { ++endings; });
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
    }

    QPushButton* button(const char* name) const { return window->findChild<QPushButton*>(name); }
    std::string status() const { return window->findChild<QLabel*>("status")->text().toStdString(); }

    std::shared_ptr<DesktopEventQueue> events = std::make_shared<DesktopEventQueue>();
    std::unique_ptr<DesktopWindow> window;
    int stops = 0;
    int endings = 0;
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

TEST_F(WindowTest, IsLaidOutWithItsTextsAndSizes) {
    EXPECT_EQ(window->windowTitle().toStdString(), "Pistavolo PC");
    EXPECT_EQ(window->size(), QSize(430, 320));
    EXPECT_EQ(window->minimumSize(), QSize(400, 300));
    const auto* frame = window->findChild<QFrame*>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->layout()->contentsMargins(), QMargins(24, 24, 24, 24));

    const auto* heading = window->findChild<QLabel*>("heading");
    EXPECT_EQ(heading->text().toStdString(), "Pistavolo PC");
    EXPECT_EQ(heading->font().pointSize(), 19);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(status(), starting);
    EXPECT_EQ(button("open")->text().toStdString(), "Abrir Pistavolo PC");
    EXPECT_FALSE(button("open")->isEnabled());
    EXPECT_EQ(button("close")->text().toStdString(), "Cerrar");
    EXPECT_EQ(button("install"), nullptr) << "only the packaged Linux build offers shortcuts";
    EXPECT_FALSE(window->isVisible()) << "nothing shows until the program shows the window";
}

TEST_F(WindowTest, PollsFirstAfter100msThenEvery150msHandlingEventsInOrder) {
    window->start_polling();
    EXPECT_EQ(delays(), std::vector{100ms});
    events->post(desktop_event::error, std::string("first"));
    events->post("unheard-of kind", std::string("ignored"));
    events->post(desktop_event::error, std::string("second"));
    elapse(100ms);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", "first", ""}, {"error", "second", ""}}));
    EXPECT_EQ(status(), "second");
    EXPECT_EQ(delays(), std::vector{150ms});
    elapse(150ms);
    EXPECT_EQ(delays(), std::vector{150ms});
}

TEST_F(WindowTest, ReadyShowsTheWindowAndOpensTheManagementPage) {
    deliver(desktop_event::ready, url);
    EXPECT_TRUE(button("open")->isEnabled());
    EXPECT_EQ(status(), ready);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(opened, std::vector{url});
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, ReopeningOpensThePageOnlyWhileReadyAndNotClosing) {
    window->showMinimized();
    deliver(desktop_event::open);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(opened.empty()) << "no page before ready";

    become_ready();
    deliver(desktop_event::open);
    button("open")->click();
    EXPECT_EQ(opened, (std::vector{url, url}));

    window->close();
    opened.clear();
    deliver(desktop_event::open);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(opened.empty()) << "no page once a close has begun";
}

TEST_F(WindowTest, ABrowserThatCannotBeOpenedShowsWhatToDo) {
    const struct {
        const char* why;
        std::function<bool()> browser;
        std::string notice;
    } cases[] = {
        {"no browser started", [] { return false; },
         "No se pudo abrir el navegador. Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC»."},
        {"the opener failed", []() -> bool { throw std::runtime_error("no desktop"); },
         "Configura un navegador predeterminado y pulsa «Abrir Pistavolo PC»."},
    };
    for (const auto& c : cases) {
        boxes.clear();
        browser = c.browser;
        open_window();
        deliver(desktop_event::ready, url);
        EXPECT_EQ(boxes, (std::vector<Box>{{"information", c.notice, ""}})) << c.why;
        EXPECT_TRUE(button("open")->isEnabled()) << c.why << ": the operator may try again";
    }
}

// Everything this process writes on its standard output and error while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::filesystem::path& file) : file_(file) {
        std::fflush(nullptr);
        const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(sink, STDOUT_FILENO);
        ::dup2(sink, STDERR_FILENO);
        ::close(sink);
    }
    ~CapturedOutput() { restore(); }
    std::string text() {
        restore();
        return testing::content_of(file_);
    }

private:
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::filesystem::path file_;
    int saved_out_ = -1, saved_err_ = -1;
};

// The system's opener, not a stand-in: with openers that find no browser, or none at all, the operator sees
// what to do and nothing that holds the page's address (the admin token) reaches any output. A chatty opener
// that prints the address is silenced too.
TEST_F(WindowTest, TheSystemOpenerFindsNoBrowserAndNoOutputHoldsTheAddress) {
    testing::TemporaryHome home;
    const auto bin = home.root() / "bin";
    const auto record = home.root() / "record";
    std::filesystem::create_directory(bin);
    testing::ScopedEnvironment path("PATH", bin.string());
    const std::string chatty_failure = "#!/bin/sh\necho \"$#:$1\" >> '" + record.string() +
                                       "'\necho \"xdg-open: no method available for opening '$1'\"\n"
                                       "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    const struct {
        const char* why;
        std::string xdg_open;  // empty: none installed
        std::string gio;
        bool opened;
    } cases[] = {
        {"no opener at all", "", "", false},
        {"an opener that finds no browser", chatty_failure, "", false},
        {"an opener that finds one", "#!/bin/sh\necho \"$#:$1\" >> '" + record.string() + "'\necho \"$1\"\n", "",
         true},
        {"gio when xdg-open is missing", "",
         "#!/bin/sh\necho \"$#:$1:$2\" >> '" + record.string() + "'\necho \"$2\" >&2\n", true},
    };
    const std::string page = "http://127.0.0.1:8787/manage/" + std::string(43, 'T');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(record);
        for (const auto& [name, text] : {std::pair{"xdg-open", c.xdg_open}, std::pair{"gio", c.gio}}) {
            std::filesystem::remove(bin / name);
            if (text.empty()) continue;
            testing::put(bin / name, text);
            std::filesystem::permissions(bin / name, std::filesystem::perms(0755));
        }
        boxes.clear();
        browser = [&] { return default_browser()(QUrl(QString::fromStdString(page))); };
        open_window();
        std::string output;
        {
            CapturedOutput captured(home.root() / "output");
            deliver(desktop_event::ready, page);
            // The opener has ended (or been given up on) when the box is decided; its echo may trail a little.
            std::this_thread::sleep_for(100ms);
            output = captured.text();
        }
        if (c.opened) {
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(boxes, (std::vector<Box>{{"information",
                                                "No se pudo abrir el navegador. Configura un navegador "
                                                "predeterminado y pulsa «Abrir Pistavolo PC».",
                                                ""}}));
        }
        EXPECT_EQ(output.find("/manage/"), std::string::npos) << output;
        if (!c.xdg_open.empty()) EXPECT_EQ(testing::content_of(record), "1:" + page + "\n");
        if (!c.gio.empty()) EXPECT_EQ(testing::content_of(record), "2:open:" + page + "\n");
    }
}

TEST_F(WindowTest, ClosingBeforeReadyNeedsNoConfirmation) {
    button("close")->click();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(status(), closing);
    EXPECT_FALSE(button("open")->isEnabled());
    EXPECT_EQ(delays(), std::vector{5000ms});
}

TEST_F(WindowTest, ClosingWhileReadyAsksFirst) {
    become_ready();
    confirm_answer = false;
    window->close();
    EXPECT_EQ(boxes, (std::vector<Box>{{"confirm", confirm_text, confirm_title}}));
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(status(), ready);
    EXPECT_TRUE(button("open")->isEnabled());
    EXPECT_TRUE(scheduled.empty());

    confirm_answer = true;
    window->close();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(status(), closing);
    EXPECT_FALSE(button("open")->isEnabled());
}

TEST_F(WindowTest, TheTitleBarCloseClosesInOrderAndASecondCloseDoesNothing) {
    become_ready();
    button("close")->click();
    QCloseEvent title_bar_close;
    QCoreApplication::sendEvent(window.get(), &title_bar_close);
    EXPECT_FALSE(title_bar_close.isAccepted()) << "the window manager never destroys the window directly";
    EXPECT_EQ(boxes.size(), 1u) << "one confirmation";
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(delays(), std::vector{5000ms});
    EXPECT_EQ(endings, 0);
}

TEST_F(WindowTest, ReadyAfterTheCloseBeganIsIgnored) {
    window->close();
    deliver(desktop_event::ready, url);
    EXPECT_FALSE(button("open")->isEnabled());
    EXPECT_EQ(status(), closing);
    EXPECT_TRUE(opened.empty());
    deliver(desktop_event::open);
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowTest, StoppedEndsTheWindowOnlyWhileClosing) {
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
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(scheduled.empty()) << "no further poll";
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowTest, AServiceFailureIsShownAndTheCloseThenTakesTheFullLimit) {
    deliver(desktop_event::error, failure);
    deliver(desktop_event::stopped);
    EXPECT_EQ(status(), failure);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", failure, ""}}));
    EXPECT_EQ(endings, 0);

    window->close();
    EXPECT_EQ(boxes.size(), 1u) << "no confirmation without a page";
    window->poll();
    EXPECT_EQ(endings, 0);
    elapse(5000ms);
    EXPECT_EQ(endings, 1);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, AnErrorWhileClosingIsStillShown) {
    window->close();
    deliver(desktop_event::error, failure);
    EXPECT_EQ(status(), failure);
    EXPECT_EQ(boxes, (std::vector<Box>{{"error", failure, ""}}));
    elapse(5000ms);
    deliver(desktop_event::stopped);
    EXPECT_EQ(endings, 1) << "the window ends once, by whichever comes first";
}

class InstallTest : public WindowTest {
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

TEST_F(InstallTest, TheButtonInstallsOnItsOwnThreadAndShowsTheResult) {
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
        ASSERT_NE(button("install"), nullptr);
        EXPECT_EQ(button("install")->text().toStdString(), "Crear acceso en escritorio y menú");
        button("install")->click();
        poll_until_a_box();
        EXPECT_EQ(boxes, std::vector<Box>{c.shown}) << c.why;
        EXPECT_TRUE(button("install")->isEnabled()) << c.why;
    }
}

TEST_F(InstallTest, TheWindowStaysOpenWhileAnInstallationRuns) {
    std::promise<void> release;
    auto released = release.get_future().share();
    open_window([released] {
        released.wait();
        return shortcut_result::installed;
    });
    button("install")->click();
    EXPECT_FALSE(button("install")->isEnabled());

    button("close")->click();
    QCloseEvent title_bar_close;
    QCoreApplication::sendEvent(window.get(), &title_bar_close);
    const Box notice{"information", "Estamos creando tus accesos directos. Espera un momento antes de cerrar.", ""};
    EXPECT_EQ(boxes, (std::vector<Box>{notice, notice}));
    EXPECT_EQ(stops, 0);

    boxes.clear();
    release.set_value();
    poll_until_a_box();
    window->close();
    EXPECT_EQ(stops, 1) << "closing works again once the result is in";
}

}  // namespace
}  // namespace pistavolo
