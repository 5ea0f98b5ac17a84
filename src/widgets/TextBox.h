// The operation log as the removal procedures see it: a box whose whole text
// is read and written. Line breaks are "\r\n" in what is read and written.
#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>

class QPlainTextEdit;

namespace platform
{

class TextBox
{
public:
    virtual ~TextBox() = default;
    virtual QString text() const = 0;
    virtual void setText(const QString &text) = 0;

    void append(const QString &piece) { setText(text() + piece); }
};

// A log held in memory, for procedures that run without a window.
class MemoryTextBox final : public TextBox
{
public:
    QString text() const override { return m_text; }
    void setText(const QString &text) override { m_text = text; }

private:
    QString m_text;
};

// The log over a multi-line widget. Qt's text widgets keep every line break
// (CR LF, a lone CR, a lone LF) as one paragraph break, so the widget alone
// cannot say which one was written. The adapter keeps the text it last wrote
// and answers it exactly while the widget still shows it; once the operator
// has edited the box, it answers the widget's text with CR LF line breaks.
//
// A write that only adds to the end, made less than a display frame after
// the event pump last ran, reaches the widget at the next frame boundary
// (the next pump that runs, a flush, or the next turn of the event loop,
// whichever comes first), together with whatever else was added meanwhile:
// the screen could not have shown it sooner, and the widget lays out and
// signals one change a frame instead of one a line. Any other write, and
// anything the operator does to the box, puts what waits into the widget
// first. What text() answers never waits.
class WidgetTextBox final : public TextBox
{
public:
    explicit WidgetTextBox(QPlainTextEdit *widget);
    QString text() const override;
    void setText(const QString &text) override;

    // Puts into the widget whatever waits for the next frame boundary.
    void flush();

    static QString toWidget(QString text);
    static QString fromWidget(QString text);

private:
    // Kept by the widget, so that copies of the adapter share it and it ends
    // with the widget.
    QPointer<QObject> m_state;
};

} // namespace platform
