// The log box during a run: a line written less than a display frame after
// the event pump last ran reaches the widget at the next frame boundary, and
// the widget ends up holding exactly what was written; what the procedures
// read back never waits, and the operator's own edits read as they always
// did.
#include "support/Despachos.h"
#include "support/ScriptedComponent.h"
#include "support/WindowFixture.h"
#include "widgets/EventPump.h"
#include "widgets/TextBox.h"

#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

using namespace std::chrono_literals;

using namespace tqvtest;

namespace
{

const QString &number = tqvtest::numeroDeEjemplo;
const QString crlf = QStringLiteral("\r\n");

// The widget's text as the document holds it, with "\n" between paragraphs.
QString shown(const QPlainTextEdit &widget)
{
    return widget.document()->toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

// What a document makes of a text: every line break, and either of the two
// frame marks, one paragraph break.
QString asDocument(const QString &text)
{
    return platform::WidgetTextBox::toWidget(text).replace(QChar(0xFDD0), u'\n').replace(QChar(0xFDD1), u'\n');
}

enum class Boundary { Pump, Flush, EventLoop, OperatorKey, OperatorClick };

} // namespace

Q_DECLARE_METATYPE(Boundary)

class TestLogBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tailWaitsForTheFrame_data();
    void tailWaitsForTheFrame();
    void operatorEditsReadAsBefore_data();
    void operatorEditsReadAsBefore();
    void removalChangesTheWidgetOncePerFrame_data();
    void removalChangesTheWidgetOncePerFrame();
    void copyLinesReachTheWidgetAtTheNextTurn();
    void scrollBarPaintsAsTheStylesOwn_data();
    void scrollBarPaintsAsTheStylesOwn();

private:
    std::chrono::nanoseconds m_default = platform::pumpInterval();
    QTemporaryDir m_home;
};

void TestLogBox::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.path());
    platform::flushEvents();
}

void TestLogBox::cleanup() { platform::setPumpInterval(m_default); }

void TestLogBox::tailWaitsForTheFrame_data()
{
    QTest::addColumn<QStringList>("writes"); // the first before the pump, the others within its frame
    QTest::addColumn<QString>("readBack");   // what the procedures read after the last write
    QTest::addColumn<bool>("waits");         // whether the last write waits for the frame
    QTest::addColumn<Boundary>("boundary");

    const QChar nul(0);
    struct Row {
        const char *name;
        QStringList writes;
        QString readBack;
        bool waits;
    };
    const QList<Row> rows = {
        {"CR LF lines",
         {crlf + "first", crlf + "first" + crlf + "second", crlf + "first" + crlf + "second" + crlf + "third"},
         crlf + "first" + crlf + "second" + crlf + "third",
         true},
        {"lone CR", {crlf + "12345A", crlf + "12345A\rCD123456Z validacion Falló"}, {}, true},
        {"lone LF", {QStringLiteral("x"), QStringLiteral("x\n12345A\nCD")}, {}, true},
        {"CR at the end, LF next", {QStringLiteral("a\r"), QStringLiteral("a\r\nb")}, {}, true},
        {"CR, LF, CR LF appended",
         {QStringLiteral("a\r"), QStringLiteral("a\rb\n"), QStringLiteral("a\rb\nc\r\n")},
         {},
         true},
        {"separators, NUL, lone surrogate",
         {QStringLiteral("a"), QStringLiteral("a") + QChar::ParagraphSeparator + QChar::LineSeparator + nul +
                                   QChar(0x00A0) + QChar(0xD800) + QStringLiteral("z") + QChar(0xDC00)},
         {},
         true},
        // A document takes either frame mark as a paragraph break, so such a
        // text reads back as the box shows it.
        {"frame marks",
         {QStringLiteral("a"), QStringLiteral("a") + QChar(0xFDD0) + "b" + QChar(0xFDD1) + "c"},
         QStringLiteral("a\r\nb\r\nc"),
         true},
        {"shorter text replaces", {QStringLiteral("long\rlog"), QStringLiteral("\n")}, {}, false},
        {"cleared", {QStringLiteral("abc"), QString()}, {}, false},
        {"same text again", {QStringLiteral("abc"), QStringLiteral("abc")}, {}, false},
    };
    const std::pair<const char *, Boundary> boundaries[] = {{"pump", Boundary::Pump},
                                                            {"flush", Boundary::Flush},
                                                            {"event loop", Boundary::EventLoop},
                                                            {"operator's key", Boundary::OperatorKey},
                                                            {"operator's click", Boundary::OperatorClick}};
    for (const Row &r : rows)
        for (const auto &[bname, b] : boundaries)
            QTest::addRow("%s, %s", r.name, bname)
                << r.writes << (r.readBack.isNull() ? r.writes.last() : r.readBack) << r.waits << b;
}

