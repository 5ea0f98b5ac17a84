// The event pump of a removal: it does the window's work at most once per
// display frame, and always after the run's last statement and before a
// report box; a run's buttons stay closed to a second command whenever it
// runs. Work can wait for the next frame boundary.
#include "support/BoxWatcher.h"
#include "support/Despachos.h"
#include "support/ScriptedComponent.h"
#include "support/WindowFixture.h"
#include "widgets/EventPump.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

using namespace std::chrono_literals;

using namespace tqvtest;

namespace
{

const QString &number = tqvtest::numeroDeEjemplo;

// Counts the calls queued on it that the event loop (or a pump) has made.
struct Queued {
    QObject target;
    int handled = 0;
    void post()
    {
        QMetaObject::invokeMethod(
            &target, [this] { ++handled; }, Qt::QueuedConnection);
    }
};

// What the window had done each time it handled its waiting events during a
// run: the log as it then was, whether a second command could start, and
// whether a message box was open.
struct Moment {
    QString log;
    bool buttonsOpen = false;
    bool boxOpen = false;
};

// Every change of the log queues a call; the call, when a pump or the event
// loop makes it, notes the moment and tries a second command.
QList<Moment> watchRun(Window &f, Script &script)
{
    QList<Moment> moments;
    QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] {
        if (!f.w.removalRunning())
            return;
        QMetaObject::invokeMethod(
            &f.w,
            [&] {
                if (!f.w.removalRunning())
                    return;
                const QString log = f.logText();
                if (moments.isEmpty() || moments.last().log != log)
                    moments.append({log, f.borrar->isEnabled() || f.borrarIND->isEnabled(),
                                    QApplication::activeModalWidget() != nullptr});
                QTest::mouseClick(f.borrar, Qt::LeftButton);
                f.borrarIND->click();
            },
            Qt::QueuedConnection);
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    if (script.created != 1)
        moments.append({QStringLiteral("a second run started"), true, false});
    return moments;
}

// The log's lines after the number's check, without the leading empty one.
int statementLines(const QString &log) { return int(log.split(QStringLiteral("\r\n")).size()) - 2; }

} // namespace

class TestEventPump : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void skipsWithinAFrame();
    void runsOnceAFrameHasPassed();
    void aRunPumpsOncePerFrame_data();
    void aRunPumpsOncePerFrame();
    void flushedBeforeAReportBox();
    void workWaitsForTheFrameBoundary();
    void flushLeavesInputWaiting();
    void pumpBeforeModalHandlesInput();

private:
    QTemporaryDir m_home;
    std::chrono::nanoseconds m_default{};
};

void TestEventPump::initTestCase()
{
    m_default = platform::pumpInterval();
    // One display frame at 60 Hz.
    QVERIFY(m_default > 15ms && m_default < 18ms);
}

void TestEventPump::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.path());
    platform::flushEvents();
}

void TestEventPump::cleanup() { platform::setPumpInterval(m_default); }

void TestEventPump::skipsWithinAFrame()
{
    platform::setPumpInterval(1h);
    Queued q;
    q.post();
    platform::pumpEvents(); // the first after a flush always runs
    QCOMPARE(q.handled, 1);
    q.post();
    platform::pumpEvents();
    platform::pumpEvents();
    QCOMPARE(q.handled, 1);
    platform::flushEvents(); // whatever the time
    QCOMPARE(q.handled, 2);
    q.post();
    platform::pumpEvents(); // runs again after a flush
    QCOMPARE(q.handled, 3);

    platform::setPumpInterval(0ns);
    for (int i = 0; i < 3; ++i) {
        q.post();
        platform::pumpEvents();
    }
    QCOMPARE(q.handled, 6);
}

void TestEventPump::runsOnceAFrameHasPassed()
{
    platform::setPumpInterval(30ms);
    Queued q;
    platform::pumpEvents();
    q.post();
    QThread::msleep(40);
    platform::pumpEvents();
    QCOMPARE(q.handled, 1);
}

