// Handing a dispatch's two return files back to the pickup folder after a
// removal, through the window with real files in temporary folders.
#include "removal/Mod_Main.h"
#include "support/Despachos.h"
#include "support/FaultKit.h"
#include "support/Files.h"
#include "support/MessageBoxRecorder.h"
#include "support/ScratchFolder.h"
#include "support/ScriptedComponent.h"
#include "support/WindowFixture.h"

#include <QtGui/QClipboard>
#include <QtGui/QInputMethodEvent>
#include <QtTest/QtTest>

#include <unistd.h>

using namespace tqvtest;

namespace
{

// The text checks build on these three pieces. The closing line starts with a blank because the
// window writes it straight after the number. On success the two source paths and the end-of-copy
// text follow on that same line, without a break.
const QString &number = tqvtest::numeroDeEjemplo;
const QString closing = QStringLiteral(" Fin del Proceso");
const QString finCopia = QStringLiteral("Fin de la copia");

// The checks here end only this helper, not the test that calls it: a failed write is recorded as
// a failure, but the caller goes on to its next line. The file is closed, and so flushed, when f
// goes out of scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

using tqvtest::entries;
using tqvtest::readFile;

// Calls back at every paint of the object it filters.
class PaintRecorder : public QObject
{
public:
    // The callback runs inside the paint event, before the watched object handles it, so it sees
    // the state that is about to be drawn.
    explicit PaintRecorder(std::function<void()> onPaint) : m_onPaint(std::move(onPaint)) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            m_onPaint();
        // False lets the event go on to the object; answering true would swallow the paint and the
        // widget would not be drawn.
        return false;
    }

private:
    std::function<void()> m_onPaint;
};

QByteArray contentsOf(const QString &name) { return "return file " + name.toUtf8() + "\r\n\x00\xff binary tail"; }

} // namespace

class TestCopy : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after each test function, and once per data row, so no
    // row sees the files, the script or the boxes of another.
    void init();
    void cleanup();
    void untickedCopiesNothing();
    void bothFilesCopied_data();
    void bothFilesCopied();
    void oneSourceMissing_data();
    void oneSourceMissing();
    void missingFileResultStaysFalse();
    void numberFixedDuringRun();
    void runLinesPaintedBeforeCopy();
    void folderWithoutSeparator();
    void emptyFolderTexts();
    void indRemoval_data();
    void indRemoval();
    void bothButtonsAgreeWithoutIND();
    void copyErrors_data();
    void copyErrors();
    void onlyTheICopyFails_data();
    void onlyTheICopyFails();
    void unreadableSource();
    void separatorInNumber_data();
    void separatorInNumber();
    void windowsNameCharacterInNumber_data();
    void windowsNameCharacterInNumber();
    void unsavedFoldersAreUsed();
    void boxesReadAfterTheRun();
    void failedRunSkipsTheBox();

private:
    // Runs one removal through the window with the re-process box ticked.
    QString runRemoval(QPushButton *Window::*button, const QString &despacho, const QString &origen,
                       const QString &destino, bool ticked = true);
    QString folder(const QString &name);

    std::unique_ptr<QTemporaryDir> m_root;
    // Tests set its failure fields before the click and read the statements it executed
    // afterwards.
    std::unique_ptr<Script> m_script;
    std::unique_ptr<ScriptedComponentGuard> m_guard;
    std::unique_ptr<MessageBoxRecorder> m_boxes;
    // Both end in a slash. The copy joins folder and file name as plain text, so the slash has to
    // be in the folder text.
    QString m_src, m_dst;
};

void TestCopy::init()
{
    m_root = scratchFolder(QStringLiteral("tqv-copy"));
    QVERIFY(m_root->isValid());
    // Points the per-user settings into the scratch folder, so that the folders a window loads or
    // saves stay out of the real user's settings. It affects only QSettings objects made later, so
    // it must come before a test creates its window.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder(QStringLiteral("home")));
    m_src = folder(QStringLiteral("origen")) + QLatin1Char('/');
    m_dst = folder(QStringLiteral("destino")) + QLatin1Char('/');
    m_script = std::make_unique<Script>();
    // The guard is given a reference to the script, so the script is created first, and cleanup
    // lets the guard go before it.
    m_guard = std::make_unique<ScriptedComponentGuard>(*m_script);
    m_boxes = std::make_unique<MessageBoxRecorder>();
}

