// The window: its controls, its commands as the operator runs them, the log
// following its end, and the guard against a second command during a run.
#include "platform/SettingsStore.h"
#include "removal/Mod_Main.h"
#include "removal/NumericTest.h"
#include "support/BoxWatcher.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/Files.h"
#include "support/MessageBoxRecorder.h"
#include "support/ScratchFolder.h"
#include "support/ScriptedComponent.h"
#include "support/WindowFixture.h"
#include "widgets/EventPump.h"
#include "widgets/TextBox.h"
#include "window/Frm_Tarquelvimostan.h"
#include "window/RutasRegistro.h"

#include <QtGui/QClipboard>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontDatabase>
#include <QtGui/QImageReader>
#include <QtGui/QInputMethodEvent>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tqvtest;

namespace
{

using tqvtest::crlf;
// The sample despacho is 12345ABCD123456Z, the first 16 of the 17 characters that
// numberBoxTakesSixteenCharacters() types. It is a reference to the shared constant, so the
// expected logs built from it and from the support helpers agree.
const QString &number = tqvtest::numeroDeEjemplo;
// Expected logs append this straight after the previous line with no separator, so any line break
// in front of it must be part of the text itself.
const QString failure = tqvtest::falloFinal;

// One code point as a string. QString::fromUcs4() would take a leading
// U+FEFF for a byte-order mark and drop it.
QString character(char32_t code) { return QStringView(QChar::fromUcs4(code)).toString(); }

// The deletion's lines when the scripted component affects 2 rows a
// statement, but the failed table's (or every) statement is reported.
QString deletionLines(const QString &despacho, const QString &failedTable = {}, bool allFail = false)
{
    // The callback answers for table number i: nullopt stands for a statement that was reported as
    // failed, 2 for the rows affected by one that worked. With failedTable "ITEMS_DOCUMENTOS" that
    // table alone gives nullopt; with allFail the name is not looked at.
    return tqvtest::lineasBorrado(despacho, [&](int i) {
        return allFail || tqvtest::tablas().at(i).tabla == failedTable ? std::nullopt : std::optional<qlonglong>(2);
    });
}

} // namespace

// Qt Test runs the private slots in their declared order and calls init() before each of them,
// once per data row. Most tests follow one pattern: script a component, install it with a guard,
// build a window, click a button and compare the log. The click returns after the whole run, so
// anything that must happen during a run is hooked in beforehand, by a timer, a recorder callback
// or the script's own callback.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void controls_data();
    void controls();
    void windowItself();
    void tabOrder();
    void numberBoxTakesSixteenCharacters();
    void numberBoxKeepsWholeCharacters_data();
    void numberBoxKeepsWholeCharacters();
    void enterStartsNothing();
    void commands_data();
    void commands();
    void logClearedAtStart();
    void logFollowsItsEndAfterCommand();
    void logFollowsItsEndAfterTyping();
    void noSecondRunDuringPump();
    void closeWaitsForRun_data();
    void closeWaitsForRun();
    void clicksWhileReportIsOpen();
    void realMessageBoxAppears();
    void closeDuringRealBoxWaitsForRun();
    void realMessageBoxShowsPlainText();
    void logAdapterReadsBackWhatWasWritten_data();
    void logAdapterReadsBackWhatWasWritten();
    void closeWhenIdle();
    void programIcon();
    void keysDuringLastStatementWaitForTheCopy();
    void everyPassingCharacterReadsBack_data();
    void everyPassingCharacterReadsBack();
    void numberFontCacheOnlyRegular_data();
    void numberFontCacheOnlyRegular();

private:
    // One folder serves the whole test object, so settings and the font cache written by one test
    // are still there for the next. It is removed when the object is destroyed.
    QTemporaryDir m_home;
};

// Runs before each row and not just once, because numberFontCacheOnlyRegular() points
// XDG_CACHE_HOME at a folder of its own that is deleted when that test returns, even if a check
// ends it early.
void TestWindow::init()
{
    QVERIFY(m_home.isValid());
    // setPath() affects only QSettings objects created afterwards, so this has to come before the
    // test body builds a window.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.path());
    // The number box's font-size cache goes to the test's own folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("cache"))));
}

// Each row names a control by its object name and gives its class, its initial text and its
// rectangle inside the window. The eleven rows match the eleven direct children that
// windowItself() counts, so a new control needs a row here and a new count there.
void TestWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("log") << "Txt_Log"
                         << "QPlainTextEdit"
                         << "" << QRect(19, 147, 452, 150);
    QTest::newRow("borrar") << "Cmd_Borrar"
                            << "QPushButton"
                            << "Borrar" << QRect(20, 304, 87, 25);
    // The pattern is the box's real text and not a placeholder hint: controls() reads it through
    // text(), and commands_data() shows that running a command on it fails the check.
    QTest::newRow("despacho") << "txt_despacho"
                              << "QLineEdit"
                              << "#####@@@@######@" << QRect(17, 13, 186, 20);
    QTest::newRow("salir") << "Cmd_Salir"
                           << "QPushButton"
                           << "Salir" << QRect(130, 306, 99, 22);
    QTest::newRow("volver") << "Chk_VolverAProcesar"
                            << "QCheckBox"
                            << "Volver a Procesar el Depacho, luego de haber sido borrado" << QRect(219, 16, 174, 33);
    QTest::newRow("origen") << "txt_Origen"
                            << "QLineEdit"
                            << "" << QRect(19, 63, 379, 22);
    QTest::newRow("destino") << "txt_Destino"
                             << "QLineEdit"
                             << "" << QRect(19, 101, 379, 22);
    QTest::newRow("actualizar") << "Cmd_Actualizar"
                                << "QPushButton"
                                << "Guardar Rutas al Registro" << QRect(411, 63, 63, 62);
    QTest::newRow("lbl origen") << "Lbl_Origen"
                                << "QLabel"
                                << "RET Origen" << QRect(21, 48, 56, 13);
    QTest::newRow("lbl destino") << "Lbl_Destino"
                                 << "QLabel"
                                 << "RET Destino" << QRect(21, 86, 61, 13);
    QTest::newRow("borrarIND") << "Cmd_BorrarIND"
                               << "QPushButton"
                               << "\"BorrarIND\"" << QRect(402, 306, 79, 19);
}