void TestEventPump::aRunPumpsOncePerFrame_data()
{
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<int>("slowStatement"); // 0: none
    QTest::addColumn<QList<int>>("linesSeen");

    QList<int> every;
    for (int i = 0; i < 19; ++i)
        every << i;
    // A pump before a statement's line is written sees the lines before it;
    // the last line is painted with the closing one, once the run is over.
    QTest::newRow("every statement when no time must pass") << qint64(0) << 0 << every;
    QTest::newRow("fast statements: the first pump only") << qint64(3600000) << 0 << QList<int>{0};
    QTest::newRow("a frame passes in statement 10") << qint64(500) << 10 << QList<int>{0, 9};
}

void TestEventPump::aRunPumpsOncePerFrame()
{
    QFETCH(qint64, intervalMs);
    QFETCH(int, slowStatement);
    QFETCH(QList<int>, linesSeen);
    platform::setPumpInterval(std::chrono::milliseconds(intervalMs));
    Script script;
    script.onExecute = [&](const QString &) {
        if (script.executed.size() == slowStatement)
            QThread::msleep(600);
    };
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);

    const QList<Moment> moments = watchRun(f, script);

    // The statements' pumps. Once the closing line is written the journal
    // writes the command's record on its own thread, and a disk slow to
    // answer has the window repainted meanwhile (under Wine, on a loaded
    // machine, often enough): that pass is the journal's, not the run's.
    QList<int> seen;
    QString lastSeen;
    for (const Moment &m : moments) {
        QVERIFY2(!m.buttonsOpen, qPrintable(m.log));
        if (m.log.endsWith(number + QStringLiteral(" Fin del Proceso")))
            continue;
        seen << statementLines(m.log);
        lastSeen = m.log;
    }
    QCOMPARE(seen, linesSeen);
    QCOMPARE(script.created, 1);
    QCOMPARE(script.executed.size(), 19);
    QVERIFY(moments.first().log.endsWith(number + QStringLiteral(" validacion OK")));
    if (linesSeen.last() > 0)
        QVERIFY(lastSeen.endsWith(QStringLiteral("Registros afectados 2]")));
    // Every line is in the widget itself once the command has ended.
    QCOMPARE(f.log->toPlainText().count(QStringLiteral("Registros afectados 2]")), 19);
    QVERIFY(f.log->toPlainText().endsWith(number + QStringLiteral(" Fin del Proceso")));
    QVERIFY(f.logText().endsWith(number + QStringLiteral(" Fin del Proceso")));
    QVERIFY(f.borrar->isEnabled() && f.borrarIND->isEnabled());
}

void TestEventPump::flushedBeforeAReportBox()
{
    platform::setPumpInterval(1h);
    Script script;
    script.failTable = QStringLiteral("ITEMS_DOCUMENTOS");
    script.failStep = 30;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    int boxes = 0;
    QString logAtBox;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        ++boxes;
        logAtBox = f.logText();
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    const QList<Moment> moments = watchRun(f, script);
    poll.stop();

    QCOMPARE(boxes, 1);
    // The lines written before the box were handled before it opened.
    QVERIFY(statementLines(logAtBox) > 0);
    bool sawLogAtBox = false;
    for (const Moment &m : moments) {
        if (m.log == logAtBox) {
            sawLogAtBox = true;
            QVERIFY(!m.boxOpen);
        }
        QVERIFY(!m.buttonsOpen);
    }
    QVERIFY(sawLogAtBox);
    QCOMPARE(script.created, 1);
    QCOMPARE(script.executed.size(), 18); // every statement but the failing one
}