void TestCopy::cleanup()
{
    // A message box that a test did not expect fails it here. A test that does expect one has to
    // check it and clear the list itself.
    QVERIFY(m_boxes->shown.isEmpty());
    m_boxes.reset();
    m_guard.reset();
    m_script.reset();
    m_root.reset();
}

// Creates the folder if needed and answers its path without a trailing slash; callers that want to
// join a file name to it add one.
QString TestCopy::folder(const QString &name)
{
    const QString path = m_root->filePath(name);
    QDir().mkpath(path);
    return path;
}

QString TestCopy::runRemoval(QPushButton *Window::*button, const QString &despacho, const QString &origen,
                             const QString &destino, bool ticked)
{
    // A new window for each call, so two removals in one test share no log. fill replaces whatever
    // folders the window loaded from the settings.
    Window f;
    f.fill(despacho, origen, destino, ticked);
    // The click runs the button's whole handler before it returns, so the log read next is already
    // complete.
    QTest::mouseClick(f.*button, Qt::LeftButton);
    return f.logText();
}

// Both source files exist, so only the unticked box can explain the empty destination. The log
// stops at the closing line, without the end-of-copy text.
void TestCopy::untickedCopiesNothing()
{
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    const QString log = runRemoval(&Window::borrar, number, m_src, m_dst, false);
    QVERIFY(log.endsWith(QStringLiteral("\r\n") + number + closing));
    QCOMPARE(entries(m_dst), QStringList());
}

void TestCopy::bothFilesCopied_data()
{
    QTest::addColumn<bool>("olderInDestination");
    QTest::newRow("empty destination") << false;
    QTest::newRow("older files replaced") << true;
}

void TestCopy::bothFilesCopied()
{
    QFETCH(bool, olderInDestination);
    const QString c = "C" + number + ".RET", i = "I" + number + ".RET";
    writeFile(m_src + c, contentsOf(c));
    // The extra 200,000 bytes make a copy that stopped after a first small block show up in the
    // comparison below.
    writeFile(m_src + i, contentsOf(i) + QByteArray(200000, 'x'));
    if (olderInDestination) {
        writeFile(m_dst + c, "an older, longer return file that must go away entirely");
        writeFile(m_dst + i, "old");
    }

    const QString log = runRemoval(&Window::borrar, number, m_src, m_dst);

    QCOMPARE(log.split(QStringLiteral("\r\n")).last(), number + closing + m_src + c + m_src + i + finCopia);
    QVERIFY(!log.contains(QStringLiteral("No se encontró")));
    QCOMPARE(readFile(m_dst + c), readFile(m_src + c));
    QCOMPARE(readFile(m_dst + i), readFile(m_src + i));
    QCOMPARE(entries(m_dst), QStringList({c, i}));
    // The files are copied, not moved: the sources must still be there.
    QCOMPARE(entries(m_src), QStringList({c, i}));
}

void TestCopy::oneSourceMissing_data()
{
    QTest::addColumn<bool>("ind");
    QTest::addColumn<QString>("present");
    QTest::addColumn<QStringList>("missing"); // the letters of the files named missing, in order
    for (bool ind : {false, true}) {
        const char *variant = ind ? "BorrarIND" : "Borrar";
        QTest::addRow("%s, only C", variant) << ind << "C" << QStringList{"I"};
        QTest::addRow("%s, only I", variant) << ind << "I" << QStringList{"C"};
        QTest::addRow("%s, neither", variant) << ind << "" << QStringList{"C", "I"};
        QTest::addRow("%s, C is a folder", variant) << ind << "I+Cdir" << QStringList{"C"};
    }
}