// The window is never shown here: the geometry is read as the constructor left it.
void TestWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, geometry);
    Frm_Tarquelvimostan w;
    QWidget *c = w.findChild<QWidget *>(name);
    // Must stay ahead of the next lines, which dereference the pointer; on a misspelt or missing
    // name it ends the row and prints that name.
    QVERIFY2(c, qPrintable(name));
    QVERIFY2(c->inherits(kind.toLatin1()), c->metaObject()->className());
    // Labels are sized to their captions and the re-process box grows to
    // hold its wrapped caption; every other control keeps its size exactly.
    const bool sizedToCaption = name.startsWith(QLatin1String("Lbl_")) || name == QLatin1String("Chk_VolverAProcesar");
    // The position is exact for each control, including those whose size may grow: they may extend
    // to the right and downwards but not move.
    QCOMPARE(c->pos(), geometry.topLeft());
    if (sizedToCaption) {
        QVERIFY(c->width() >= geometry.width() && c->height() >= geometry.height());
        // The upper limit is one and a half times the listed size in integer arithmetic. For
        // Lbl_Origen, 56 by 13, that allows up to 84 by 19; for the check box, 174 by 33, up to
        // 261 by 49.
        QVERIFY(c->width() <= geometry.width() * 3 / 2 && c->height() <= geometry.height() * 3 / 2);
    } else {
        QCOMPARE(c->size(), geometry.size());
    }
    // Taken before the resize below, since the labels' actual size is not known from the row.
    const QRect placed = c->geometry();
    // The rectangles are relative to the parent, so they mean window coordinates only while the
    // control is a direct child of the window.
    QCOMPARE(c->parentWidget(), &w);
    // Push buttons and check boxes both derive from QAbstractButton, so one branch reads the
    // caption of either. The other classes are unrelated to each other, which makes the order of
    // the branches irrelevant.
    if (auto *b = qobject_cast<QAbstractButton *>(c))
        QCOMPARE(b->text(), caption);
    else if (auto *e = qobject_cast<QLineEdit *>(c))
        QCOMPARE(e->text(), caption);
    else if (auto *l = qobject_cast<QLabel *>(c))
        QCOMPARE(l->text(), caption);
    else if (auto *p = qobject_cast<QPlainTextEdit *>(c))
        QCOMPARE(p->toPlainText(), caption);
    if (auto *b = qobject_cast<QPushButton *>(c)) {
        // A default or auto-default button could be pressed by the Enter key in a dialog.
        // enterStartsNothing() checks the same rule from the keyboard's side.
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
    // Resizing the window moves nothing.
    w.resize(800, 600);
    QCOMPARE(c->geometry(), placed);
}

void TestWindow::windowItself()
{
    Window f;
    QCOMPARE(f.w.windowTitle(), QStringLiteral("Remueve Despacho Duplicado"));
    QCOMPARE(f.w.size(), QSize(490, 331));
    // Direct children only, because the log has inner widgets of its own, such as its viewport and
    // scroll bars, which would otherwise be counted.
    QCOMPARE(f.w.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), 11);
    QCOMPARE(f.log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(f.log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!f.log->isReadOnly());
    QVERIFY(!f.w.findChild<QCheckBox *>(QStringLiteral("Chk_VolverAProcesar"))->isChecked());
    QVERIFY(f.despacho->font().bold());
    // 13.5 points, or a little less where a fallback family cannot hold the
    // number whole in the box's height at that size.
    QVERIFY2(f.despacho->font().pointSizeF() <= 13.5 && f.despacho->font().pointSizeF() >= 11,
             qPrintable(QString::number(f.despacho->font().pointSizeF())));
    // QFontInfo describes the font that was really matched on this machine, while QFont holds just
    // the request. Asking the request would not show whether the digits really have equal widths.
    QVERIFY(QFontInfo(f.despacho->font()).fixedPitch());
}

// Walks the focus with the Tab key from the log through the controls and back to the log. The two
// labels are not in the list because they take no focus.
void TestWindow::tabOrder()
{
    Window f;
    f.showActive();
    // Ten entries with the log at both ends, so nine Tab presses prove that the chain closes on
    // itself and does not merely reach the last button.
    const QStringList expected = {"Txt_Log",    "Cmd_Borrar",  "txt_despacho",   "Cmd_Salir",     "Chk_VolverAProcesar",
                                  "txt_Origen", "txt_Destino", "Cmd_Actualizar", "Cmd_BorrarIND", "Txt_Log"};
    f.log->setFocus();
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 1; i < expected.size(); ++i) {
        // The receiver is looked up again for each press, as the focus has moved since the last
        // one. A real key would also go to the widget that has the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
    QVERIFY(f.log->toPlainText().isEmpty()); // Tab left the log instead of typing into it
}

void TestWindow::numberBoxTakesSixteenCharacters()
{
    Window f;
    f.showActive();
    f.despacho->setFocus();
    // Puts the caret at the end without keeping a selection; otherwise the 9 could replace
    // selected text and the test would not show that a full box refuses it.
    f.despacho->end(false);
    QTest::keyClicks(f.despacho, QStringLiteral("9"));
    QCOMPARE(f.despacho->text(), QStringLiteral("#####@@@@######@")); // already full
    // With everything selected the first key replaces the old text, which frees all sixteen
    // places. Of the seventeen keys that follow, the final X finds the box full and is dropped.
    f.despacho->selectAll();
    QTest::keyClicks(f.despacho, QStringLiteral("12345ABCD123456ZX"));
    QCOMPARE(f.despacho->text(), number);
}

// The routes by which a letter can reach the box. KeyPress carries the whole letter in one event,
// KeyPerUnit splits it into its UTF-16 halves, InputMethod commits it as a composed string, and
// Paste takes it from the clipboard.
enum class Entrada { KeyPress, KeyPerUnit, InputMethod, Paste };

