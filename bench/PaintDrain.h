// The end of a removal as the operator sees it: the click's release starts
// it, and it ends with the end of the last paint pass that the command left
// to do. An application event filter counts the paint events delivered in
// this thread; after the command returns, the event loop is run until it has
// been quiet (no paint delivered) for a while, and the end is the time the
// last pass that delivered a paint returned. The filter also notes whether
// the button was painted enabled and the log painted with its closing line,
// so that a removal is counted only when the paint that ends it showed both.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QAbstractButton;
class QPlainTextEdit;
class QWidget;

namespace bench
{

long long paintClockNs();

class PaintDrain final : public QObject
{
public:
    // Watches the paints of button and log (its viewport) for the state a
    // finished command leaves: the button enabled, closingLine in the log.
    PaintDrain(QAbstractButton *button, QPlainTextEdit *log);
    ~PaintDrain() override;

    // Presses the button with the mouse, lets the press be painted, then
    // releases it (the command runs inside the release) and drains the
    // paints the command left. Answers the time from just before the release
    // to the end of the last paint pass, in nanoseconds, and sets *shown to
    // whether that paint showed the button enabled and closingLine in the log.
    long long clickAndDrain(const QString &closingLine, bool *shown);

    // Of the last clickAndDrain: the paint passes of the window (its update
    // requests) and the paints of the log's text, from the release on.
    int passes() const { return m_passes; }
    int logPaints() const { return m_logPaints; }

    // Runs the event loop until no paint is delivered for quietMs; answers
    // the time the last pass that delivered one returned (now when none).
    long long drain(int quietMs = 20);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAbstractButton *m_button;
    QPlainTextEdit *m_log;
    QWidget *m_viewport;
    QString m_closing;
    long long m_paints = 0;
    int m_passes = 0;
    int m_logPaints = 0;
    bool m_buttonShownEnabled = false;
    bool m_logShownClosed = false;
};

} // namespace bench