void TestLogBox::tailWaitsForTheFrame()
{
    QFETCH(QStringList, writes);
    QFETCH(QString, readBack);
    QFETCH(bool, waits);
    QFETCH(Boundary, boundary);

    platform::setPumpInterval(1h);
    QPlainTextEdit widget;
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    platform::WidgetTextBox log(&widget);
    int changes = 0;
    connect(&widget, &QPlainTextEdit::textChanged, this, [&] { ++changes; });

    // Written before any pump: straight into the widget.
    log.setText(writes.first());
    QCOMPARE(shown(widget), asDocument(writes.first()));
    platform::pumpEvents(); // runs: the first after a flush
    QVERIFY(platform::withinFrame());
    const int changesBefore = changes;
    for (qsizetype i = 1; i < writes.size(); ++i) {
        log.setText(writes.at(i));
        // The procedures read back what they wrote at once.
        QCOMPARE(log.text(), i + 1 == writes.size() ? readBack : writes.at(i));
    }
    const QString last = writes.last();
    if (waits) {
        QCOMPARE(shown(widget), asDocument(writes.first()));
        QCOMPARE(changes, changesBefore);
    } else {
        QCOMPARE(shown(widget), asDocument(last));
    }

    switch (boundary) {
    case Boundary::Pump:
        platform::setPumpInterval(0ns);
        platform::pumpEvents();
        break;
    case Boundary::Flush:
        platform::flushEvents();
        break;
    case Boundary::EventLoop:
        QCoreApplication::processEvents();
        break;
    case Boundary::OperatorKey:
        // A key that moves the caret only: the tail is in before it.
        QTest::keyClick(&widget, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(widget.textCursor().position(), widget.document()->characterCount() - 1);
        break;
    case Boundary::OperatorClick:
        QTest::mouseClick(widget.viewport(), Qt::LeftButton, {}, QPoint(2, 2));
        break;
    }
    QCOMPARE(shown(widget), asDocument(last));
    QCOMPARE(log.text(), readBack);
    if (waits) // every write within the frame in one change
        QCOMPARE(changes, changesBefore + 1);
    // Nothing is put in twice.
    platform::flushEvents();
    QCoreApplication::processEvents();
    QCOMPARE(shown(widget), asDocument(last));
    QCOMPARE(log.text(), readBack);
}

void TestLogBox::operatorEditsReadAsBefore_data()
{
    QTest::addColumn<QString>("keys");     // typed at the end of the box
    QTest::addColumn<int>("backspaces");   // then erased
    QTest::addColumn<QString>("readBack"); // what the procedures then read

    const QString written = QStringLiteral("a\rb") + crlf + QStringLiteral("c\nd");
    // Typing keeps the box's text and gives it CR LF line breaks.
    QTest::newRow("typed") << QStringLiteral("xy") << 0 << QStringLiteral("a\r\nb\r\nc\r\ndxy");
    QTest::newRow("typed, then erased one") << QStringLiteral("xy") << 1 << QStringLiteral("a\r\nb\r\nc\r\ndx");
    // A box that shows again what was written reads back as written.
    QTest::newRow("typed, then erased") << QStringLiteral("xy") << 2 << written;
}

void TestLogBox::operatorEditsReadAsBefore()
{
    QFETCH(QString, keys);
    QFETCH(int, backspaces);
    QFETCH(QString, readBack);

    platform::setPumpInterval(1h);
    QPlainTextEdit widget;
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    platform::WidgetTextBox log(&widget);
    log.setText(QStringLiteral("a\rb"));
    platform::pumpEvents();
    log.setText(QStringLiteral("a\rb") + crlf + QStringLiteral("c\nd")); // waits for the frame
    QCOMPARE(shown(widget), QStringLiteral("a\nb"));

    // The operator goes to the end and types: what waited is in first.
    QTest::keyClick(&widget, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(&widget, keys);
    for (int i = 0; i < backspaces; ++i)
        QTest::keyClick(&widget, Qt::Key_Backspace);
    QCOMPARE(log.text(), readBack);

    // The procedures add to what they read; it waits for the frame again and
    // reads back at once.
    const QString next = readBack + crlf + QStringLiteral("[line]");
    log.setText(next);
    QCOMPARE(log.text(), next);
    platform::flushEvents();
    QCOMPARE(shown(widget), asDocument(next));
    QCOMPARE(log.text(), next);

    // A text set in the box by other means reads as the box shows it.
    widget.setPlainText(QStringLiteral("p\nq"));
    QCOMPARE(log.text(), QStringLiteral("p\r\nq"));
}

void TestLogBox::removalChangesTheWidgetOncePerFrame_data()
{
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<int>("maxChanges");
    // Cleared, the number's line, the statements' lines in one change at the
    // flush, the closing line: the widget changes a few times, not once a line.
    QTest::newRow("fast statements") << qint64(3600000) << 4;
    // No time must pass: every pump runs and takes the line before it.
    QTest::newRow("every pump runs") << qint64(0) << 22;
}

void TestLogBox::removalChangesTheWidgetOncePerFrame()
{
    QFETCH(qint64, intervalMs);
    QFETCH(int, maxChanges);
    platform::setPumpInterval(std::chrono::milliseconds(intervalMs));
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    f.log->setPlainText(QStringLiteral("notes of the operator"));
    QCoreApplication::processEvents();
    int changes = 0;
    connect(f.log, &QPlainTextEdit::textChanged, this, [&] { ++changes; });

    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QCOMPARE(script.executed.size(), 19);
    const QString log = f.logText();
    QVERIFY(log.endsWith(number + QStringLiteral(" Fin del Proceso")));
    QCOMPARE(log.count(QStringLiteral("Registros afectados")), 19);
    // At the end of the command the widget holds the whole log.
    QCOMPARE(shown(*f.log), asDocument(log));
    QVERIFY2(changes <= maxChanges, qPrintable(QString::number(changes)));
    QVERIFY(changes >= 3);

    // And by the time the screen shows it, the log follows its end.
    QCoreApplication::processEvents();
    QCOMPARE(QApplication::focusWidget(), f.log);
    QCOMPARE(f.log->textCursor().position(), f.log->document()->characterCount() - 1);
    QVERIFY(f.log->verticalScrollBar()->maximum() > 0);
    QTRY_COMPARE(f.log->verticalScrollBar()->value(), f.log->verticalScrollBar()->maximum());
    QCOMPARE(f.logText(), log);
}

void TestLogBox::copyLinesReachTheWidgetAtTheNextTurn()
{
    // The lines of the copy come within a frame of the pump before it, so
    // they reach the widget at the event loop's next turn, the first time
    // the screen can show them.
    platform::setPumpInterval(1h);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString src = root.filePath(QStringLiteral("origen")) + QLatin1Char('/');
    const QString dst = root.filePath(QStringLiteral("destino")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(src) && QDir().mkpath(dst));
    for (const char *kind : {"C", "I"}) {
        QFile file(src + kind + number + ".RET");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ret");
    }
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.fill(number, src, dst);

    QTest::mouseClick(f.borrar, Qt::LeftButton);

    const QString log = f.logText();
    QVERIFY2(log.endsWith(QStringLiteral("I") + number + QStringLiteral(".RETFin de la copia")), qPrintable(log));
    QTRY_COMPARE(shown(*f.log), asDocument(log));
    QCOMPARE(f.logText(), log);
    QTRY_COMPARE(f.log->textCursor().position(), f.log->document()->characterCount() - 1);
    QTRY_COMPARE(f.log->verticalScrollBar()->value(), f.log->verticalScrollBar()->maximum());
}

void TestLogBox::scrollBarPaintsAsTheStylesOwn_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<double>("position");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("pointerOnSlider");
    QTest::newRow("empty log") << 0 << 1.0 << true << false;
    QTest::newRow("a few lines past the box, at the end") << 12 << 1.0 << true << false;
    QTest::newRow("a long log, at the end") << 400 << 1.0 << true << false;
    QTest::newRow("a long log, at the top") << 400 << 0.0 << true << false;
    QTest::newRow("a long log, half way") << 400 << 0.5 << true << false;
    QTest::newRow("disabled") << 40 << 1.0 << false << false;
    QTest::newRow("the pointer on the slider") << 40 << 0.5 << true << true;
}

void TestLogBox::scrollBarPaintsAsTheStylesOwn()
{
    // The log's bar against a plain bar put in its place, in the same state:
    // the same pixels, on their own and as painted on the window.
    QFETCH(int, lines);
    QFETCH(double, position); // of the range
    QFETCH(bool, enabled);
    QFETCH(bool, pointerOnSlider);
    bool pointed = !pointerOnSlider;
    Window f;
    f.showActive();
    QString text;
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("\n[line %1: Registros afectados 3]").arg(i);
    f.log->setPlainText(text);
    f.log->setEnabled(enabled);
    QCoreApplication::processEvents(); // the log follows its end first
    const auto paint = [&] {
        QScrollBar *bar = f.log->verticalScrollBar();
        bar->setValue(qRound(bar->maximum() * position));
        QCoreApplication::processEvents();
        if (pointerOnSlider) {
            QTest::mouseMove(&f.w, QPoint(0, 0));
            QTest::mouseMove(bar, bar->rect().center());
            pointed = QTest::qWaitFor([&] { return bar->underMouse(); });
            QCoreApplication::processEvents();
        }
        const QRect place(bar->mapTo(&f.w, QPoint(0, 0)), bar->size());
        return std::pair{bar->grab().toImage(), f.w.grab().toImage().copy(place)};
    };
    QVERIFY(f.log->verticalScrollBar()->height() >= 96); // tall enough for the threaded fills
    const auto [banded, bandedOnWindow] = paint();
    QVERIFY(pointed);
    f.log->setVerticalScrollBar(new QScrollBar(Qt::Vertical));
    const auto [own, ownOnWindow] = paint();
    QVERIFY(pointed);

    QVERIFY(!own.isNull());
    QCOMPARE(banded, own);
    QCOMPARE(bandedOnWindow, ownOnWindow);
}

QTEST_MAIN(TestLogBox)
#include "tst_logbox.moc"