void TestEventPump::workWaitsForTheFrameBoundary()
{
    platform::setPumpInterval(1h);
    QVERIFY(!platform::withinFrame()); // after a flush
    Queued q;
    QObject context;
    QList<int> ran; // the queued calls handled when the work ran
    const auto work = [&] { ran << q.handled; };

    // A pump that runs does the work before it handles what waits.
    platform::atNextFrame(&context, work);
    q.post();
    platform::pumpEvents();
    QCOMPARE(ran, QList<int>{0});
    QCOMPARE(q.handled, 1);
    QVERIFY(platform::withinFrame());

    // A pump that skips leaves it for the next boundary, here a flush; the
    // work runs once.
    platform::atNextFrame(&context, work);
    q.post();
    platform::pumpEvents();
    QCOMPARE(ran, QList<int>{0});
    platform::flushEvents();
    QCOMPARE(ran, (QList<int>{0, 1}));
    QCOMPARE(q.handled, 2);
    QVERIFY(!platform::withinFrame());
    platform::flushEvents();
    QCOMPARE(ran.size(), 2);

    // Work whose context is gone is dropped.
    {
        QObject gone;
        platform::atNextFrame(&gone, work);
    }
    platform::flushEvents();
    QCOMPARE(ran.size(), 2);

    // Work queued by work waits for the next boundary.
    platform::atNextFrame(&context, [&] {
        ran << -1;
        platform::atNextFrame(&context, work);
    });
    platform::flushEvents();
    QCOMPARE(ran.size(), 3);
    platform::flushEvents();
    QCOMPARE(ran.size(), 4);

    // A frame after the last pump, the next one would run.
    platform::setPumpInterval(30ms);
    platform::pumpEvents();
    QVERIFY(platform::withinFrame());
    QThread::msleep(40);
    QVERIFY(!platform::withinFrame());
}

namespace
{
// A key typed into the widget, as a posted event.
void postKey(QWidget *to, char letter)
{
    const auto key = Qt::Key(Qt::Key_A + (letter - 'a'));
    QCoreApplication::postEvent(to, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(QLatin1Char(letter))));
    QCoreApplication::postEvent(to,
                                new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QString(QLatin1Char(letter))));
}
} // namespace

// A flush paints and makes the queued calls, but the operator's input waits:
// posted before it, or sent by a call that the flush makes. The next pump
// that runs handles it, in the order it came.
void TestEventPump::flushLeavesInputWaiting()
{
    platform::setPumpInterval(1h);
    Window f;
    f.showActive();
    f.log->setFocus();
    QCoreApplication::processEvents();
    postKey(f.log, 'a');
    Queued q;
    q.post();
    int sent = 0;
    QMetaObject::invokeMethod(
        &f.w,
        [&] {
            QTest::keyClick(f.log, Qt::Key_B);
            QTest::mouseClick(f.salir, Qt::LeftButton);
            ++sent;
        },
        Qt::QueuedConnection);
    postKey(f.log, 'c');

    platform::flushEvents();
    QCOMPARE(q.handled, 1);
    QCOMPARE(sent, 1);
    QCOMPARE(f.log->toPlainText(), QString());
    QVERIFY(f.w.isVisible()); // the click on Salir waits too

    platform::pumpEvents();
    QCOMPARE(f.log->toPlainText(), QStringLiteral("abc"));
    QVERIFY(!f.w.isVisible());
}

// Just before a modal box, what the operator did reaches the window.
void TestEventPump::pumpBeforeModalHandlesInput()
{
    platform::setPumpInterval(1h);
    Window f;
    f.showActive();
    f.log->setFocus();
    QCoreApplication::processEvents();
    platform::pumpEvents(); // within a frame now: a pump would skip
    postKey(f.log, 'a');
    Queued q;
    q.post();
    platform::pumpBeforeModal();
    QCOMPARE(f.log->toPlainText(), QStringLiteral("a"));
    QCOMPARE(q.handled, 1);
    QVERIFY(!platform::withinFrame());
}

QTEST_MAIN(TestEventPump)
#include "tst_eventpump.moc"
