#include "platform/TextBox.h"

#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QPlainTextEdit>

namespace platform
{

QString WidgetTextBox::toWidget(QString text)
{
    // What the widget makes of each break, so that the text it holds after a
    // write can be recognised: CR LF, then a lone CR, become one "\n".
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'))
        .replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

QString WidgetTextBox::fromWidget(QString text) { return text.replace(QLatin1Char('\n'), QStringLiteral("\r\n")); }

namespace
{

// The raw text, not the plain-text view: that one turns a no-break space into
// a blank and a line separator into a line break, so a number pasted with
// either would come back from the log as another number.
QString rawText(const QPlainTextEdit *widget)
{
    QString raw = widget->document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return raw;
}

} // namespace

QString WidgetTextBox::text() const
{
    QString raw = rawText(m_widget);
    if (raw == m_shownAs)
        return m_written;
    return fromWidget(std::move(raw));
}

void WidgetTextBox::setText(const QString &text)
{
    const QString current = rawText(m_widget);
    m_written = text;
    m_shownAs = toWidget(text);
    const QString &next = m_shownAs;
    if (!current.isEmpty() && next.size() > current.size() && next.startsWith(current)) {
        // Nearly every write of the log is an append: lay out only the new
        // piece instead of the whole log again. Undo stays off, as
        // setPlainText leaves it.
        QTextDocument *doc = m_widget->document();
        const bool undo = doc->isUndoRedoEnabled();
        doc->setUndoRedoEnabled(false);
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        end.insertText(next.mid(current.size()));
        doc->setUndoRedoEnabled(undo);
        return;
    }
    m_widget->setPlainText(next);
}

} // namespace platform
