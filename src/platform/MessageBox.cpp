#include "platform/MessageBox.h"

#include "platform/EventPump.h"

#include <QtWidgets/QApplication>

namespace msgbox
{
namespace
{
Hook &hook()
{
    static Hook h;
    return h;
}
} // namespace

void warning(const QString &title, const QString &text)
{
    if (hook()) {
        hook()(Shown{title, text, QMessageBox::Warning});
        return;
    }
    platform::flushEvents(); // the window behind shows all it has done before the box opens
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("tqv_warning"));
    // A report carries a driver's or the system's text as it came: a "<b>"
    // in it must show as written, and its CR LF must stay a line break.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void setTestHook(Hook h) { hook() = std::move(h); }

} // namespace msgbox