// The rows fix the limit at 16 code points, not 16 UTF-16 units, and demand that a letter outside
// the BMP goes in whole or not at all. The expected text is always well-formed, however the input
// arrived.
void TestWindow::numberBoxKeepsWholeCharacters_data()
{
    QTest::addColumn<QString>("before"); // the box's text, the caret at its end
    QTest::addColumn<Entrada>("how");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("after");

    // One code point but two UTF-16 units, 0xD835 followed by 0xDC00. The lone surrogates in the
    // rows below are exactly these two halves.
    const QString astral = QString::fromUcs4(U"\U0001D400", 1); // MATHEMATICAL BOLD CAPITAL A
    const QString fifteen = QStringLiteral("12345ABCD123456");
    const QString full = fifteen + QLatin1Char('Z');
    const QList<QPair<const char *, Entrada>> ways{
        {"typed", Entrada::KeyPress}, {"composed", Entrada::InputMethod}, {"pasted", Entrada::Paste}};
    for (const auto &[way, how] : ways) {
        // 15 + 1 gives 16 code points but 17 units, so a limit counted in units would wrongly
        // refuse or cut the letter here.
        QTest::addRow("%s into 15 characters", way) << fifteen << how << astral << fifteen + astral;
        QTest::addRow("%s into a full box", way) << full << how << astral << full;
        // 14 + 1 gives 15 code points in 16 units, which fits by either way of counting.
        QTest::addRow("%s into 14 characters", way) << fifteen.left(14) << how << astral << fifteen.left(14) + astral;
        // The text before holds 5 + 4 + 6 = 15 code points in 19 units. Adding the letter makes 16
        // code points in 21 units and must still be accepted.
        QTest::addRow("%s last, astral letters before", way)
            << QStringLiteral("12345") + astral.repeated(4) + QStringLiteral("123456") << how << astral
            << QStringLiteral("12345") + astral.repeated(4) + QStringLiteral("123456") + astral;
        // Half a letter is refused although there is room for one more character, so the text
        // stays as it was.
        QTest::addRow("%s lone high surrogate", way) << fifteen << how << QString(QChar(0xD835)) << fifteen;
        QTest::addRow("%s lone low surrogate", way) << fifteen << how << QString(QChar(0xDC00)) << fifteen;
    }
    // Each half arrives in an event of its own and is dropped as a lone surrogate; the box does
    // not join the two, and the fifteen characters stay.
    QTest::newRow("typed one UTF-16 unit at a time") << fifteen << Entrada::KeyPerUnit << astral << fifteen;
    // The letter takes the 16th place, and X and Y are cut off.
    QTest::newRow("pasted beyond the limit, astral letter 16th")
        << fifteen << Entrada::Paste << astral + QStringLiteral("XY") << fifteen + astral;
    // Here Z takes the 16th place and the whole letter is dropped, rather than leaving its first
    // half behind.
    QTest::newRow("pasted beyond the limit, astral letter 17th")
        << fifteen << Entrada::Paste << QStringLiteral("Z") + astral << full;
    // 5 digits and 12 letters are 17 code points; the paste is cut to 5 + 11 = 16, which is 27
    // UTF-16 units.
    QTest::newRow("pasted whole number into an empty box")
        << QString() << Entrada::Paste << QStringLiteral("12345") + astral.repeated(12)
        << QStringLiteral("12345") + astral.repeated(11);
}

void TestWindow::numberBoxKeepsWholeCharacters()
{
    QFETCH(QString, before);
    QFETCH(Entrada, how);
    QFETCH(QString, input);
    QFETCH(QString, after);

    Window f;
    f.showActive();
    f.despacho->setText(before);
    f.despacho->setFocus();
    f.despacho->end(false);
    switch (how) {
    case Entrada::KeyPress:
        // One key press whose text is the whole letter, as the keyboard
        // sends a letter outside the BMP.
        QTest::sendKeyEvent(QTest::Click, f.despacho, Qt::Key_unknown, input, Qt::NoModifier);
        break;
    case Entrada::KeyPerUnit:
        // Half a letter per key press, as a key-by-key sender may deliver it.
        for (const QChar unit : std::as_const(input))
            QTest::sendKeyEvent(QTest::Click, f.despacho, Qt::Key_unknown, QString(unit), Qt::NoModifier);
        break;
    case Entrada::InputMethod: {
        // A commit string is how an input method delivers finished text. It reaches the box as its
        // own kind of event, past the key press handling.
        QInputMethodEvent commit;
        commit.setCommitString(input);
        QApplication::sendEvent(f.despacho, &commit);
        break;
    }
    case Entrada::Paste:
        QGuiApplication::clipboard()->setText(input);
        // Confirms that the clipboard gives the input back unchanged, lone surrogates included.
        // Without this a failing paste row could not be told from a clipboard that altered the
        // text.
        QCOMPARE(QGuiApplication::clipboard()->text(), input);
        QTest::keySequence(f.despacho, QKeySequence::Paste);
        break;
    }
    QCOMPARE(f.despacho->text(), after);
    QVERIFY(QStringView(f.despacho->text()).isValidUtf16());
    // toUcs4() yields one element per code point, so this counts a letter outside the BMP once,
    // whereas size() of the string would count it twice.
    QVERIFY(f.despacho->text().toUcs4().size() <= 16);
}

// The box holds a number that would pass the check and the scripted component is ready, so a
// command started by either key would show up in script.created and in the log. Escape must not
// close the window either.
void TestWindow::enterStartsNothing()
{
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    f.despacho->setFocus();
    QTest::keyClick(f.despacho, Qt::Key_Return);
    QTest::keyClick(f.despacho, Qt::Key_Escape);
    // Lets queued events run first, so that a command started with a delay would be noticed too.
    QCoreApplication::processEvents();
    QCOMPARE(script.created, 0);
    QVERIFY(f.log->toPlainText().isEmpty());
    QVERIFY(f.w.isVisible());
}

