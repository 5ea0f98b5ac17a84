#include "platform/TextBox.h"

#include <QtGui/QTextDocument>
#include <QtWidgets/QPlainTextEdit>

namespace platform {

QString WidgetTextBox::toWidget(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

QString WidgetTextBox::fromWidget(QString text) { return text.replace(QLatin1Char('\n'), QStringLiteral("\r\n")); }

QString WidgetTextBox::text() const
{
    // The raw text, not the plain-text view: that one turns a no-break space
    // into a blank and a line separator into a line break, so a number pasted
    // with either would come back from the log as another number.
    QString raw = m_widget->document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return fromWidget(raw);
}

void WidgetTextBox::setText(const QString &text) { m_widget->setPlainText(toWidget(text)); }

} // namespace platform
