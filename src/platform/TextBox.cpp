#include "platform/TextBox.h"

#include <QtWidgets/QPlainTextEdit>

namespace platform {

QString WidgetTextBox::toWidget(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

QString WidgetTextBox::fromWidget(QString text) { return text.replace(QLatin1Char('\n'), QStringLiteral("\r\n")); }

QString WidgetTextBox::text() const { return fromWidget(m_widget->toPlainText()); }

void WidgetTextBox::setText(const QString &text) { m_widget->setPlainText(toWidget(text)); }

} // namespace platform
