// The data-access component cannot start: its plugin file is missing or
// broken, its parameter file is missing, unreadable, malformed, in an
// encoding it does not read, or without a usable section for the removal's
// entity. One report from the deletion itself (step 0), no statement, the
// failure message, no copy. And parameters that name no usable database:
// every statement is tried and reported, nothing is deleted, the run fails.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace tqvtest;

namespace
{

// Each data row describes one way to damage the component's set-up, and a test function applies
// it, runs one removal through the window and compares the log and the recorded message boxes with
// the expected ones. The test object holds a temporary folder and a seeded SQLite database, which
// init builds anew for each row and cleanup checks and drops. Data functions run before init, so
// rows cannot name the row's own paths; they carry the markers %1 and @garbage, which the test
// functions fill in. Setup selects the damage for the first pair of functions, while the second
// pair changes only the parameter file.
enum class Setup {
    PluginFolderEmpty,
    PluginTruncated,
    PluginNotALibrary,
    IniMissing,
    IniIsAFolder,
    IniIsAFifo,
    IniUnreadable,
    // The row's text with a database line for the seeded file added at its end, so the row's own
    // fault is the one left to report.
    IniText,
    IniBytes, // the file holds exactly these bytes
};

} // namespace

// The checks are split: the test functions look at the log and the boxes, and cleanup looks at the
// destination folder and the tables, so each row also has to pass cleanup.
class TestFaultComponent : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void componentCannotStart_data();
    void componentCannotStart();
    void noUsableDatabase_data();
    void noUsableDatabase();

private:
    // Runs one removal through the window with the box ticked and both
    // return files present; answers the log.
    QString removal();

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<ClearanceDb> m_db;
    // Both keep their trailing slash, because file names are appended to them directly, as in
    // m_origen + "C" + number + ".RET".
    QString m_origen, m_destino;
    // Read once, when the test object is built and before any row runs, so that cleanup can put
    // the same value back after each row.
    const QByteArray m_tmpdir = qgetenv("TMPDIR");
};

void TestFaultComponent::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    // The window's settings go to a folder inside the row's temporary one, so nothing is carried
    // over between rows or taken from the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_tmp->filePath(QStringLiteral("home")));
    m_db = std::make_unique<ClearanceDb>(Engine::SQLite);
    QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
    QString error;
    // Two rows for the dispatch; cleanup expects the same 2 in each table, so this number and the
    // one there must change together.
    QVERIFY2(m_db->seed(numeroDeEjemplo, 2, &error), qPrintable(error));
    m_origen = m_tmp->filePath(QStringLiteral("origen/"));
    m_destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(m_origen) && QDir().mkpath(m_destino));
    QVERIFY(writeAll(m_origen + QStringLiteral("C") + numeroDeEjemplo + QStringLiteral(".RET"), "C"));
    QVERIFY(writeAll(m_origen + QStringLiteral("I") + numeroDeEjemplo + QStringLiteral(".RET"), "I"));
}

void TestFaultComponent::cleanup()
{
    // The environment is restored before the comparisons, since a QCOMPARE that fails returns from
    // the function at once and would leave the variables set for the next row.
    qunsetenv("TARQUELVIMOSTAN_AUTOMATION_PATH");
    if (m_tmpdir.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_tmpdir);
    // Nothing was handed back and no row was deleted.
    QCOMPARE(entries(m_destino), QStringList());
    // One entry of 2 for each table in tablas(), so a deletion from a single table is enough to
    // fail the row.
    QCOMPARE(m_db->counts(numeroDeEjemplo), QList<qlonglong>(tablas().size(), 2));
    m_db.reset();
    m_tmp.reset();
}

// The log is read as soon as the click returns, which relies on the whole run taking place inside
// the click. The window is built here, after the caller has done its damage, and is gone when the
// function returns.
QString TestFaultComponent::removal()
{
    Window f;
    f.fill(numeroDeEjemplo, m_origen, m_destino);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    return f.logText();
}

