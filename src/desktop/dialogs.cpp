#include "desktop/dialogs.h"

#include <QDesktopServices>
#include <QMessageBox>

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

BrowserOpener default_browser() {
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

}  // namespace pistavolo