// Both removal buttons must give the same log, so each row is added once for either. The boxes
// column is the number of reports shown to the operator, which differs from the log's single
// closing failure text.
void TestWindow::commands_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("despacho");
    QTest::addColumn<QString>("failTable");
    QTest::addColumn<bool>("failCreate");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("boxes");

    const QString ok = crlf + number + QStringLiteral(" validacion OK");
    const QString end = crlf + number + QStringLiteral(" Fin del Proceso");
    for (const char *button : {"Cmd_Borrar", "Cmd_BorrarIND"}) {
        const QString b = QString::fromLatin1(button);
        // A passing run logs the check, the deletion lines and the end line, and shows no box.
        QTest::addRow("%s passes", button) << b << number << "" << false << ok + deletionLines(number) + end << 0;
        // A number that fails the check ends the run there: one line, the failure text, no end
        // line and no report box.
        QTest::addRow("%s placeholder", button)
            << b << "#####@@@@######@"
            << "" << false << crlf + "#####@@@@######@ validacion Falló" + failure << 0;
        QTest::addRow("%s empty", button) << b << ""
                                          << "" << false << crlf + " validacion Falló" + failure << 0;
        // One failed statement does not stop the run. The other tables' lines and the end line are
        // still written, the failure text follows once, and one box is shown.
        QTest::addRow("%s one statement fails", button)
            << b << number << "ITEMS_DOCUMENTOS" << false
            << ok + deletionLines(number, "ITEMS_DOCUMENTOS") + end + failure << 1;
        // With no component there are no deletion lines, yet the end line is still written between
        // the check's line and the failure text.
        QTest::addRow("%s no component", button) << b << number << "" << true << ok + end + failure << 1;
        // Each of the 19 statements fails and is reported in a box of its own, while the failure
        // text still appears only once at the end of the log.
        QTest::addRow("%s every statement fails", button)
            << b << number << "*" << false << ok + deletionLines(number, {}, true) + end + failure << 19;
        // The log gives back the number's own line breaks, as written.
        for (const auto &[name, broken] :
             {std::pair{"lone CR", QStringLiteral("12345A\rCD123456Z")},
              std::pair{"lone LF", QStringLiteral("12345A\nCD123456Z")},
              std::pair{"CR LF", QStringLiteral("12345A\r\nD123456Z")},
              std::pair{"lone surrogate", QStringLiteral("12345A") + QChar(0xD83D) + QStringLiteral("CD123456Z")}})
            QTest::addRow("%s %s", button, name)
                << b << broken << "" << false << crlf + broken + " validacion Falló" + failure << 0;
        // A noncharacter fails the check: the log's widget gives back a line
        // break in place of U+FDD0 or U+FDD1, which only the failed line
        // shows now.
        for (const char32_t code : {0xFDD0u, 0xFDD1u, 0xFDEFu, 0xFFFFu, 0x10FFFEu}) {
            // The character under test replaces one letter of a 16-character number, so the length
            // stays right and the outcome depends on that character alone.
            const QString with = QStringLiteral("12345A") + character(code) + QStringLiteral("CD123456Z");
            const QString shown = code == 0xFDD0 || code == 0xFDD1 ? QStringLiteral("12345A\r\nCD123456Z") : with;
            QTest::addRow("%s U+%04X", button, uint(code))
                << b << with << "" << false << crlf + shown + " validacion Falló" + failure << 0;
        }
        // Invisible and separator characters pass and come back from the log
        // as they were typed, in every line that shows the number.
        for (const char32_t code : {0x2028u, 0x2029u, 0x200Bu, 0xFEFFu}) {
            const QString with = QStringLiteral("12345A") + character(code) + QStringLiteral("CD123456Z");
            QTest::addRow("%s U+%04X", button, uint(code))
                << b << with << "" << false
                << crlf + with + QStringLiteral(" validacion OK") + deletionLines(with) + crlf + with +
                       QStringLiteral(" Fin del Proceso")
                << 0;
        }
    }
}

// Runs one row through a real mouse click. Locals are destroyed in reverse order, so the window
// goes first and the recorder, the guard and the script outlive it.
void TestWindow::commands()
{
    QFETCH(QString, button);
    QFETCH(QString, despacho);
    QFETCH(QString, failTable);
    QFETCH(bool, failCreate);
    QFETCH(QString, expected);
    QFETCH(int, boxes);

    Script script;
    script.failTable = failTable;
    // The step at which the scripted failure happens. It is the number that ends the report text,
    // as in "Mod_Main - 30" in realMessageBoxShowsPlainText().
    script.failStep = 30;
    script.failCreate = failCreate;
    ScriptedComponentGuard guard(script);
    // Takes the place of the real message box, so no modal window opens and the click below can
    // return without anyone pressing OK.
    MessageBoxRecorder recorder;
    Window f;
    f.showActive();
    f.despacho->setText(despacho);

    QTest::mouseClick(f.w.findChild<QPushButton *>(button), Qt::LeftButton);

    QCOMPARE(f.logText(), expected);
    QCOMPARE(recorder.shown.size(), boxes);
    // A run must leave the operator's number as it was typed, even when the log shows it
    // differently, as with U+FDD0.
    QCOMPARE(f.despacho->text(), despacho);
    // No component instance may survive the run, whether it ended well, failed or never got its
    // component.
    QCOMPARE(script.live(), 0);
    // The component is loaded exactly once when the number passes the check and creation works,
    // even if each statement then fails. The row's expected log is used to tell whether the check
    // passes.
    QCOMPARE(script.loads, failCreate || !expected.contains(QStringLiteral(" validacion OK")) ? 0 : 1);
}

// The typed notes must be gone although the number fails the check, so the log is cleared at the
// start of a command and not just when a deletion begins.
void TestWindow::logClearedAtStart()
{
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(QStringLiteral("bad"));
    f.log->setFocus();
    QTest::keyClicks(f.log, QStringLiteral("notes of the operator"));
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QCOMPARE(f.logText(), crlf + QStringLiteral("bad validacion Falló") + failure);
}

void TestWindow::logFollowsItsEndAfterCommand()
{
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    // Moves the focus away from the log first, so that finding it there afterwards is the
    // command's doing.
    f.borrar->setFocus();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(QApplication::focusWidget(), f.log);
    // characterCount() includes the closing paragraph separator, so the last position a caret can
    // take is one less.
    QCOMPARE(f.log->textCursor().position(), f.log->document()->characterCount() - 1);
    // Without this the next comparison could pass as 0 == 0 on a log too short to scroll.
    QVERIFY(f.log->verticalScrollBar()->maximum() > 0);
    // Polls instead of comparing once, because the scroll position may settle only after further
    // events.
    QTRY_COMPARE(f.log->verticalScrollBar()->value(), f.log->verticalScrollBar()->maximum());
}

// A change to the log's text, by program or by key, brings the focus to the log and the caret to
// its end. The number box has the focus at first, so the move can be seen.
void TestWindow::logFollowsItsEndAfterTyping()
{
    Window f;
    f.showActive();
    f.despacho->setFocus();
    f.log->setPlainText(QStringLiteral("first line\nsecond line"));
    QTRY_COMPARE(QApplication::focusWidget(), f.log);
    QTextCursor c = f.log->textCursor();
    // Position 3 lies between "fir" and "st", so the x has to land inside the first word. That
    // shows that the key is applied at the operator's caret and the jump to the end comes only
    // afterwards.
    c.setPosition(3);
    f.log->setTextCursor(c);
    QTest::keyClick(f.log, Qt::Key_X);
    QCOMPARE(f.log->toPlainText(), QStringLiteral("firxst line\nsecond line"));
    // The text is now 11 + 1 + 11 = 23 characters long, so the caret must go from position 4 to
    // 23.
    QTRY_COMPARE(f.log->textCursor().position(), f.log->document()->characterCount() - 1);
    QCOMPARE(QApplication::focusWidget(), f.log);
}