void TestCopy::oneSourceMissing()
{
    QFETCH(bool, ind);
    QFETCH(QString, present);
    QFETCH(QStringList, missing);
    // The IND variant given <root>/RETIND/ looks in <root>/RET/ and names
    // the paths it looked for.
    const QString src = ind ? folder(QStringLiteral("RET")) + QLatin1Char('/') : m_src;
    // RETIND itself is not created. For the IND button the test types <root>/RETIND/ but puts its
    // files in <root>/RET/, so the message can only be right if the IND is dropped before looking.
    const QString given = ind ? m_root->filePath(QStringLiteral("RETIND")) + QLatin1Char('/') : m_src;
    if (present.startsWith(QLatin1Char('C')) || present.startsWith(QLatin1Char('I')))
        writeFile(src + present.left(1) + number + ".RET", "x");
    if (present.endsWith(QLatin1String("Cdir")))
        QVERIFY(QDir().mkpath(src + "C" + number + ".RET"));

    const QString log = runRemoval(ind ? &Window::borrarIND : &Window::borrar, number, given, m_dst);
    QString expected = QStringLiteral("\r\n") + number + closing;
    for (const QString &letter : std::as_const(missing))
        expected += QStringLiteral("\r\nNo se encontró el archivo de origen: ") + src + letter + number + ".RET";
    // Here the end-of-copy text stands on a line of its own, unlike after a successful copy,
    // because each missing-file message ends with a line break.
    expected += QStringLiteral("\r\n") + finCopia;
    QVERIFY2(log.endsWith(expected), qPrintable(log.right(200)));
    // Counts the messages as well, so a file that is present cannot be reported missing earlier in
    // the log.
    QCOMPARE(log.count(QStringLiteral("No se encontró")), missing.size());
    // One missing source is enough to stop both copies: in the "only C" row the C file exists and
    // is still not handed over.
    QCOMPARE(entries(m_dst), QStringList());
}

// Calls the copy procedures without the window to check their return value, which the log does not
// show: false even though the C file was found. The text ends after the message's line break,
// since the end-of-copy text is not added by these procedures.
void TestCopy::missingFileResultStaysFalse()
{
    writeFile(m_src + "C" + number + ".RET", "c");
    platform::MemoryTextBox log;
    log.setText(number + closing);
    QVERIFY(!Mod_Main::CopiarRet(number, m_src, m_dst, log, nullptr));
    QCOMPARE(log.text(), number + closing + QStringLiteral("\r\nNo se encontró el archivo de origen: ") + m_src + "I" +
                             number + ".RET\r\n");
    QVERIFY(!Mod_Main::CopiarRetIND(number, m_src, m_dst, log, nullptr));
    QCOMPARE(entries(m_dst), QStringList());
}

