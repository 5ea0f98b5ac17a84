// Removals through the window on real databases: the operator's number typed
// into the window, the button clicked, the real component loaded from its
// plugin and the rows deleted from SQLite, PostgreSQL and MariaDB.
#include "support/ClearanceDb.h"
#include "support/ExpectedLog.h"
#include "support/MessageBoxRecorder.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

using namespace tqvtest;

namespace
{
// Seeded next to the number being removed, so that a deletion reaching other dispatches' rows
// shows up in the counts.
const QString ajeno = QStringLiteral("54321ZYXW654321Y");

// The form has to stay the first member: members are initialised in declaration order, and the
// lookups below search its children. The pointers are borrowed from the form.
struct Ventana {
    Frm_Tarquelvimostan form;
    QLineEdit *numero = form.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    QPushButton *borrar = form.findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
    QPlainTextEdit *log = form.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));

    // findChild gives null when no child has that name and type, and remover uses the pointers
    // unchecked, so ask this first.
    bool ok() const { return numero && borrar && log; }
    void remover(const QString &despacho)
    {
        // Selecting the old text makes the typed number replace it; a second removal in the same
        // window would otherwise add to the first number.
        numero->selectAll();
        QTest::keyClicks(numero, despacho);
        QTest::mouseClick(borrar, Qt::LeftButton);
    }
};
} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_settings.reset(); }
    void removesEveryRowOfTheDispatch_data();
    void removesEveryRowOfTheDispatch();
    void unreachableServerThenBack();

private:
    std::unique_ptr<QTemporaryDir> m_settings;
};

// Each case gets its own settings home: the window reads its folders there.
void TestEndToEnd::init()
{
    m_settings = std::make_unique<QTemporaryDir>();
    // A failure here in init makes Qt Test skip the test function for that row.
    QVERIFY(m_settings->isValid());
    qputenv("XDG_CONFIG_HOME", m_settings->path().toLocal8Bit());
}

void TestEndToEnd::removesEveryRowOfTheDispatch_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("despacho");
    for (Engine e : {Engine::SQLite, Engine::PostgreSQL, Engine::MariaDB, Engine::ODBC}) {
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral("/simple"))) << e << QStringLiteral("12345ABCD123456X");
        // An unescaped quote in the number would end an SQL string literal early, so this row
        // exercises the quoting on each engine.
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral("/con comilla")))
            << e << QStringLiteral("24680DE'F135791Z");
    }
}

void TestEndToEnd::removesEveryRowOfTheDispatch()
{
    QFETCH(Engine, engine);
    QFETCH(QString, despacho);
    TQV_OPEN_DB(db, engine);
    // Tables 0 to 4 get 1, 3, 5, 2 and 4 rows, then the pattern repeats. No table is empty and
    // neighbours differ, so a count logged for the table next to it fails the comparison.
    const auto rows = [](int i) { return (i * 7) % 5 + 1; };
    QVERIFY(db.seed(despacho, rows));
    QVERIFY(db.seed(ajeno, [](int i) { return i % 2 + 1; }));

    MessageBoxRecorder boxes;
    Ventana v;
    QVERIFY(v.ok());
    v.form.show();
    v.remover(despacho);
    QCOMPARE(v.numero->text(), despacho);
    // Polls while processing events, so it holds whether the run ends inside the click or after
    // it.
    QTRY_VERIFY(!v.form.removalRunning());

    // value(0) returns a default entry on an empty list, so the message can be built without any
    // box.
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QCOMPARE(lineasDeBorrado(v.log->toPlainText()), lineasEsperadas(despacho, rows));
    QVERIFY(!v.log->toPlainText().contains(QStringLiteral("Se produjo errores")));
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i) {
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
        // The other dispatch must keep its seeded rows: 1 in even-numbered tables, 2 in odd ones.
        QCOMPARE(db.count(list[i].tabla, list[i].columna, ajeno), qlonglong(i % 2 + 1));
    }
}

// PostgreSQL behind a socket folder where no server listens: every statement
// is reported, the run ends with the failure message and the window still
// works; once the server is reachable there, the next removal succeeds.
void TestEndToEnd::unreachableServerThenBack()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    const QString despacho = QStringLiteral("13579QRST246802K");
    QVERIFY(db.seed(despacho, [](int) { return 2; }));
    const QString socketDir = db.tempPath() + QStringLiteral("/socket");
    QVERIFY(QDir().mkpath(socketDir));
    // Only the window's configuration points at the empty folder. db keeps its own working
    // connection, which lets the count further down show both rows intact.
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section(socketDir));

    MessageBoxRecorder boxes;
    Ventana v;
    QVERIFY(v.ok());
    v.form.show();
    v.remover(despacho);
    QTRY_VERIFY(!v.form.removalRunning());

    // One warning for each of the 19 statements: a failure does not stop those after it.
    QCOMPARE(boxes.shown.size(), 19);
    for (const msgbox::Shown &box : boxes.shown) {
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, Mod_Main::TituloPrograma());
        QVERIFY2(box.text.endsWith(QStringLiteral("in procedure EjecutarSql of Módulo Mod_Main - 20")) ||
                     box.text.endsWith(QStringLiteral("in procedure EjecutarSql of Módulo Mod_Main - 30")),
                 qPrintable(box.text));
    }
    QCOMPARE(lineasDeBorrado(v.log->toPlainText()), QStringList(19, QString()));
    QVERIFY(v.log->toPlainText().endsWith(QStringLiteral("Se produjo errores no se puede continuar.")));
    // The second removal depends on this, since a click on a disabled button does nothing.
    QVERIFY(v.borrar->isEnabled());
    QCOMPARE(db.count(QStringLiteral("CARATULA_CARATULA"), QStringLiteral("DESPACHO"), despacho), 2);

    // Given a folder as host, the PostgreSQL client opens a socket file there named after the
    // port, for example /.s.PGSQL.5432 for port 5432. Linking that name to the real socket makes
    // the configured folder work without touching the settings or the window.
    const QString socketName = QStringLiteral("/.s.PGSQL.") + qEnvironmentVariable("TQV_PG_PORT");
    QVERIFY(QFile::link(qEnvironmentVariable("TQV_PG_HOST") + socketName, socketDir + socketName));
    // Drops the first run's 19 warnings, so the emptiness check below covers the second run alone.
    boxes.shown.clear();
    v.remover(despacho);
    QTRY_VERIFY(!v.form.removalRunning());
    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QCOMPARE(lineasDeBorrado(v.log->toPlainText()), lineasEsperadas(despacho, [](int) { return 2; }));
    for (const Tabla &t : tablas())
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
