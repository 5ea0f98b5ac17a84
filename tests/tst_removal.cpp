// The removal run and the row deletion, with the log in memory and a scripted
// data-access component.
#include "removal/Mod_Main.h"
#include "support/Despachos.h"
#include "support/MessageBoxRecorder.h"
#include "support/ScriptedComponent.h"

#include <QtTest/QtTest>

using namespace tqvtest;

namespace
{

// Log lines start with this pair instead of ending with it, so splitting a log that began empty
// gives an empty first element.
const QString crlf = QStringLiteral("\r\n");
// Several rows below spell this number out as 12345ABCD123456Z, so changing the shared sample
// breaks their expected texts.
const QString &number = tqvtest::numeroDeEjemplo;

// The list is written out here and not taken from Mod_Main, so a table added, dropped or moved
// there makes the tests fail. CARATULA_CARATULA comes last, after the eighteen tables keyed by
// IDN_DESPACHO.
const QStringList expectedOrder = {
    "CARATULA_BULTOS",
    "CARATULA_BENEFICIOS_REINTEGROS",
    "CARATULA_DOCUMENTOS",
    "CARATULA_GARANTIAS",
    "CARATULA_INFORMACION_COMPLEMENTARIAS",
    "CARATULA_INGRESOS_BRUTOS",
    "CARATULA_LIQUIDACION_ITEM",
    "CARATULA_LIQUIDACIONES",
    "CARATULA_PAGOS",
    "CARATULA_TERCEROS",
    "ITEMS_ARTICULOS",
    "ITEMS_BENEFICIOS_REINTEGROS",
    "ITEMS_CANCELACIONES",
    "ITEMS_DOCUMENTOS",
    "ITEMS_INFORMACION_COMPLEMENTARIAS",
    "ITEMS_LIQUIDACION_ITEM",
    "ITEMS_SUBITEMS",
    "ITEMS_VENTAJAS",
    "CARATULA_CARATULA",
};

// The literal goes between the quotes as given, so the caller must pass it with inner quotes
// already doubled: 12345AB''D123456Z for the number 12345AB'D123456Z. CARATULA_CARATULA is the one
// table with a different key column.
QString statementFor(const QString &table, const QString &literal)
{
    const QString key =
        table == QLatin1String("CARATULA_CARATULA") ? QStringLiteral("DESPACHO") : QStringLiteral("IDN_DESPACHO");
    return QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE ") + key + QStringLiteral(" = '") + literal +
           QLatin1Char('\'');
}

// The deletion's nineteen lines when every statement affects `count` rows,
// except the tables in `failed`, whose lines stay empty.
QString deletionLines(const QString &literal, int count, const QStringList &failed = {})
{
    // The line break is added before looking at the failed list, so a failed table still takes up
    // a line and the later ones keep their places.
    QString text;
    for (const QString &t : expectedOrder) {
        text += crlf;
        if (!failed.contains(t))
            text += QStringLiteral("[") + statementFor(t, literal) + QStringLiteral(": Registros afectados ") +
                    QString::number(count) + QStringLiteral("]");
    }
    return text;
}

const QString reportTitle = QStringLiteral("Tarquelvimostan - v.1.1.0");

} // namespace

// Most tests build a Script first and then the guard that puts it to use. Locals are destroyed in
// reverse order, so the guard is gone before the script it was given. The script both sets what
// fails and records what was done, and the tests read its counters afterwards.
class TestRemoval : public QObject
{
    Q_OBJECT

private slots:
    void statementText_data();
    void statementText();
    void deletionListOrder();
    void deletionLogsEveryTable();
    void deletionCounts();
    void failedStatement_data();
    void failedStatement();
    void everyStatementFails();
    void componentCannotBeCreated();
    void parametersCannotBeLoaded();
    void eachDeletionHasItsOwnInstance();
    void runWithFailedCheckTouchesNothing();
    void malformedNumberNeverReachesComponent_data();
    void malformedNumberNeverReachesComponent();
    void runWritesCheckDeletionAndClosingLines();
    void runWhenComponentIsMissing();
    void errorReportLayout_data();
    void errorReportLayout();
};