void TestCopy::numberFixedDuringRun()
{
    // What the operator types into the number box while the deletion runs
    // changes nothing: the copy hands back the files of the removed number.
    const QString typed = QStringLiteral("99999ZZZZ999999Y");
    // Both numbers have their pair of files, each holding its own number. If the typed number were
    // used, the copy would succeed with the wrong names instead of merely reporting missing files.
    for (const QString &n : {number, typed}) {
        writeFile(m_src + "C" + n + ".RET", "c" + n.toLatin1());
        writeFile(m_src + "I" + n + ".RET", "i" + n.toLatin1());
    }
    Window f;
    f.showActive();
    f.fill(number, m_src, m_dst);
    // Taken after fill, so that this picture and the one taken during the run show the same number
    // and can differ only in how the box is drawn.
    const QImage idle = f.despacho->grab().toImage();
    // These start as false so that the checks below also fail if the timer's code did not run
    // during the removal.
    bool readOnly = false, enabled = false;
    QString during;
    QImage look;
    // A zero timer fires the next time events are processed. The click does not return until the
    // run is over, so this code gets its turn only because the removal processes events while it
    // works.
    QTimer::singleShot(0, &f.w, [&] {
        readOnly = f.despacho->isReadOnly();
        enabled = f.despacho->isEnabled();
        look = f.despacho->grab().toImage();
        f.despacho->setFocus();
        f.despacho->selectAll();
        QTest::keyClicks(f.despacho, typed);
        QTest::keyClick(f.despacho, Qt::Key_Backspace);
        QTest::keyClick(f.despacho, Qt::Key_Delete);
        // Paste, cut and the input method change a line edit by other routes than plain typing, so
        // a block on typed characters alone would not be enough; each is tried while all the text
        // is selected.
        QGuiApplication::clipboard()->setText(typed);
        QTest::keySequence(f.despacho, QKeySequence::Paste);
        QTest::keySequence(f.despacho, QKeySequence::Cut);
        QInputMethodEvent commit;
        commit.setCommitString(typed);
        QApplication::sendEvent(f.despacho, &commit);
        during = f.despacho->text();
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QVERIFY(readOnly);
    // Read-only but still enabled: a disabled box would be drawn greyed out, and the picture
    // comparison next would fail.
    QVERIFY(enabled);
    QCOMPARE(look, idle); // same look
    QCOMPARE(during, number);
    QCOMPARE(f.despacho->text(), number);
    // All nineteen statements ran, so the attempts to edit did not cut the removal short.
    QCOMPARE(m_script->executed.size(), 19);
    QVERIFY(f.logText().endsWith(number + closing + m_src + "C" + number + ".RET" + m_src + "I" + number + ".RET" +
                                 finCopia));
    QCOMPARE(entries(m_dst), QStringList({"C" + number + ".RET", "I" + number + ".RET"}));
    QCOMPARE(readFile(m_dst + "C" + number + ".RET"), "c" + number.toLatin1());
    // After the run the box takes typing again.
    QVERIFY(!f.despacho->isReadOnly());
    f.despacho->setFocus();
    f.despacho->selectAll();
    QTest::keyClicks(f.despacho, typed);
    QCOMPARE(f.despacho->text(), typed);
}

void TestCopy::runLinesPaintedBeforeCopy()
{
    // The log as painted on screen, each time it is painted: the run's
    // closing line is shown before the copy begins.
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    Window f;
    // The window must be on screen, because a hidden widget gets no paint events and nothing would
    // be recorded.
    f.showActive();
    f.fill(number, m_src, m_dst);
    QStringList painted;
    PaintRecorder recorder([&] { painted << f.logText(); });
    f.log->viewport()->installEventFilter(&recorder);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    // Removed straight after the click, before events are processed again. A later repaint would
    // record the log with the copy's text in it, and the last entry would no longer be the one
    // shown before the copy.
    f.log->viewport()->removeEventFilter(&recorder);

    // Needed before last(), which must not be called on an empty list.
    QVERIFY(!painted.isEmpty());
    QVERIFY2(painted.last().endsWith(QStringLiteral("\r\n") + number + closing), qPrintable(painted.last().right(80)));
    QVERIFY(f.logText().endsWith(finCopia));
}

void TestCopy::folderWithoutSeparator()
{
    // "<root>/RET" joined with "C<number>.RET" names "<root>/RETC<number>.RET".
    const QString base = m_root->filePath(QStringLiteral("RET"));
    writeFile(base + "C" + number + ".RET", "c");
    writeFile(base + "I" + number + ".RET", "i");
    // The destination lacks its slash too, so the copies land beside the folders as
    // <root>/OUTC<number>.RET and <root>/OUTI<number>.RET; neither RET nor OUT has to exist as a
    // folder.
    const QString dstBase = m_root->filePath(QStringLiteral("OUT"));

    const QString log = runRemoval(&Window::borrar, number, base, dstBase);
    QCOMPARE(log.split(QStringLiteral("\r\n")).last(),
             number + closing + base + "C" + number + ".RET" + base + "I" + number + ".RET" + finCopia);
    QCOMPARE(readFile(dstBase + "C" + number + ".RET"), QByteArray("c"));
    QCOMPARE(readFile(dstBase + "I" + number + ".RET"), QByteArray("i"));
}

void TestCopy::emptyFolderTexts()
{
    // Bare file names are relative to the working folder.
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_src));
    const QString log = runRemoval(&Window::borrar, number, QString(), m_dst);
    // The working folder belongs to the whole process, so it is put back before the checks: a
    // failed check returns at once and would leave later tests in a folder that cleanup deletes.
    QDir::setCurrent(previous);
    QCOMPARE(log.split(QStringLiteral("\r\n")).last(),
             number + closing + "C" + number + ".RET" + "I" + number + ".RET" + finCopia);
    QCOMPARE(entries(m_dst), QStringList({"C" + number + ".RET", "I" + number + ".RET"}));
}

