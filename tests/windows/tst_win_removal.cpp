// The removal end to end on Windows: the window, the real component
// (automation\qvxmain.dll) on a SQLite database, the return files copied
// between folders whose names go past ASCII, and the journal's record.
#include "journal/Diario.h"
#include "removal/Mod_Main.h"
#include "support/ClearanceDb.h"
#include "support/ExpectedLog.h"
#include "support/Files.h"
#include "support/MessageBoxRecorder.h"
#include "support/SyslogSocket.h"

#include "window/Frm_Tarquelvimostan.h"
#include <QtCore/QDir>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

using namespace tqvtest;

namespace
{

// The clearance that must survive. Its rows sit in the same tables as the removed one's, so a
// delete that missed its filter on the number would change the counts checked at the end.
const QString ajeno = QStringLiteral("54321ZYXW654321Y");

} // namespace

// Each data row runs the whole path once with a database, temporary folder and window of its own:
// seed, fill in the form, click, wait, then check log, tables, folders, journal and syslog in
// turn.
class TestWinRemoval : public QObject
{
    Q_OBJECT

private slots:
    void removesAndCopies_data();
    void removesAndCopies();
};

void TestWinRemoval::removesAndCopies_data()
{
    // The second number holds an apostrophe, which would end an SQL string literal early if the
    // number were pasted into a statement unescaped.
    QTest::addColumn<QString>("despacho");
    QTest::newRow("simple") << QStringLiteral("12345ABCD123456X");
    QTest::newRow("con comilla") << QStringLiteral("24680DE'F135791Z");
}

void TestWinRemoval::removesAndCopies()
{
    QFETCH(QString, despacho);
    TQV_OPEN_DB(db, Engine::SQLite);
    // Gives 1, 3, 5, 2, 4 for i = 0 to 4 and then repeats: never zero, and neighbours always
    // differ, so a count logged against the next table shows. The expected log lines are built
    // from this same function.
    const auto rows = [](int i) { return (i * 7) % 5 + 1; };
    QVERIFY(db.seed(despacho, rows));
    QVERIFY(db.seed(ajeno, [](int i) { return i % 2 + 1; }));

    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Set before the window is built, so whatever reads the variable in this process gets a path
    // inside the temporary folder, which goes away with home.
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(home.filePath(QStringLiteral("Local"))).toUtf8());
    SyslogSocket syslog;
    QCOMPARE(syslog.bind(home.filePath(QStringLiteral("syslog.txt"))), QString());
    const QString origen = home.filePath(QStringLiteral("Año ñandú/RET origen"));
    const QString destino = home.filePath(QStringLiteral("Devolución «Güemes»"));
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(QDir().mkpath(destino));
    // The two contents differ in their first letter and carry CR LF, so swapped files or a copy
    // that converts line ends fails the byte comparison.
    const QByteArray c = "C del despacho\r\n" + despacho.toUtf8(), i = "I del despacho\r\n" + despacho.toUtf8();
    QVERIFY(writeAll(origen + QStringLiteral("/C") + despacho + QStringLiteral(".RET"), c));
    QVERIFY(writeAll(origen + QStringLiteral("/I") + despacho + QStringLiteral(".RET"), i));

    MessageBoxRecorder boxes;
    Frm_Tarquelvimostan form;
    auto *numero = form.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    auto *txtOrigen = form.findChild<QLineEdit *>(QStringLiteral("txt_Origen"));
    auto *txtDestino = form.findChild<QLineEdit *>(QStringLiteral("txt_Destino"));
    auto *volver = form.findChild<QCheckBox *>(QStringLiteral("Chk_VolverAProcesar"));
    auto *borrar = form.findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
    auto *log = form.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    // findChild gives null when the name or the widget type doesn't match; the test stops here
    // before using such a pointer.
    QVERIFY(numero && txtOrigen && txtDestino && volver && borrar && log);
    form.show();
    // As an operator types them: Windows paths ending in a backslash.
    const QString origenTecleado = QDir::toNativeSeparators(origen) + QLatin1Char('\\');
    txtOrigen->setText(origenTecleado);
    txtDestino->setText(QDir::toNativeSeparators(destino) + QLatin1Char('\\'));
    volver->setChecked(true);
    // Selecting first makes the typed keys replace any text already there. Key events also pass
    // through the field's input checks, which setText would bypass.
    numero->selectAll();
    QTest::keyClicks(numero, despacho);
    QTest::mouseClick(borrar, Qt::LeftButton);
    // The wait keeps the event loop turning while it polls. It relies on the removal having
    // started by the time the click returns, or it would end at once.
    QTRY_VERIFY_WITH_TIMEOUT(!form.removalRunning(), 60000);

    // value(0) yields an empty entry when no box was shown, where at(0) would be out of range.
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    const QString text = log->toPlainText();
    QCOMPARE(lineasDeBorrado(text), lineasEsperadas(despacho, rows));
    QVERIFY2(text.contains(origenTecleado + QStringLiteral("C") + despacho + QStringLiteral(".RET")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Fin de la copia")), qPrintable(text));
    const QList<Tabla> list = tablas();
    for (int t = 0; t < list.size(); ++t) {
        QCOMPARE(db.count(list[t].tabla, list[t].columna, despacho), 0);
        // Tables at even positions keep 1 row and those at odd positions 2, as seeded; this needs
        // tablas() to list them in the order seed() numbers them.
        QCOMPARE(db.count(list[t].tabla, list[t].columna, ajeno), qlonglong(t % 2 + 1));
    }
    QCOMPARE(entries(destino), (QStringList{QStringLiteral("C") + despacho + QStringLiteral(".RET"),
                                            QStringLiteral("I") + despacho + QStringLiteral(".RET")}));
    QCOMPARE(readFile(destino + QStringLiteral("/C") + despacho + QStringLiteral(".RET")), c);
    QCOMPARE(readFile(destino + QStringLiteral("/I") + despacho + QStringLiteral(".RET")), i);
    // Both originals must still be in place: the files are copied, not moved.
    QCOMPARE(entries(origen).size(), 2);

    // The journal: the opening line and the record, which names the database.
    QByteArrayList lines = readAll(journal::archivoDelMes(QDateTime::currentDateTime())).split('\n');
    // Splitting leaves an empty piece after a final newline; without this the count would be one
    // too high.
    lines.removeAll(QByteArray());
    QCOMPARE(lines.size(), 2);
    const QJsonObject record = parseObject(lines.at(1));
    QCOMPARE(record.value(QLatin1String("despacho")).toString(), despacho);
    QCOMPARE(record.value(QLatin1String("resultado")).toString(), QStringLiteral("borrado_y_copiado"));
    const QJsonObject base = record.value(QLatin1String("base")).toObject();
    QCOMPARE(base.value(QLatin1String("driver")).toString(), QStringLiteral("QSQLITE"));
    // Only the direction of the slashes may differ from the path the test opened.
    QCOMPARE(QDir::fromNativeSeparators(base.value(QLatin1String("nombre")).toString()), db.dbPath());
    const QStringList sent = syslog.datagrams();
    QCOMPARE(sent.size(), 2);
    // The syslog priority is facility times 8 plus severity: 1 * 8 + 5 = 13, a user-level notice.
    QVERIFY2(sent.at(1).startsWith(QStringLiteral("<13>")), qPrintable(sent.at(1)));
    QVERIFY2(sent.at(1).contains(QStringLiteral("resultado=borrado_y_copiado")), qPrintable(sent.at(1)));
}

QTEST_MAIN(TestWinRemoval)
#include "tst_win_removal.moc"
