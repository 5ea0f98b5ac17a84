#include "widgets/TextBox.h"

#include "widgets/EventPump.h"

#include <QtCore/QEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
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

// The two frame marks of Qt's text documents: a document takes either as a
// paragraph break, so a text holding one never reads back as written.
constexpr QChar frameStart(0xFDD0);
constexpr QChar frameEnd(0xFDD1);

bool hasFrameMark(QStringView text) { return text.contains(frameStart) || text.contains(frameEnd); }

// The widget's raw text exactly as a document makes it of `text`.
QString asDocument(QString text)
{
    text = WidgetTextBox::toWidget(std::move(text));
    return text.replace(frameStart, QLatin1Char('\n')).replace(frameEnd, QLatin1Char('\n'));
}

// The raw text, not the plain-text view: that one turns a no-break space into
// a blank and a line separator into a line break, so a number pasted with
// either would come back from the log as another number.
QString rawText(const QPlainTextEdit *widget)
{
    QString raw = widget->document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return raw;
}

// What the adapter knows of its widget. While nothing but the adapter has
// changed the document, the widget holds the first `put` characters of
// `shown`, and `shown` is what the document makes of `written`; so neither
// a write nor a read needs the widget's whole text.
class LogState final : public QObject
{
public:
    explicit LogState(QPlainTextEdit *widget) : QObject(widget), m_widget(widget)
    {
        connect(widget->document(), &QTextDocument::contentsChange, this, [this](int from, int, int added) {
            if (!m_writing)
                m_edited = true;
            else
                keepShaped(from, added);
        });
        // The operator's input reaches the box only after what waits.
        widget->installEventFilter(this);
        widget->viewport()->installEventFilter(this);
    }

    QString text() const
    {
        if (!m_edited)
            return m_exact ? m_written : WidgetTextBox::fromWidget(m_shown);
        QString raw = rawText(m_widget);
        if (m_exact && raw == m_shown)
            return m_written;
        return WidgetTextBox::fromWidget(std::move(raw));
    }

    void setText(const QString &text)
    {
        // The new text as the document will hold it, converted piece by
        // piece when it adds to the last one; a CR at the end of that one
        // and an LF next make one break, so that case is converted whole.
        QString next;
        bool exact;
        const qsizetype old = m_written.size();
        if (!m_written.isNull() && text.size() > old && text.startsWith(m_written) &&
            !(m_written.endsWith(QLatin1Char('\r')) && text.at(old) == QLatin1Char('\n'))) {
            const QStringView piece = QStringView(text).mid(old);
            next = m_shown + asDocument(piece.toString());
            exact = m_exact && !hasFrameMark(piece);
        } else {
            next = asDocument(text);
            exact = !hasFrameMark(text);
        }

        // What the widget holds now.
        QString edited;
        if (m_edited)
            edited = rawText(m_widget);
        const QStringView current = m_edited ? QStringView(edited) : QStringView(m_shown).left(m_put);

        m_written = text;
        m_exact = exact;
        if (next.size() > current.size() && next.startsWith(current)) {
            // Nearly every write of the log adds to its end.
            m_put = current.size();
            m_shown = std::move(next);
            m_edited = false;
            if (withinFrame())
                waitForFrame();
            else
                flush();
            return;
        }
        m_shown = std::move(next);
        m_put = m_shown.size();
        m_writing = true;
        m_widget->setPlainText(m_shown);
        m_writing = false;
        m_edited = false;
    }

    void flush()
    {
        m_frameQueued = false;
        if (m_edited || m_put >= m_shown.size())
            return;
        m_writing = true;
        if (m_put == 0) {
            m_widget->setPlainText(m_shown);
        } else {
            // Only the new piece is laid out, not the whole log again. Undo
            // stays off, as setPlainText leaves it.
            QTextDocument *doc = m_widget->document();
            const bool undo = doc->isUndoRedoEnabled();
            doc->setUndoRedoEnabled(false);
            QTextCursor end(doc);
            end.movePosition(QTextCursor::End);
            end.insertText(m_shown.mid(m_put));
            doc->setUndoRedoEnabled(undo);
        }
        m_writing = false;
        m_put = m_shown.size();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            flush();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // A block's layout normally drops its glyphs once laid out, and every
    // paint then shapes each visible line again: the log's lines are long
    // and a removal paints it several times. The document tells of a change
    // before it lays the changed blocks out, so their glyphs are kept from
    // that layout on: only for what the procedures write, a few dozen lines
    // a run, not for whatever the operator pastes into the box.
    void keepShaped(int from, int added)
    {
        const QTextDocument *doc = m_widget->document();
        const QTextBlock last = doc->findBlock(from + added);
        for (QTextBlock b = doc->findBlock(from); b.isValid(); b = b.next()) {
            if (QTextLayout *layout = b.layout())
                layout->setCacheEnabled(true);
            if (b == last)
                break;
        }
    }

    void waitForFrame()
    {
        if (m_frameQueued)
            return;
        m_frameQueued = true;
        // Whichever comes first: the next pump that runs or flush, or the
        // event loop's next turn once the command has ended.
        atNextFrame(this, [this] { flush(); });
        QMetaObject::invokeMethod(
            this, [this] { flush(); }, Qt::QueuedConnection);
    }

    QPlainTextEdit *m_widget;
    QString m_written; // what the procedures last wrote
    QString m_shown;   // what the document makes of it
    qsizetype m_put = 0;
    bool m_exact = true;    // m_written reads back as itself
    bool m_edited = true;   // changed by anything but this adapter since its last write (or never written)
    bool m_writing = false; // this adapter is changing the document
    bool m_frameQueued = false;
};

} // namespace

WidgetTextBox::WidgetTextBox(QPlainTextEdit *widget) : m_state(widget ? new LogState(widget) : nullptr) {}

QString WidgetTextBox::text() const
{
    if (auto *s = static_cast<LogState *>(m_state.data()))
        return s->text();
    return QString();
}

void WidgetTextBox::setText(const QString &text)
{
    if (auto *s = static_cast<LogState *>(m_state.data()))
        s->setText(text);
}

void WidgetTextBox::flush()
{
    if (auto *s = static_cast<LogState *>(m_state.data()))
        s->flush();
}

} // namespace platform