// The rows show that a single quote is the one character changed on its way into the statement, by
// doubling it.
void TestRemoval::statementText_data()
{
    QTest::addColumn<QString>("despacho");
    QTest::addColumn<QString>("statement");
    QTest::newRow("plain") << number << "DELETE FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '12345ABCD123456Z'";
    QTest::newRow("quote in the middle") << "12345AB'D123456Z"
                                         << "DELETE FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '12345AB''D123456Z'";
    // Four quotes in the middle become eight. The last one becomes two, and the closing quote of
    // the literal makes three at the end.
    QTest::newRow("quotes everywhere free")
        << "12345''''123456'"
        << "DELETE FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '12345''''''''123456'''";
    // The C++ source doubles the backslash, but the number holds just one. It, the dashes and the
    // semicolon stay as they are inside the literal.
    QTest::newRow("backslash and dashes kept") << "12345\\--;123456Z"
                                               << "DELETE FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = '12345\\--;123456Z'";
    QTest::newRow("blanks kept") << " 2345AB D123456 "
                                 << "DELETE FROM ITEMS_VENTAJAS WHERE IDN_DESPACHO = ' 2345AB D123456 '";
}

void TestRemoval::statementText()
{
    QFETCH(QString, despacho);
    QFETCH(QString, statement);
    QCOMPARE(Mod_Main::Sentencia(QStringLiteral("ITEMS_VENTAJAS"), QStringLiteral("IDN_DESPACHO"), despacho),
             statement);
}

// The production list is compared with expectedOrder by name and by place.
void TestRemoval::deletionListOrder()
{
    QStringList tables;
    for (const auto &t : Mod_Main::TablasBorrado()) {
        tables << QString::fromLatin1(t.tabla);
        // tables.last() is the name appended just above, so the append has to come first for the
        // key column to be matched with its own table.
        QCOMPARE(QString::fromLatin1(t.columna), tables.last() == QLatin1String("CARATULA_CARATULA")
                                                     ? QStringLiteral("DESPACHO")
                                                     : QStringLiteral("IDN_DESPACHO"));
    }
    QCOMPARE(tables, expectedOrder);
}

// A clean run leaves the same nineteen statements in the log and in the component, in list order,
// and shows no message box.
void TestRemoval::deletionLogsEveryTable()
{
    Script script;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;
    log.setText(QStringLiteral("before"));

    // The quote in the number makes its doubled form visible both in the logged text and in the
    // statements executed.
    const QString despacho = QStringLiteral("12345AB'D123456Z");
    QVERIFY(Mod_Main::BorrarDespacho(despacho, log, nullptr));

    QCOMPARE(log.text(), QStringLiteral("before") + deletionLines(QStringLiteral("12345AB''D123456Z"), 2));
    QStringList expectedStatements;
    for (const QString &t : expectedOrder)
        expectedStatements << statementFor(t, QStringLiteral("12345AB''D123456Z"));
    QCOMPARE(script.executed, expectedStatements);
    QVERIFY(boxes.shown.isEmpty());
    // One component instance serves all nineteen statements: it is created once, its parameters
    // are loaded once, and it is released at the end.
    QCOMPARE(script.created, 1);
    QCOMPARE(script.loads, 1);
    QCOMPARE(script.released, 1);
}

// A statement that affects no rows is not a failure: its line reports 0 and the deletion still
// returns true.
void TestRemoval::deletionCounts()
{
    Script script;
    script.count = [](const QString &sql) { return sql.contains(QLatin1String("CARATULA_CARATULA")) ? 1 : 0; };
    ScriptedComponentGuard guard(script);
    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::BorrarDespacho(number, log, nullptr));
    const QStringList lines = log.text().split(crlf);
    // Nineteen lines each led by CR LF split into twenty pieces, the first of them empty. Index 1
    // is therefore the first table and index 19 the last.
    QCOMPARE(lines.size(), 20);
    QVERIFY(lines[1].endsWith(QLatin1String(": Registros afectados 0]")));
    QCOMPARE(
        lines[19],
        QStringLiteral("[DELETE FROM CARATULA_CARATULA WHERE DESPACHO = '12345ABCD123456Z': Registros afectados 1]"));
}

// The step tells where the failure is raised, 20 while the statement is being set and 30 while it
// is executed, and it reappears as the number that closes the message. First, middle and last
// tables are tried because the loop must carry on from each place.
void TestRemoval::failedStatement_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("text");
    QTest::newRow("first table, executing")
        << "CARATULA_BULTOS" << 30
        << "Error 3113 (se perdió la conexión con el servidor)\r\nin procedure EjecutarSql of Módulo Mod_Main - 30";
    QTest::newRow("middle table, setting the statement")
        << "ITEMS_CANCELACIONES" << 20
        << "Error -2147217900 (sintaxis rechazada)\r\nin procedure EjecutarSql of Módulo Mod_Main - 20";
    QTest::newRow("last table, executing")
        << "CARATULA_CARATULA" << 30
        << "Error 3113 (se perdió la conexión con el servidor)\r\nin procedure EjecutarSql of Módulo Mod_Main - 30";
}

