#include "desktop/dialogs.h"

#ifdef _WIN32
#include <QDesktopServices>
#else
#include "common/process.h"
#endif
#include <QMessageBox>

#include <chrono>
#include <string>
#include <vector>

namespace pistavolo {

MessageBoxes modal_message_boxes() {
    const QString title = QStringLiteral("Pistavolo PC");
    MessageBoxes boxes;
    boxes.information = [title](QWidget* parent, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    boxes.error = [title](QWidget* parent, const QString& text) { QMessageBox::critical(parent, title, text); };
    boxes.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        const auto choice = QMessageBox::question(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                                  QMessageBox::Ok);
        return choice == QMessageBox::Ok;
    };
    return boxes;
}

#ifdef _WIN32
BrowserOpener default_browser() {
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}
#else
namespace {
// An opener that fails gives up at once; one that has found a browser may stay until the browser ends.
constexpr std::chrono::milliseconds opener_patience{1000};
}  // namespace

// The URL holds the admin token: it goes to the opener as an argument only, and the opener's own output is
// discarded, so that no message about it ("no browser found...") reaches our output or the system journal.
BrowserOpener default_browser() {
    return [](const QUrl& url) {
        const std::string page = url.toString(QUrl::FullyEncoded).toStdString();
#ifdef __APPLE__
        const std::vector<std::vector<std::string>> openers{{"open", page}};
#else
        const std::vector<std::vector<std::string>> openers{{"xdg-open", page}, {"gio", "open", page}};
#endif
        for (auto opener : openers) {
            const auto program = find_on_path(opener.front());
            if (!program) continue;
            opener.front() = *program;
            const WatchedStart started = start_watched(opener, opener_patience);
            return started.started && started.exit_status.value_or(0) == 0;
        }
        return false;
    };
}
#endif

}  // namespace pistavolo
