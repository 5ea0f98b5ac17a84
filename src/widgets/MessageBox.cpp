#include "widgets/MessageBox.h"

#include "platform/CloseRequests.h"
#include "widgets/EventPump.h"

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
    // The window behind shows all it has done before the box opens, and
    // handles what the operator did before the box appeared.
    platform::pumpBeforeModal();
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("tqv_warning"));
    // A report carries a driver's or the system's text as it came: a "<b>"
    // in it must show as written, and its CR LF must stay a line break.
    box.setTextFormat(Qt::PlainText);
    platform::CloseRequestsBehind closes(&box);
    box.exec();
    closes.carryOut();
}

void setTestHook(Hook h) { hook() = std::move(h); }

} // namespace msgbox