void TestRemoval::failedStatement()
{
    QFETCH(QString, table);
    QFETCH(int, step);
    QFETCH(QString, text);
    Script script;
    script.failTable = table;
    script.failStep = step;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;

    // A failed statement still lets every other table be cleared, but the
    // deletion does not count as done.
    QVERIFY(!Mod_Main::BorrarDespacho(number, log, nullptr));
    QCOMPARE(log.text(), deletionLines(number, 2, {table}));
    // Nineteen tables less the failed one. The blank after the name in the next check ends the
    // match at the whole table name.
    QCOMPARE(script.executed.size(), 18);
    QVERIFY(!script.executed.join(QLatin1Char('\n')).contains(QStringLiteral("FROM ") + table + QLatin1Char(' ')));
    // The failure goes to a message box and not to the log, where the table has just an empty
    // line.
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text, text);
    QCOMPARE(boxes.shown[0].title, reportTitle);
    QCOMPARE(boxes.shown[0].icon, QMessageBox::Warning);
    QCOMPARE(script.released, 1);
}

// The "*" makes the script fail for every table. Each failure is reported by itself and none stops
// the loop, which gives nineteen boxes and nineteen bare line breaks, and the one instance is
// still released.
void TestRemoval::everyStatementFails()
{
    Script script;
    script.failTable = QStringLiteral("*");
    script.failStep = 30;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;

    QVERIFY(!Mod_Main::BorrarDespacho(number, log, nullptr));
    QCOMPARE(log.text(), crlf.repeated(19));
    QCOMPARE(boxes.shown.size(), 19);
    for (const auto &b : boxes.shown)
        QVERIFY(b.text.endsWith(QStringLiteral("in procedure EjecutarSql of Módulo Mod_Main - 30")));
    QCOMPARE(script.released, 1);
}

// Without a component the loop over the tables is not reached: the log keeps its "x" with no empty
// lines added, and one box names BorrarDespacho with step 0, not EjecutarSql.
void TestRemoval::componentCannotBeCreated()
{
    Script script;
    script.failCreate = true;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;
    log.setText(QStringLiteral("x"));

    QVERIFY(!Mod_Main::BorrarDespacho(number, log, nullptr));
    QCOMPARE(log.text(), QStringLiteral("x"));
    QCOMPARE(script.loads, 0);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].text,
             QStringLiteral(
                 "Error 429 (el componente no está registrado)\r\nin procedure BorrarDespacho of Módulo Mod_Main - 0"));
    QCOMPARE(boxes.shown[0].title, reportTitle);
}

// Here the instance exists when the error comes, so it has to be released even though no statement
// ran. The report is again a single one from BorrarDespacho.
void TestRemoval::parametersCannotBeLoaded()
{
    Script script;
    script.failLoad = true;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;

    QVERIFY(!Mod_Main::BorrarDespacho(number, log, nullptr));
    QCOMPARE(log.text(), QString());
    QVERIFY(script.executed.isEmpty());
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY(boxes.shown[0].text.endsWith(QStringLiteral("in procedure BorrarDespacho of Módulo Mod_Main - 0")));
    QCOMPARE(script.created, 1);
    QCOMPARE(script.released, 1);
}

void TestRemoval::eachDeletionHasItsOwnInstance()
{
    Script script;
    ScriptedComponentGuard guard(script);
    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::BorrarDespacho(number, log, nullptr));
    // The count of live instances is read between the two calls, to show that the first instance
    // is released before the second deletion starts and is not kept for reuse.
    QCOMPARE(script.live(), 0);
    QVERIFY(Mod_Main::BorrarDespacho(number, log, nullptr));
    QCOMPARE(script.created, 2);
    QCOMPARE(script.loads, 2);
    QCOMPARE(script.released, 2);
}

// The sixteenth character is a digit, so the check fails. The run then ends after the check line:
// no component is created and the closing line is not written.
void TestRemoval::runWithFailedCheckTouchesNothing()
{
    Script script;
    ScriptedComponentGuard guard(script);
    platform::MemoryTextBox log;
    QVERIFY(!Mod_Main::ProcesarDespacho(QStringLiteral("12345ABCD1234567"), log, nullptr));
    QCOMPARE(log.text(), QStringLiteral("\r\n12345ABCD1234567 validacion Falló"));
    QCOMPARE(script.created, 0);
}