// The report column holds only the start of the expected text. The rows for the plugin leave ini
// empty because they do not touch the parameter file.
void TestFaultComponent::componentCannotStart_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("report");

    const QString notInstalled =
        QStringLiteral("Error 429 (No se puede crear el objeto «Corvalith.QvxMain»: el componente no está instalado)");
    QTest::newRow("plugin folder empty") << Setup::PluginFolderEmpty << QByteArray() << notInstalled;
    QTest::newRow("plugin file cut short") << Setup::PluginTruncated << QByteArray() << notInstalled;
    QTest::newRow("plugin file not a library") << Setup::PluginNotALibrary << QByteArray() << notInstalled;
    QTest::newRow("parameter file missing") << Setup::IniMissing << QByteArray() << "Error 5001 (No existe";
    // Not a file: the report says what it is instead of "missing", and a
    // FIFO is never opened (the removal would wait for a writer for ever).
    QTest::newRow("parameter file is a folder") << Setup::IniIsAFolder << QByteArray()
                                                << "Error 5001 (El archivo de parámetros «%1» del componente QvxMain "
                                                   "es una carpeta";
    QTest::newRow("parameter file is a FIFO") << Setup::IniIsAFifo << QByteArray()
                                              << "Error 5001 (El archivo de parámetros «%1» del componente QvxMain es "
                                                 "una tubería con nombre (FIFO)";
    QTest::newRow("parameter file unreadable")
        << Setup::IniUnreadable << QByteArray("[HISTORIAL]\ndriver=QSQLITE\n") << "Error 5001 (No se puede leer";
    QTest::newRow("section header not closed")
        << Setup::IniText << QByteArray("[HISTORIAL\ndriver=QSQLITE\n") << "Error 5001 (";
    QTest::newRow("port not a number") << Setup::IniText << QByteArray("[HISTORIAL]\ndriver=QPSQL\nport=54x32\n")
                                       << "Error 5001 (El puerto «54x32»";
    // A port is 16 bits wide, so 65535 is the highest and 70000 is a well-formed number that is
    // still refused.
    QTest::newRow("port out of range") << Setup::IniText << QByteArray("[HISTORIAL]\ndriver=QPSQL\nport=70000\n")
                                       << "Error 5001 (El puerto «70000»";
    // A limit is ASCII digits and nothing else; a key with no value is an
    // error that names the key, not the default.
    for (const char *value : {"+10", "", "1 0", "0x10", "\xd9\xa1\xd9\xa0", "86401", "-1"})
        QTest::addRow("timeout «%s»", value)
            << Setup::IniText << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ntimeout_bloqueo=") + value + "\n"
            << QStringLiteral("Error 5001 (El valor «%1» de la clave timeout_bloqueo de la sección [HISTORIAL]")
                   .arg(QString::fromUtf8(value));

    // A file that cannot serve the removal fails the load itself, once.
    QTest::newRow("empty file") << Setup::IniBytes << QByteArray()
                                << "Error 5001 (El archivo de parámetros «%1» no tiene la sección [HISTORIAL]";
    QByteArray random(4096, '\0');
    // A xorshift generator with a fixed seed gives the same bytes in every run, so a failure can
    // be repeated. The seed must not be zero, because zero stays zero under these shifts.
    quint32 x = 2463534242u;
    for (char &c : random) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // The top byte of the 32-bit state is kept: the first step gives 0x2B1F4D63, so the first
        // byte is 0x2B.
        c = char(x >> 24);
    }
    QTest::newRow("random bytes") << Setup::IniBytes << random
                                  << "Error 5001 (El archivo de parámetros «%1» del componente QvxMain no está escrito "
                                     "en UTF-8 ni en UTF-16";
    // In UTF-8 the byte 0xF3 opens a four-byte sequence, and the plain letter r after it cannot
    // continue one, so decoding fails there, in a comment line before the section.
    QTest::newRow("saved as ANSI")
        << Setup::IniBytes << QByteArray("; Base de datos hist\xf3rica\n[HISTORIAL]\ndriver=QSQLITE\n")
        << "Error 5001 (El archivo de parámetros «%1» del componente QvxMain no está escrito "
           "en UTF-8 ni en UTF-16 con marca de orden de bytes (BOM): el byte 0xF3 no es "
           "UTF-8; el archivo parece guardado en una codificación de 8 bits (ANSI";
    // The database line added by IniText falls under [OTRA] here, so [HISTORIAL] is missing
    // altogether.
    QTest::newRow("no section for the entity")
        << Setup::IniText << QByteArray("[OTRA]\ndriver=QSQLITE\n")
        << "Error 5001 (El archivo de parámetros «%1» no tiene la sección [HISTORIAL]";
    QTest::newRow("no driver named") << Setup::IniText << QByteArray("[HISTORIAL]\n")
                                     << "Error 5003 (La sección [HISTORIAL] del archivo de parámetros «%1» no indica "
                                        "el controlador (driver)";
    QTest::newRow("driver not installed") << Setup::IniText << QByteArray("[HISTORIAL]\ndriver=QNODRIVER\n")
                                          << "Error 5003 (El controlador «QNODRIVER» de la sección [HISTORIAL] del "
                                             "archivo de parámetros «%1» no está instalado";
    // A file written for a reader that took backslash escapes.
    QTest::newRow("doubled backslash") << Setup::IniBytes
                                       << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=C:\\\\aduana\\\\x.db\n")
                                       << "Error 5001 (La línea 3 del archivo de parámetros «%1» (clave database) "
                                          "tiene una barra invertida doble";
}