void TestCopy::indRemoval_data()
{
    QTest::addColumn<QString>("srcFolder"); // folder text, relative to the root
    QTest::addColumn<QString>("readFrom");  // where the files really are
    QTest::addColumn<QString>("despacho");
    QTest::addColumn<QString>("srcNumber"); // the number in the source names
    QTest::newRow("IND in the source folder") << "RETIND/"
                                              << "RET/" << number << number;
    // Each IND is taken out, not just the first: INDaINDb becomes ab.
    QTest::newRow("IND twice in the folder") << "INDaINDb/"
                                             << "ab/" << number << number;
    // The number loses its IND in the source name as well: 12345INDX123456Z is read from
    // C12345X123456Z.RET but written as C12345INDX123456Z.RET.
    QTest::newRow("IND in the number") << "RET/"
                                       << "RET/"
                                       << "12345INDX123456Z"
                                       << "12345X123456Z";
    // The match is case-sensitive: neither "ind" in the folder nor "ind" in the number is touched.
    QTest::newRow("small letters kept") << "ret_ind/"
                                        << "ret_ind/"
                                        << "12345indX123456Z"
                                        << "12345indX123456Z";
    QTest::newRow("mixed case kept") << "Ind/"
                                     << "Ind/" << number << number;
}

void TestCopy::indRemoval()
{
    QFETCH(QString, srcFolder);
    QFETCH(QString, readFrom);
    QFETCH(QString, despacho);
    QFETCH(QString, srcNumber);
    const QString root = m_root->path() + QLatin1Char('/');
    // Only the folder without the IND is made, so a copy that used the typed folder as it stands
    // would find nothing.
    QVERIFY(QDir().mkpath(root + readFrom));
    writeFile(root + readFrom + "C" + srcNumber + ".RET", "c");
    writeFile(root + readFrom + "I" + srcNumber + ".RET", "i");
    // The destination folder has an IND in its name on purpose: if it were dropped there too, the
    // files would go to "out" and this folder would stay empty.
    const QString dst = folder(QStringLiteral("outIND")) + QLatin1Char('/');

    const QString log = runRemoval(&Window::borrarIND, despacho, root + srcFolder, dst);
    QCOMPARE(log.split(QStringLiteral("\r\n")).last(), despacho + closing + root + readFrom + "C" + srcNumber + ".RET" +
                                                           root + readFrom + "I" + srcNumber + ".RET" + finCopia);
    // The destination keeps every "IND" of its folder and of the number.
    QCOMPARE(entries(dst), QStringList({"C" + despacho + ".RET", "I" + despacho + ".RET"}));
}

// Without an IND in the folder or the number the two buttons must write the same log, from first
// line to last, and leave the same files.
void TestCopy::bothButtonsAgreeWithoutIND()
{
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    const QString plain = runRemoval(&Window::borrar, number, m_src, m_dst);
    const QStringList afterPlain = entries(m_dst);
    // Empties the destination, so that the files listed after the second run are that run's own.
    for (const QString &e : afterPlain)
        QVERIFY(QFile::remove(m_dst + e));
    const QString ind = runRemoval(&Window::borrarIND, number, m_src, m_dst);
    QCOMPARE(ind, plain);
    QCOMPARE(entries(m_dst), afterPlain);
    // Keeps the comparison from passing when both runs copied nothing.
    QCOMPARE(afterPlain.size(), 2);
}

void TestCopy::copyErrors_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("reason");
    // Two ways for the system to refuse the path: a folder on the way does not exist, or a plain
    // file stands where a folder is needed. The reasons are the standard Linux error texts.
    QTest::newRow("destination folder missing") << "missing/deeper/"
                                                << "No such file or directory";
    QTest::newRow("destination runs through a file") << "afile/"
                                                     << "Not a directory";
}

