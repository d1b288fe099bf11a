#pragma once
// What the window shows outside itself: modal message boxes and the default web browser. Plain functions,
// so that tests can put their own in and see what the operator would have seen.
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace pistavolo {

struct MessageBoxes {
    // One-button boxes titled "Pistavolo PC".
    std::function<void(QWidget* parent, const QString& text)> information;
    std::function<void(QWidget* parent, const QString& text)> error;
    // An OK/Cancel box with its own title; true when the operator chose OK.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
};

// The toolkit's modal boxes.
MessageBoxes modal_message_boxes();

// Opens `url` in the system's default web browser; false when no browser could be started. An opener may
// also throw when it fails in another way.
using BrowserOpener = std::function<bool(const QUrl& url)>;

// The system's default browser, through the toolkit.
BrowserOpener default_browser();

}  // namespace pistavolo