// Applies the damage, runs one removal and expects a single warning. The switch must come before
// removal(), and the plugin rows redirect the component's search folder through the environment
// variable that cleanup unsets.
void TestFaultComponent::componentCannotStart()
{
    QFETCH(Setup, setup);
    QFETCH(QByteArray, ini);
    QFETCH(QString, report);

    const QString plugins = m_tmp->filePath(QStringLiteral("automation"));
    QVERIFY(QDir().mkpath(plugins));
    const QString realPlugin = QCoreApplication::applicationDirPath() + QStringLiteral("/automation/qvxmain.so");
    switch (setup) {
    case Setup::PluginFolderEmpty:
        qputenv("TARQUELVIMOSTAN_AUTOMATION_PATH", QFile::encodeName(plugins));
        break;
    case Setup::PluginTruncated:
        // Checked first, so that the row really starts from a built plugin and the short copy is
        // its first 4096 bytes.
        QVERIFY2(QFile::exists(realPlugin), qPrintable(realPlugin));
        QVERIFY(writeAll(plugins + QStringLiteral("/qvxmain.so"), readAll(realPlugin).left(4096)));
        qputenv("TARQUELVIMOSTAN_AUTOMATION_PATH", QFile::encodeName(plugins));
        break;
    case Setup::PluginNotALibrary:
        QVERIFY(writeAll(plugins + QStringLiteral("/qvxmain.so"), "{ \"ProgIDs\": [ \"Corvalith.QvxMain\" ] }\n"));
        qputenv("TARQUELVIMOSTAN_AUTOMATION_PATH", QFile::encodeName(plugins));
        break;
    case Setup::IniMissing:
        QVERIFY(QFile::remove(m_db->iniPath()));
        break;
    case Setup::IniIsAFolder:
        QVERIFY(QFile::remove(m_db->iniPath()));
        QVERIFY(QDir().mkpath(m_db->iniPath()));
        break;
    case Setup::IniIsAFifo:
        QVERIFY(QFile::remove(m_db->iniPath()));
        // The old file has to be removed before this, since mkfifo fails when the path already
        // exists.
        QCOMPARE(::mkfifo(QFile::encodeName(m_db->iniPath()).constData(), 0600), 0);
        break;
    case Setup::IniUnreadable:
        // The added key starts its own line only because the row's text ends with a newline; a new
        // row must keep to that.
        m_db->writeIni(ini + "database=" + QFile::encodeName(m_db->dbPath()) + "\n");
        QCOMPARE(::chmod(QFile::encodeName(m_db->iniPath()).constData(), 0), 0);
        break;
    case Setup::IniText:
        m_db->writeIni(ini + "database=" + QFile::encodeName(m_db->dbPath()) + "\n");
        break;
    case Setup::IniBytes:
        m_db->writeIni(ini);
        break;
    }

    MessageBoxRecorder boxes;
    QString log;
    {
        // Root reads any file whatever its bits; an operator does not.
        std::optional<NoFileOverride> asOperator;
        // The override lives only in this inner block, so it ends right after the removal and the
        // later checks run with the usual rights.
        if (setup == Setup::IniUnreadable) {
            asOperator.emplace();
            QVERIFY(asOperator->ok());
        }
        log = removal();
    }

    // No statement was tried: the deletion's lines are missing altogether.
    QCOMPARE(log, crlf + numeroDeEjemplo + QStringLiteral(" validacion OK") + crlf + numeroDeEjemplo +
                      QStringLiteral(" Fin del Proceso") + falloFinal);
    QCOMPARE(boxes.shown.size(), 1);
    const QString text = boxes.shown.first().text;
    // Filled in only when the marker is there, since QString::arg prints a warning for a text
    // without one.
    if (report.contains(QLatin1String("%1")))
        report = report.arg(m_db->iniPath());
    QVERIFY2(text.startsWith(report), qPrintable(text));
    // The ending shows that the error came from BorrarDespacho at step 0 and not from a
    // statement's own handler, whose reports name EjecutarSql.
    QVERIFY2(text.endsWith(QStringLiteral(")\r\nin procedure BorrarDespacho of Módulo Mod_Main - 0")),
             qPrintable(text));
    QCOMPARE(boxes.shown.first().icon, QMessageBox::Warning);
}