void TestCopy::copyErrors()
{
    QFETCH(QString, destination);
    QFETCH(QString, reason);
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    // Written for both rows, although only the second needs it, so that the listing of the root at
    // the end is the same for both.
    writeFile(m_root->filePath(QStringLiteral("afile")), "in the way");
    const QString dst = m_root->path() + QLatin1Char('/') + destination;

    const QString log = runRemoval(&Window::borrar, number, m_src, dst);
    const QStringList lines = log.split(QStringLiteral("\r\n"));
    // An error adds two lines after the closing one: the error with its path and reason, then the
    // procedure's name, which the end-of-copy text follows without a break.
    QCOMPARE(lines[lines.size() - 3], number + closing);
    QVERIFY2(lines[lines.size() - 2].startsWith(QStringLiteral("Error ")), qPrintable(lines[lines.size() - 2]));
    QVERIFY(lines[lines.size() - 2].contains(dst + "C" + number + ".RET"));
    QVERIFY(lines[lines.size() - 2].contains(reason));
    QCOMPARE(lines.last(), QStringLiteral("in procedure CopiarRet of Módulo Mod_Main - 0") + finCopia);
    QCOMPARE(entries(m_src).size(), 2);
    // The missing destination folders were not created, and no half-made file was left in the
    // root.
    QCOMPARE(entries(m_root->path()), QStringList({"afile", "destino", "home", "origen"}));
}

void TestCopy::onlyTheICopyFails_data()
{
    QTest::addColumn<bool>("olderC");
    QTest::newRow("no older C") << false;
    QTest::newRow("older C kept") << true;
}

void TestCopy::onlyTheICopyFails()
{
    // The two files are handed back as a pair: when I cannot go in place,
    // the new C does not either, and an older C stays as it was.
    QFETCH(bool, olderC);
    const QString c = "C" + number + ".RET", i = "I" + number + ".RET";
    writeFile(m_src + c, "c");
    writeFile(m_src + i, "i");
    QVERIFY(QDir().mkpath(m_dst + i)); // a folder in the way of the I file
    if (olderC)
        writeFile(m_dst + c, "older c");

    const QString log = runRemoval(&Window::borrarIND, number, m_src, m_dst);
    const QStringList lines = log.split(QStringLiteral("\r\n"));
    QCOMPARE(lines[lines.size() - 3], number + closing);
    QVERIFY(lines[lines.size() - 2].startsWith(QStringLiteral("Error ")));
    QVERIFY(lines[lines.size() - 2].contains(m_dst + i));
    QCOMPARE(lines.last(), QStringLiteral("in procedure CopiarRetIND of Módulo Mod_Main - 0") + finCopia);
    // The C path is not logged as copied, since C was not put in place.
    QVERIFY(!log.contains(m_src + c));
    // The helper answers "<missing>" for a file that is not there, which tells that case from an
    // empty file.
    QCOMPARE(readFile(m_dst + c), olderC ? QByteArray("older c") : QByteArray("<missing>"));
    // The older C or nothing, and the folder that blocked I; no temporary file.
    QCOMPARE(entries(m_dst), olderC ? QStringList({c, i}) : QStringList({i}));
}

