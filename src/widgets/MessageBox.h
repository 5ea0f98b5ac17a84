// The one place where the program shows a message box. Tests set a hook that
// receives each box instead of showing it, and answers at once.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QMessageBox>

#include <functional>

namespace msgbox
{

struct Shown {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

using Hook = std::function<void(const Shown &)>;

// Shows a modal warning box with one OK button and waits until it is closed.
// The text is shown as plain text, exactly as given.
void warning(const QString &title, const QString &text);

// Replaces the real box by the hook; an empty hook restores the real box.
void setTestHook(Hook hook);

} // namespace msgbox