// The step column tells the failures apart: the rows whose database cannot be opened expect 20,
// and the one that fails later expects 30.
void TestFaultComponent::noUsableDatabase_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("report");

    QTest::newRow("database file missing")
        << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=/nonexistent/x.db\n") << 20 << "Error 5004 (";
    // SQLite opens a file without reading its header, so the open succeeds and the failure shows
    // only when a statement runs. The report is checked just up to "Error ", which leaves the
    // number open.
    QTest::newRow("database file not a database")
        << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=@garbage\n") << 30 << "Error ";
    QTest::newRow("server socket missing")
        << QByteArray("[HISTORIAL]\ndriver=QPSQL\ndatabase=x\nhost=/nonexistent\nport=5432\n") << 20 << "Error 5004 (";
}

// Here the component does load, so each statement fails by itself: the log still has the
// deletion's lines, and there is one box for each table instead of a single one.
void TestFaultComponent::noUsableDatabase()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, step);
    QFETCH(QString, report);
    const QString garbage = m_tmp->filePath(QStringLiteral("garbage.db"));
    QVERIFY(writeAll(garbage, QByteArray(8192, '\x5a')));
    // Rows without the marker pass through unchanged.
    m_db->writeIni(ini.replace("@garbage", QFile::encodeName(garbage)));

    MessageBoxRecorder boxes;
    const QString log = removal();

    // The callback gives no value for any table, so the expected log has every deletion failing,
    // with the failure message after it.
    QCOMPARE(log, logBorrado(numeroDeEjemplo, [](int) { return std::nullopt; }) + falloFinal);
    QCOMPARE(boxes.shown.size(), tablas().size());
    for (const msgbox::Shown &b : std::as_const(boxes.shown)) {
        QVERIFY2(b.text.startsWith(report), qPrintable(b.text));
        QVERIFY2(b.text.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - ") +
                                 QString::number(step)),
                 qPrintable(b.text));
    }
    // The bytes are compared with what was written, so a run that turned the file into a new
    // database would fail here.
    QCOMPARE(readAll(garbage), QByteArray(8192, '\x5a'));
}

// With the widgets module this macro builds a QApplication, which the window and its buttons need.
QTEST_MAIN(TestFaultComponent)
#include "tst_fault_component.moc"