// The rows repeat some malformed numbers of the number check, this time through the whole run.
// Positions 6 and 9 are the ends of the free middle and 16 is the last character.
void TestRemoval::malformedNumberNeverReachesComponent_data()
{
    QTest::addColumn<QString>("despacho");
    const QString base = QStringLiteral("12345ABCD123456Z");
    const auto at = [&base](qsizetype position, QChar c) {
        QString n = base;
        n[position - 1] = c;
        return n;
    };
    for (qsizetype position : {6, 9, 16}) {
        QTest::addRow("lone high surrogate at %lld", qlonglong(position)) << at(position, QChar(0xD800));
        QTest::addRow("lone low surrogate at %lld", qlonglong(position)) << at(position, QChar(0xDFFF));
    }
    QTest::newRow("quote after a lone surrogate, NUL last")
        << QStringLiteral("12345") + QChar(0xD83D) + QStringLiteral("'OR 1E+2 ") + QChar(0);
    QTest::newRow("NUL") << at(8, QChar(0));
    QTest::newRow("CR") << at(8, QLatin1Char('\r'));
    QTest::newRow("LF") << at(8, QLatin1Char('\n'));
    QTest::newRow("tab") << at(8, QLatin1Char('\t'));
    QTest::newRow("C1 control") << at(8, QChar(0x0085));
}

// A refused number is reported in the log alone, written as it came, control characters included.
// The box list must stay empty, since a failed check is not treated as an error.
void TestRemoval::malformedNumberNeverReachesComponent()
{
    QFETCH(QString, despacho);
    Script script;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;
    QVERIFY(!Mod_Main::ProcesarDespacho(despacho, log, nullptr));
    QCOMPARE(log.text(), crlf + despacho + QStringLiteral(" validacion Falló"));
    QCOMPARE(script.created, 0);
    QVERIFY(script.executed.isEmpty());
    QVERIFY(boxes.shown.isEmpty());
}

// The log must hold the three parts in this order with nothing between them: the verdict, the
// nineteen deletion lines and the closing line.
void TestRemoval::runWritesCheckDeletionAndClosingLines()
{
    Script script;
    ScriptedComponentGuard guard(script);
    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::ProcesarDespacho(number, log, nullptr));
    QCOMPARE(log.text(), crlf + number + QStringLiteral(" validacion OK") + deletionLines(number, 2) + crlf + number +
                             QStringLiteral(" Fin del Proceso"));
}

// The closing line is written even when the deletion fails, so it does not show that rows were
// removed. The returned false and the message box are what tell the two cases apart.
void TestRemoval::runWhenComponentIsMissing()
{
    Script script;
    script.failCreate = true;
    ScriptedComponentGuard guard(script);
    MessageBoxRecorder boxes;
    platform::MemoryTextBox log;
    QVERIFY(!Mod_Main::ProcesarDespacho(number, log, nullptr));
    QCOMPARE(log.text(),
             crlf + number + QStringLiteral(" validacion OK") + crlf + number + QStringLiteral(" Fin del Proceso"));
    QCOMPARE(boxes.shown.size(), 1);
}

// Negative numbers keep their minus sign and zero is printed like the others, with no special text
// for "no error".
void TestRemoval::errorReportLayout_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    QTest::newRow("positive") << 53 << "Error 53 (x)\r\nin procedure P of Módulo Mod_Main - 7";
    QTest::newRow("negative") << -2147467259 << "Error -2147467259 (x)\r\nin procedure P of Módulo Mod_Main - 7";
    QTest::newRow("zero") << 0 << "Error 0 (x)\r\nin procedure P of Módulo Mod_Main - 7";
}

// The arguments land in the text in the order number, description, procedure and step; the module
// name is fixed.
void TestRemoval::errorReportLayout()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    QCOMPARE(Mod_Main::InformeError(number, QStringLiteral("x"), QStringLiteral("P"), 7), text);
    QCOMPARE(Mod_Main::TituloPrograma(), reportTitle);
}

// Unlike the guiless macro, this one sets up an application object with GUI support, in keeping
// with the message boxes these tests deal with.
QTEST_MAIN(TestRemoval)
#include "tst_removal.moc"