// The run handles events while it works, so the operator's clicks can arrive in the middle of it.
// They must neither start a second run nor be kept and carried out later.
void TestWindow::noSecondRunDuringPump()
{
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    // Starts as true so that the test fails if the timer never fires during the run.
    bool enabledDuringRun = true;
    // A zero timeout fires as soon as events are handled, which first happens inside the run
    // started by the click below.
    QTimer::singleShot(0, &f.w, [&] {
        enabledDuringRun = f.borrar->isEnabled() || f.borrarIND->isEnabled();
        QTest::mouseClick(f.borrar, Qt::LeftButton);
        QTest::mouseClick(f.borrarIND, Qt::LeftButton);
        // click() calls the button directly, without a mouse event, so both ways of pressing it
        // are tried.
        f.borrar->click();
        f.borrarIND->click();
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QVERIFY(!enabledDuringRun);
    QCOMPARE(script.created, 1);
    // The 19 statements of one run; a second run would add its own to the same list.
    QCOMPARE(script.executed.size(), 19);
    QCOMPARE(f.logText(), tqvtest::logBorrado(number, 2));
    // The buttons must come back once the run is over, or no further command could be given.
    QVERIFY(f.borrar->isEnabled());
    QVERIFY(f.borrarIND->isEnabled());
}

// Leaving by the button and by the window's frame must be put off in the same way.
void TestWindow::closeWaitsForRun_data()
{
    QTest::addColumn<bool>("bySalir");
    QTest::newRow("Cmd_Salir") << true;
    QTest::newRow("frame close") << false;
}

void TestWindow::closeWaitsForRun()
{
    QFETCH(bool, bySalir);
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    // Starts as false, so a timer that never fires fails the test instead of passing unnoticed.
    bool visibleAfterClose = false;
    int statementsAtClose = -1;
    QTimer::singleShot(0, &f.w, [&] {
        if (bySalir)
            QTest::mouseClick(f.salir, Qt::LeftButton);
        else
            f.w.close();
        // Read right after the request, while the run is still on the stack: the window must still
        // be there at this moment.
        visibleAfterClose = f.w.isVisible();
        statementsAtClose = int(script.executed.size());
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QVERIFY(visibleAfterClose);
    // Proves that the request really came during the run; the count at the end shows that the
    // remaining statements were carried out regardless.
    QVERIFY(statementsAtClose < 19);
    QCOMPARE(script.executed.size(), 19);
    QCOMPARE(script.live(), 0);
    // The window closes by itself after the run. The request is remembered, and the operator need
    // not repeat it.
    QVERIFY(!f.w.isVisible());
    QVERIFY(f.logText().endsWith(number + QStringLiteral(" Fin del Proceso")));
}

// While a report is open the run counts as still going on, so clicks on either button are ignored
// and a close is postponed until the end line and the failure text are written.
void TestWindow::clicksWhileReportIsOpen()
{
    Script script;
    script.failTable = QStringLiteral("CARATULA_BULTOS");
    script.failStep = 30;
    ScriptedComponentGuard guard(script);
    Window f;
    bool runningDuringBox = false;
    // Called at the moment when a box would be shown, so its body runs in the middle of the
    // command. The recorder is declared after the window because the callback uses it.
    MessageBoxRecorder recorder([&](const msgbox::Shown &) {
        runningDuringBox = f.w.removalRunning();
        f.borrar->click();
        f.borrarIND->click();
        f.w.close();
    });
    f.showActive();
    f.despacho->setText(number);
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QVERIFY(runningDuringBox);
    QCOMPARE(recorder.shown.size(), 1);
    QCOMPARE(script.created, 1);
    QCOMPARE(script.live(), 0);
    QVERIFY(!f.w.isVisible());
    QVERIFY(f.logText().endsWith(QStringLiteral(" Fin del Proceso") + failure));
}

// No recorder is installed, so the click below opens a real QMessageBox and stays in its modal
// loop. The timer goes on firing inside that loop, reads the box and presses OK, which lets the
// click return.
void TestWindow::realMessageBoxAppears()
{
    Script script;
    script.failCreate = true;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton *> buttons;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &f.w, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Everything is copied out before OK is pressed, because the box may no longer exist
            // when the comparisons run. Of the buttons only the count is used later.
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            buttons = box->buttons();
            QVERIFY(box->button(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();

    QCOMPARE(title, QStringLiteral("Tarquelvimostan - v.1.1.0"));
    QCOMPARE(icon, QMessageBox::Warning);
    // A single button, so there is one way to answer the report.
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(text,
             QStringLiteral(
                 "Error 429 (el componente no está registrado)\r\nin procedure BorrarDespacho of Módulo Mod_Main - 0"));
    QVERIFY(f.logText().endsWith(failure));
}

// A close of the window (a close event on its window, as the frame's close
// button sends it) while the real report box is open: the box and the run
// go on to their ends, then the window closes.
void TestWindow::closeDuringRealBoxWaitsForRun()
{
    Script script;
    script.failTable = QStringLiteral("CARATULA_BULTOS");
    script.failStep = 30;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    int boxes = 0;
    bool visibleAfterClose = false;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        ++boxes;
        QCloseEvent close;
        // Sent to the window's QWindow, as the windowing system would do it, instead of calling
        // QWidget::close() as closeWaitsForRun() does. The request thus arrives from below while
        // the modal box is open.
        QCoreApplication::sendEvent(f.w.windowHandle(), &close);
        visibleAfterClose = f.w.isVisible();
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();

    QCOMPARE(boxes, 1);
    QVERIFY(visibleAfterClose);
    // 19 statements less the one scripted to fail, which does not enter the list of executed ones.
    // The run therefore went on after the box was answered.
    QCOMPARE(script.executed.size(), 18);
    QVERIFY(f.logText().endsWith(QStringLiteral(" Fin del Proceso") + failure));
    QVERIFY(!f.w.isVisible());
}

void TestWindow::realMessageBoxShowsPlainText()
{
    // A driver's text with something tag-like in it is shown as it came.
    Script script;
    script.failTable = QStringLiteral("CARATULA_BULTOS");
    script.failStep = 30;
    script.failText = QStringLiteral("<b>x</b> &amp; <table><tr><td>y");
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.despacho->setText(number);
    int seen = 0;
    QString boxText, labelText;
    // Both start as AutoText, the format that would render the tags, so a value that was never
    // read cannot pass as PlainText.
    Qt::TextFormat boxFormat = Qt::AutoText, labelFormat = Qt::AutoText;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &f.w, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        ++seen;
        boxText = box->text();
        boxFormat = box->textFormat();
        // The object name that QMessageBox gives to the label showing its text. Reading the label
        // checks what is displayed and not just the property set on the box; if it is not found,
        // labelText stays empty and the test fails.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            labelText = label->text();
            labelFormat = label->textFormat();
        }
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();

    const QString expected = QStringLiteral("Error 3113 (<b>x</b> &amp; <table><tr><td>y)\r\nin procedure EjecutarSql "
                                            "of Módulo Mod_Main - 30");
    QCOMPARE(seen, 1);
    QCOMPARE(boxFormat, Qt::PlainText);
    QCOMPARE(labelFormat, Qt::PlainText);
    QCOMPARE(labelText, expected);
    QCOMPARE(boxText, expected);
    QVERIFY(f.logText().endsWith(failure));
}

// The widget stores paragraphs and cannot tell CR, LF and CR LF apart, so the adapter has to give
// back the exact breaks itself. Each row is a series of full texts, as a log grows by being
// rewritten.
void TestWindow::logAdapterReadsBackWhatWasWritten_data()
{
    QTest::addColumn<QStringList>("writes"); // each written whole, then read back
    QTest::newRow("CR LF") << QStringList{QStringLiteral("\r\nfirst\r\nsecond")};
    QTest::newRow("lone CR") << QStringList{QStringLiteral("\r\n12345A\rCD123456Z validacion Falló")};
    QTest::newRow("lone LF") << QStringList{QStringLiteral("\r\n12345A\nCD123456Z validacion Falló")};
    // The second text turns the first one's closing CR into half of a CR LF pair, so a break that
    // is already written changes its meaning when text is added after it.
    QTest::newRow("CR at the end, LF next") << QStringList{QStringLiteral("a\r"), QStringLiteral("a\r\nb")};
    QTest::newRow("all three, appended") << QStringList{QStringLiteral("a\r"), QStringLiteral("a\rb\n"),
                                                        QStringLiteral("a\rb\nc\r\n")};
    QTest::newRow("separators and NUL") << QStringList{QStringLiteral("a") + QChar::ParagraphSeparator +
                                                       QChar::LineSeparator + QChar(0) + QChar(0x00A0) +
                                                       QStringLiteral("z")};
    // The new text is shorter and does not begin with the old one, so nothing of the old text may
    // be left behind.
    QTest::newRow("shorter text replaces") << QStringList{QStringLiteral("long\rlog"), QStringLiteral("\n")};
}

void TestWindow::logAdapterReadsBackWhatWasWritten()
{
    QFETCH(QStringList, writes);
    QPlainTextEdit widget;
    platform::WidgetTextBox log(&widget);
    for (const QString &text : std::as_const(writes)) {
        log.setText(text);
        QCOMPARE(log.text(), text);
    }
    // Once the operator has typed into the box, its text is what it shows,
    // with CR LF line breaks.
    log.setText(QStringLiteral("a\rb"));
    widget.moveCursor(QTextCursor::End);
    QTest::keyClicks(&widget, QStringLiteral("c"));
    // Shows that the written text is no longer used after typing: the lone CR written before now
    // comes back as CR LF, with the typed c included.
    QCOMPARE(log.text(), QStringLiteral("a\r\nbc"));
}

// Leaving at rest closes the window at once and does not save the route typed just before. Routes
// are not stored merely by closing.
void TestWindow::closeWhenIdle()
{
    Window f;
    f.showActive();
    f.w.findChild<QLineEdit *>(QStringLiteral("txt_Origen"))->setText(QStringLiteral("/never/saved/"));
    QTest::mouseClick(f.salir, Qt::LeftButton);
    QVERIFY(!f.w.isVisible());
    // The default comes back only if the key does not exist. Settings are shared through m_home,
    // so a test placed before this one that saves the source route would break it.
    QCOMPARE(platform::getSetting(rutas::aplicacion, rutas::seccion, rutas::claveOrigen, QStringLiteral("<none>")),
             QStringLiteral("<none>"));
}

// The rows cover all seventeen planes, U+0000 to U+10FFFF, both ends included. The last column
// counts the code points that the check must refuse, so a change in what it accepts shows up even
// if the log stays exact.
void TestWindow::everyPassingCharacterReadsBack_data()
{
    QTest::addColumn<uint>("first");
    QTest::addColumn<uint>("last");
    QTest::addColumn<int>("failing"); // code points of the range that fail the check
    // The BMP: 2048 surrogates, 65 control characters, 32 noncharacters in
    // U+FDD0 to U+FDEF and U+FFFE, U+FFFF.
    QTest::newRow("BMP") << 0x0000u << 0xFFFFu << 2048 + 65 + 32 + 2;
    // Plane 1 runs from 0x10000 to 0x1FFFF; in each of these planes the last two code points are
    // noncharacters, hence the 2.
    for (uint plane = 1; plane <= 0x10; ++plane)
        QTest::addRow("plane %u", plane) << plane * 0x10000 << plane * 0x10000 + 0xFFFF << 2;
    // Those that a text widget is likeliest to take for something else.
    for (const uint code : {0x2028u, 0x2029u, 0x200Bu, 0xFEFFu, 0x00A0u, 0xFFFCu, 0xFFFDu, 0x200Eu, 0x202Eu})
        QTest::addRow("U+%04X", code) << code << code << 0;
}

// Every character that passes the number check, standing free in a number,
// is read back exactly from the log that the window's adapter writes: the
// check's line as the operator would see it and as every later read gets it.
void TestWindow::everyPassingCharacterReadsBack()
{
    QFETCH(uint, first);
    QFETCH(uint, last);
    QFETCH(int, failing);
    // Fixed values instead of the machine's own, so that the outcome does not depend on where the
    // test runs.
    const platform::RegionalSettings regional{QStringLiteral("."), QStringLiteral(","), QStringLiteral("$")};
    Window f;
    f.showActive();
    platform::WidgetTextBox log(f.log);
    int failed = 0;
    // A few thousand lines a write, so that a difference is found close to
    // where it is.
    for (uint from = first; from <= last; from += 0x1000) {
        // Caps the block at the range's end. A whole plane is done in 16 blocks of 4096 code
        // points, and a single-character row in one block of one.
        const uint to = qMin(last, from + 0xFFF);
        QString lines;
        QList<uint> codes;
        for (uint code = from; code <= to; ++code) {
            // Five digits, the character under test and ten more make 16 characters, so the length
            // cannot be the reason for a refusal.
            const QString number = QStringLiteral("12345") + character(code) + QStringLiteral("BCD123456Z");
            // A fresh box for each number, so that its text is this number's line alone and can be
            // joined to the block.
            platform::MemoryTextBox check;
            if (!Mod_Main::ValidarDespacho(number, check, regional, nullptr)) {
                ++failed;
                continue;
            }
            lines += check.text();
            // Holds the code points in the order of their lines. Refused ones are left out, so
            // that line n of the block belongs to entry n.
            codes << code;
        }
        log.setText(lines);
        // The document is inspected directly below, not just through the adapter, so the text must
        // have reached the widget by now.
        log.flush();
        QCoreApplication::processEvents();
        const QString back = log.text();
        // The widget itself holds the lines, one paragraph each.
        QString held = f.log->document()->toRawText();
        // toRawText() separates paragraphs with U+2029, while toWidget() uses a line feed; this
        // brings both to the same form.
        held.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        // Two separate checks: what the adapter reads back, and what the widget itself holds and
        // the operator sees. The second catches a loss that the adapter's own copy of the text
        // would hide.
        if (back != lines || held != platform::WidgetTextBox::toWidget(lines)) {
            const QString &wrong = back != lines ? back : held;
            const QString &right = back != lines ? lines : platform::WidgetTextBox::toWidget(lines);
            // Finds the first difference. Each line contains " validacion OK" once, so the number
            // of these before that point is the index of the line: after three of them the culprit
            // is codes[3].
            qsizetype at = 0;
            while (at < wrong.size() && at < right.size() && wrong[at] == right[at])
                ++at;
            QFAIL(qPrintable(
                QStringLiteral("%1 near U+%2: the log does not give back what was written")
                    .arg(back != lines ? QStringLiteral("read") : QStringLiteral("widget"))
                    .arg(QString::number(codes.value(int(right.left(at).count(QStringLiteral(" validacion OK")))), 16)
                             .toUpper()
                             .rightJustified(4, QLatin1Char('0')))));
        }
    }
    QCOMPARE(failed, failing);
}

// Keys typed while the last statements run are handled once the command has
// ended: the flush before the copy paints only, so they follow "Fin de la
// copia" instead of landing between the run's last line and the copied
// paths.
void TestWindow::keysDuringLastStatementWaitForTheCopy()
{
    // The interval is shared by the whole program, so it is kept here and put back after the run
    // for the tests that follow.
    const std::chrono::nanoseconds interval = platform::pumpInterval();
    platform::setPumpInterval(std::chrono::hours(1)); // the pumps after the first one skip
    const auto folders = scratchFolder(QStringLiteral("tqv-window-keys"));
    const QString source = folders->filePath(QStringLiteral("origen/"));
    const QString destination = folders->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(source) && QDir().mkpath(destination));
    for (const char *kind : {"C", "I"})
        QVERIFY(tqvtest::writeAll(source + QLatin1String(kind) + number + QStringLiteral(".RET"), kind));
    Script script;
    Window f;
    script.onExecute = [&](const QString &) {
        // The list already includes the current statement when this is called, so the 18th posts x
        // and the 19th, the last, posts y.
        if (script.executed.size() < 18)
            return;
        const QChar letter = script.executed.size() == 18 ? QLatin1Char('x') : QLatin1Char('y');
        const auto key = Qt::Key(letter.toUpper().unicode());
        // postEvent() only queues the event and takes ownership of it, which is why it is
        // allocated with new. The key is typed when events are next handled.
        QCoreApplication::postEvent(f.log, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, letter));
        QCoreApplication::postEvent(f.log, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, letter));
    };
    ScriptedComponentGuard guard(script);
    f.showActive();
    f.fill(number, source, destination);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    // Handles the keys still waiting in the queue. They must not have been typed before the
    // command ended.
    QCoreApplication::processEvents();
    platform::setPumpInterval(interval);

    const Mod_Main::RutasRet r = Mod_Main::ArmarRutas(number, source, destination, false);
    // The whole order in one comparison: the deletion's log, both source paths, the end of the
    // copy, and only then the typed x and y.
    QCOMPARE(f.logText(), tqvtest::logBorrado(number, 2) + r.origenC + r.origenI + QStringLiteral("Fin de la copia") +
                              QStringLiteral("xy"));
    QVERIFY(QFile::exists(r.destinoC) && QFile::exists(r.destinoI));
}

// The window carries the program's icon in every size that the package
// installs into the icon theme, each the theme's own file, and each file is
// the scalable icon drawn at its size.
void TestWindow::programIcon()
{
    // The test needs TQV_SOURCE_DIR to name the source tree. If it is unset the folder is not
    // found, the list stays empty and the size check below fails.
    const QDir icons(qEnvironmentVariable("TQV_SOURCE_DIR") + QStringLiteral("/packaging/icons"));
    QList<QSize> installed;
    for (const QString &dir : icons.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString file = icons.filePath(dir + QStringLiteral("/apps/tarquelvimostan.png"));
        QVERIFY2(QFile::exists(file), qPrintable(file));
        const QImage image(file);
        // The theme's folders are named after the size, such as 64x64, so a picture put into the
        // wrong folder is caught here.
        QCOMPARE(QStringLiteral("%1x%2").arg(image.width()).arg(image.height()), dir);
        installed << image.size();
    }
    QVERIFY(installed.size() >= 6);
    const auto bySide = [](const QSize &a, const QSize &b) { return a.width() < b.width(); };
    std::sort(installed.begin(), installed.end(), bySide);
    QCOMPARE(installed.first(), QSize(16, 16));
    QCOMPARE(installed.last(), QSize(256, 256));

    Window f;
    const QIcon icon = f.w.windowIcon();
    QList<QSize> carried = icon.availableSizes();
    std::sort(carried.begin(), carried.end(), bySide);
    // Both lists are sorted by width first, because neither order is promised. A size that is
    // missing on one side or extra on the other fails.
    QCOMPARE(carried, installed);
    const QString svg = qEnvironmentVariable("TQV_SOURCE_DIR") + QStringLiteral("/packaging/tarquelvimostan.svg");
    for (const QSize &size : std::as_const(installed)) {
        const QString name = QStringLiteral("%1x%2/apps/tarquelvimostan.png").arg(size.width()).arg(size.height());
        const QImage file = QImage(icons.filePath(name)).convertToFormat(QImage::Format_ARGB32);
        // Both images are brought to the same pixel format, since a difference in format alone
        // would make them unequal.
        QCOMPARE(icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32), file);
        QImageReader reader(svg);
        // Must be set before read(), so that the drawing is rendered at this size instead of being
        // scaled afterwards.
        reader.setScaledSize(size);
        const QImage drawn = reader.read().convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!drawn.isNull(), qPrintable(reader.errorString()));
        int worst = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb a = drawn.pixel(x, y), b = file.pixel(x, y);
                // Keeps the largest difference found in any channel, alpha included, over the
                // whole picture. Up to 8 of 255 steps is accepted, as two renderings of the same
                // drawing may round differently.
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        QVERIFY2(worst <= 8, qPrintable(name + QStringLiteral(": differs from the SVG by ") + QString::number(worst)));
    }
    // On a screen of two device pixels to a point, a 32-point icon is the
    // 64-pixel picture, neither a smaller one scaled up nor twice too large.
    QImage sharp = icon.pixmap(QSize(32, 32), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
    sharp.setDevicePixelRatio(1.0);
    QCOMPARE(sharp, QImage(icons.filePath(QStringLiteral("64x64/apps/tarquelvimostan.png")))
                        .convertToFormat(QImage::Format_ARGB32));
}

// What stands at the cache's name when the window is built. The links matter because a plain open
// or stat would follow them to their target.
enum class Cache { RegularFile, Fifo, LinkToFifo, LinkToFile, Folder };

void TestWindow::numberFontCacheOnlyRegular_data()
{
    QTest::addColumn<Cache>("kind");
    QTest::newRow("regular file") << Cache::RegularFile;
    QTest::newRow("FIFO") << Cache::Fifo;
    QTest::newRow("link to a FIFO") << Cache::LinkToFifo;
    QTest::newRow("link to a regular file") << Cache::LinkToFile;
    QTest::newRow("folder") << Cache::Folder;
}

// The number box's font-size cache is read only as a regular file: anything
// else at its name is neither waited on, nor read, nor replaced, and the
// window gets the same font as with no cache at all.
void TestWindow::numberFontCacheOnlyRegular()
{
    QFETCH(Cache, kind);
    // The reference font, taken while the cache still lies in the test's common folder. The
    // temporary window is gone at the end of this statement and the font is a copy.
    const QFont fitted = Window().despacho->font(); // no cache yet: sizes tried, cache written

    QTemporaryDir cacheHome;
    QVERIFY(cacheHome.isValid());
    // Must come before the second window is built below, which looks for its cache under this
    // folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    // The FIFO, the links and the regular file can be created only in a folder that exists.
    QVERIFY(QDir(cacheHome.path()).mkpath(QStringLiteral("tarquelvimostan")));
    const QString cache = cacheHome.filePath(QStringLiteral("tarquelvimostan/number-font"));
    const QByteArray path = QFile::encodeName(cache);
    const QByteArray fifo = QFile::encodeName(cacheHome.filePath(QStringLiteral("fifo")));
    // A line in the cache's form, a key, a tab and a size, but with a key that does not fit this
    // start. The window must not take 12.5 from it.
    const QByteArray other = "another|key|of|a|former|start\t12.5\n";
    const QString aside = cacheHome.filePath(QStringLiteral("aside"));
    switch (kind) {
    case Cache::RegularFile: {
        QFile f(cache);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(other) == other.size());
        break;
    }
    case Cache::Fifo:
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        break;
    case Cache::LinkToFifo:
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        // The first argument is the target and the second the name of the new link, so the link
        // stands at the cache's name and the FIFO beside its folder.
        QVERIFY(QFile::link(QFile::decodeName(fifo), cache));
        break;
    case Cache::LinkToFile: {
        QFile f(aside);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(other) == other.size());
        // Closed so that the content is on disk before the window can reach it through the link.
        f.close();
        QVERIFY(QFile::link(aside, cache));
        break;
    }
    case Cache::Folder:
        QVERIFY(QDir().mkpath(cache));
        break;
    }

    // Should the window wait on a FIFO, a writer that opens it and goes
    // away lets it go on after a few seconds, and the case fails.
    std::atomic<bool> built{false};
    std::atomic<bool> released{false};
    const QByteArray waitedOn = kind == Cache::LinkToFifo ? fifo : path;
    // Waits at most 250 times 20 ms, about 5 seconds, and stops early once the window is built. No
    // check may be put between here and the join: a failing one returns from the function, and
    // destroying a running std::thread ends the whole program.
    std::thread writer([&] {
        for (int i = 0; i < 250 && !built; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (built || (kind != Cache::Fifo && kind != Cache::LinkToFifo))
            return;
        // Opening a FIFO for writing without blocking succeeds only if someone has it open for
        // reading. Success therefore proves that the window is waiting, and closing the descriptor
        // gives it the end of the file.
        const int fd = ::open(waitedOn.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            released = true;
            ::close(fd);
        }
    });
    QFont font;
    {
        Window f;
        // Set as soon as the constructor returns, so the thread does not wait out its time in the
        // normal case.
        built = true;
        font = f.despacho->font();
        f.showActive();
    }
    writer.join();
    QVERIFY2(!released, "the window waited on the FIFO at the cache's name");
    QCOMPARE(font, fitted);

    struct stat st;
    // lstat() describes the name itself and not a link's target, so a link that had been replaced
    // by a regular file would be noticed.
    QCOMPARE(::lstat(path.constData(), &st), 0);
    switch (kind) {
    case Cache::RegularFile: {
        // Read and kept: the former start's line stays beside this one's.
        QVERIFY(S_ISREG(st.st_mode));
        QFile f(cache);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // A machine with "Terminal" itself fits nothing and keeps no cache.
        if (QFontDatabase::families().contains(QStringLiteral("Terminal"), Qt::CaseInsensitive)) {
            QCOMPARE(f.readAll(), other);
            break;
        }
        // The former line and the new one each end with a line feed, so splitting gives three
        // parts, the last of them empty.
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0) + '\n', other);
        // The added line ends with a tab and the fitted size, the same size that the first window
        // arrived at.
        QVERIFY(lines.at(1).endsWith('\t' + QByteArray::number(fitted.pointSizeF())));
        QVERIFY(lines.at(2).isEmpty());
        break;
    }
    case Cache::Fifo:
        QVERIFY(S_ISFIFO(st.st_mode));
        break;
    case Cache::LinkToFifo:
    case Cache::LinkToFile: {
        QVERIFY(S_ISLNK(st.st_mode));
        if (kind == Cache::LinkToFile) {
            QFile f(aside);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The link's target must be unchanged too: writing through the link would alter a file
            // elsewhere.
            QCOMPARE(f.readAll(), other);
        }
        break;
    }
    case Cache::Folder:
        QVERIFY(S_ISDIR(st.st_mode));
        QVERIFY(QDir(cache).isEmpty());
        break;
    }
    // Nothing left beside the cache's name by a write that was not made.
    QStringList expected{QStringLiteral("number-font")};
    // System is needed for FIFOs to be listed, and Hidden for a temporary file whose name begins
    // with a dot.
    QCOMPARE(QDir(cacheHome.filePath(QStringLiteral("tarquelvimostan")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             expected);
    // cacheHome is deleted on return, so the variable must not go on pointing there.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("cache"))));
}

// Creates the QApplication before the test object, as widgets, fonts and the clipboard need one.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
