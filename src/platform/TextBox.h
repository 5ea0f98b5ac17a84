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

// The log over a multi-line widget. Qt's text widgets keep a line break as
// "\n"; the adapter stores "\r\n" as "\n" and gives it back as "\r\n", so the
// procedures read back exactly what they wrote.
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
};

} // namespace platform