void TestCopy::unreadableSource()
{
    // Root reads any file whatever its bits; an operator does not.
    tqvtest::NoFileOverride asOperator;
    QVERIFY(asOperator.ok());
    const QString c = "C" + number + ".RET";
    writeFile(m_src + c, "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    // Only the owner's write permission is left, so the file is found but cannot be opened for
    // reading. That is the error path, not the missing-file message.
    QVERIFY(QFile::setPermissions(m_src + c, QFileDevice::WriteOwner));
    const QString log = runRemoval(&Window::borrar, number, m_src, m_dst);
    QVERIFY(log.endsWith(QStringLiteral("in procedure CopiarRet of Módulo Mod_Main - 0") + finCopia));
    // The closing quote right after the path shows that it comes from the error text, because a
    // successful copy logs its paths without quotes.
    QVERIFY(log.contains(m_src + c + QStringLiteral("»")));
    QCOMPARE(entries(m_dst), QStringList());
}

void TestCopy::separatorInNumber_data()
{
    QTest::addColumn<QString>("despacho");
    QTest::newRow("slash") << "12345/../123456Z";
    QTest::newRow("backslash") << "12345\\BC\\123456Z";
    QTest::newRow("NUL") << QStringLiteral("12345AB") + QChar(0) + QStringLiteral("D123456Z");
    QTest::newRow("U+001F") << QStringLiteral("12345AB") + QChar(0x1F) + QStringLiteral("D123456Z");
    QTest::newRow("tab") << QStringLiteral("12345AB\tD123456Z");
    QTest::newRow("colon") << "12345:BCD123456Z";
}

void TestCopy::separatorInNumber()
{
    QFETCH(QString, despacho);
    // Files that the joined paths would name if the number were used as is.
    QVERIFY(QDir().mkpath(m_src + "C12345"));
    // The system follows ".." only through a folder that exists, so without C12345 and I12345 the
    // slash row would fail for lack of a file and prove nothing about the number.
    QVERIFY(QDir().mkpath(m_src + "I12345"));
    writeFile(m_src + "C" + despacho + ".RET", "c");
    writeFile(m_src + "I" + despacho + ".RET", "i");
    platform::MemoryTextBox log;
    log.setText(number + closing);
    QVERIFY(!Mod_Main::CopiarRet(despacho, m_src, m_dst, log, nullptr));
    QVERIFY(log.text().startsWith(number + closing + QStringLiteral("\r\nError ")));
    // The text ends right after the procedure's line, because the end-of-copy text is added by the
    // window, which is not used here.
    QVERIFY(log.text().endsWith(QStringLiteral("\r\nin procedure CopiarRet of Módulo Mod_Main - 0")));
    QVERIFY2(log.text().contains(QStringLiteral("Error 52 (Nombre de archivo incorrecto: el número de despacho «") +
                                 despacho + QStringLiteral("» contiene ")),
             qPrintable(log.text()));
    QCOMPARE(entries(m_dst), QStringList());
    QCOMPARE(entries(m_root->path()), QStringList({"destino", "home", "origen"}));
}

void TestCopy::windowsNameCharacterInNumber_data()
{
    QTest::addColumn<QString>("despacho");
    QTest::addColumn<QString>("named"); // how the log names the character
    // Characters 6 to 9 and 16 are free in the number check; each of these
    // passes it and would make a name that Windows refuses, or that names
    // a stream of another file on NTFS.
    const QString forbidden = QStringLiteral("<>:\"|?*");
    for (const QChar c : forbidden) {
        // Five digits put the character in place 6, and BCD fills places 7 to 9; the next row
        // builder puts it in place 16, after 12345ABCD123456. Seven characters in two places give
        // fourteen rows.
        QTest::addRow("%c in character 6", c.toLatin1()) << QStringLiteral("12345") + c + QStringLiteral("BCD123456Z")
                                                         << QStringLiteral("«") + c + QStringLiteral("»");
        QTest::addRow("%c in character 16", c.toLatin1())
            << QStringLiteral("12345ABCD123456") + c << QStringLiteral("«") + c + QStringLiteral("»");
    }
    QTest::newRow("the stream of C00001") << "00001:ABC000001A"
                                          << "«:»";
}

void TestCopy::windowsNameCharacterInNumber()
{
    QFETCH(QString, despacho);
    QFETCH(QString, named);
    // On Linux such names are ordinary: the files are there to be copied,
    // and only the rule keeps them from the pickup folder.
    const QString c = "C" + despacho + ".RET", i = "I" + despacho + ".RET";
    writeFile(m_src + c, "c");
    writeFile(m_src + i, "i");
    // Both buttons run on the same two files, which works because a refused copy leaves the
    // sources and the destination as they were.
    for (QPushButton *Window::*button : {&Window::borrar, &Window::borrarIND}) {
        const QString log = runRemoval(button, despacho, m_src, m_dst);
        // The number passed the window's own check, so the refusal below comes from the copy step.
        QVERIFY2(log.contains(despacho + QStringLiteral(" validacion OK")), qPrintable(log));
        const QString procedimiento =
            button == &Window::borrar ? QStringLiteral("CopiarRet") : QStringLiteral("CopiarRetIND");
        // Takes the last three lines. A log with n line breaks has n + 1 lines, so they start at
        // index n - 2: with 24 breaks there are 25 lines, and the slice is 22, 23 and 24.
        QCOMPARE(log.split(QStringLiteral("\r\n")).mid(log.count(QStringLiteral("\r\n")) - 2),
                 QStringList({despacho + closing,
                              QStringLiteral("Error 52 (Nombre de archivo incorrecto: el número de despacho «") +
                                  despacho + QStringLiteral("» contiene ") + named +
                                  QStringLiteral(", que no puede formar parte de un nombre de archivo)"),
                              QStringLiteral("in procedure ") + procedimiento +
                                  QStringLiteral(" of Módulo Mod_Main - 0") + finCopia}));
        QCOMPARE(entries(m_dst), QStringList());
    }
    QCOMPARE(entries(m_src), QStringList({c, i}));
}

void TestCopy::unsavedFoldersAreUsed()
{
    const QString other = folder(QStringLiteral("otro")) + QLatin1Char('/');
    writeFile(other + "C" + number + ".RET", "c");
    writeFile(other + "I" + number + ".RET", "i");
    Window f;
    f.origen->setText(m_src);
    f.destino->setText(m_dst);
    // Saves m_src as the stored source folder; the box is then changed without saving. m_src holds
    // no files, so a copy that read the stored folder would report them missing.
    QTest::mouseClick(f.actualizar, Qt::LeftButton);
    f.origen->setText(other);
    f.despacho->setText(number);
    f.volver->setChecked(true);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QVERIFY(f.logText().endsWith(other + "I" + number + ".RET" + finCopia));
    QCOMPARE(entries(m_dst).size(), 2);
}

void TestCopy::boxesReadAfterTheRun()
{
    // What the operator changes while the deletion runs is what the copy uses.
    const QString other = folder(QStringLiteral("otro")) + QLatin1Char('/');
    writeFile(other + "C" + number + ".RET", "c");
    writeFile(other + "I" + number + ".RET", "i");
    Window f;
    f.despacho->setText(number);
    f.origen->setText(m_src);
    f.destino->setText(m_dst);
    // Runs while the removal processes events. At the click the source box still names the empty
    // m_src, so a window that took its folder at the start would find no files there. The number
    // box is the exception: it is locked for the run.
    QTimer::singleShot(0, &f.w, [&] {
        f.origen->setText(other);
        f.volver->setChecked(true);
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QVERIFY(f.logText().endsWith(number + closing + other + "C" + number + ".RET" + other + "I" + number + ".RET" +
                                 finCopia));
}

void TestCopy::failedRunSkipsTheBox()
{
    // Makes the scripted component fail on this table. The sources are in place and the box is
    // ticked, so only the failed run can keep the files back.
    m_script->failTable = QStringLiteral("ITEMS_SUBITEMS");
    m_script->failStep = 30;
    writeFile(m_src + "C" + number + ".RET", "c");
    writeFile(m_src + "I" + number + ".RET", "i");
    const QString log = runRemoval(&Window::borrar, number, m_src, m_dst);
    // The error text follows the closing line directly, where a good run would have the copied
    // paths.
    QVERIFY(log.endsWith(number + closing + QStringLiteral("Se produjo errores no se puede continuar.")));
    QCOMPARE(entries(m_dst), QStringList());
    QCOMPARE(m_boxes->shown.size(), 1);
    // cleanup fails a test that leaves boxes in the list, so the expected one is removed once
    // counted.
    m_boxes->shown.clear();
}

// Writes main() with an application object and runs the tests. The class is declared in this .cpp,
// so its moc output has to be included below for its slots to be found and the program to link.
QTEST_MAIN(TestCopy)
#include "tst_copy.moc"
