// The Qt window on Qt's offscreen platform: its layout and texts, and that its buttons, its title bar's close
// and the controller's requests reach the right place. What the window decides is tested on the controller.
#include "desktop/desktop_window_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "unit/desktop/recording_setup.h"

#include <gtest/gtest.h>

// Fontconfig keeps its configuration cache until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pistavolo {
namespace {

const std::string url = "http://127.0.0.1:8787/manage/token";

class QtWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QApplication::instance()) return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "desktop_window_qt_test";
        static char* argv[] = {name, nullptr};
        static QApplication* application = new QApplication(argc, argv);
        (void)application;
    }

    void open_window(std::function<ResultRecord()> installer = {}) {
        window = std::make_unique<QtDesktopWindow>(testing::recording_setup(record, std::move(installer)));
    }

    void SetUp() override { open_window(); }

    void deliver(std::string_view kind, DesktopEventValue value = {}) {
        record.events->post(kind, std::move(value));
        window->controller().poll();
    }

    QPushButton* button(const char* name) const { return window->findChild<QPushButton*>(name); }
    std::string status() const { return window->findChild<QLabel*>("status")->text().toStdString(); }

    testing::WindowRecord record;
    std::unique_ptr<QtDesktopWindow> window;
};

TEST_F(QtWindowTest, IsLaidOutWithItsTextsAndSizes) {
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
    EXPECT_EQ(status(), "Preparando tu crono…");
    EXPECT_EQ(button("open")->text().toStdString(), "Abrir Pistavolo PC");
    EXPECT_FALSE(button("open")->isEnabled());
    EXPECT_EQ(button("close")->text().toStdString(), "Cerrar");
    EXPECT_EQ(button("install"), nullptr) << "only the packaged Linux build offers shortcuts";
    EXPECT_FALSE(window->isVisible()) << "nothing shows until the program shows the window";
}

TEST_F(QtWindowTest, ShowsWhatTheControllerDecides) {
    window->showMinimized();
    deliver(desktop_event::ready, url);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized()) << "ready brings the window forward";
    EXPECT_TRUE(button("open")->isEnabled());
    EXPECT_EQ(status(), "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.");
    EXPECT_EQ(record.opened, std::vector{url});

    button("open")->click();
    EXPECT_EQ(record.opened, (std::vector{url, url})) << "the open button reopens the page";

    button("close")->click();
    EXPECT_EQ(record.stops, 1);
    EXPECT_FALSE(button("open")->isEnabled());
    EXPECT_EQ(status(), "Cerrando la conexión de forma segura…");
    deliver(desktop_event::stopped);
    EXPECT_EQ(record.endings, 1);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(QtWindowTest, TheTitleBarCloseClosesInOrderWithoutDestroyingTheWindow) {
    deliver(desktop_event::ready, url);
    QCloseEvent title_bar_close;
    QCoreApplication::sendEvent(window.get(), &title_bar_close);
    EXPECT_FALSE(title_bar_close.isAccepted()) << "the window manager never destroys the window directly";
    EXPECT_EQ(record.boxes.size(), 1u) << "the confirmation";
    EXPECT_EQ(record.stops, 1);
    EXPECT_EQ(record.endings, 0);
}

TEST_F(QtWindowTest, ThePackagedBuildOffersTheInstallButton) {
    open_window([] { return ResultRecord{true, "hecho"}; });
    ASSERT_NE(button("install"), nullptr);
    EXPECT_EQ(button("install")->text().toStdString(), "Crear acceso en escritorio y menú");
    button("install")->click();
    EXPECT_FALSE(button("install")->isEnabled()) << "one installation at a time";
}

}  // namespace
}  // namespace pistavolo
