// The operation log as the removal procedures see it: a box whose whole text
// is read and written. Line breaks are "\r\n" in what is read and written.
#pragma once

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
class WidgetTextBox final : public TextBox
{
public:
    explicit WidgetTextBox(QPlainTextEdit *widget) : m_widget(widget) {}
    QString text() const override;
    void setText(const QString &text) override;

    static QString toWidget(QString text);
    static QString fromWidget(QString text);

private:
    QPlainTextEdit *m_widget;
    QString m_written; // what the procedures last wrote
    QString m_shownAs; // the widget's raw text right after that write
};

} // namespace platform
