// The component's parameter file as IT writes it: values read as written
// (a backslash is a backslash), the encodings Notepad saves, the forms of
// INI file the component has always read, and the files that cannot serve,
// each refused by the load with one error. And the file's reading itself:
// never waiting on a FIFO swapped in at any moment, leaving nothing behind a
// process killed while it loads, and ending within its limit when the
// file's folder stops answering.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/Qvx.h"
#include "support/Servers.h"
#include "support/WindowFixture.h"

#include "removal/Mod_Main.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLibraryInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringEncoder>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

// init() stores three rows under this number, so a run that reaches the file's database answers 3,
// which cannot be mistaken for the -1 that the tests start from.
const QString despacho = QStringLiteral("12345ABCD123456X");
const QString entidad = QStringLiteral("HISTORIAL");

// The bytes go out as given, with no text mode, so CR, NUL and invalid sequences reach the file
// unchanged. Any earlier content is cut off first, and the file is closed when the function
// returns, so the component can open it next.
bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Without WriteBom the encoder puts no mark in front, not even for UTF-16 or UTF-32, which is how
// the rows "sin BOM" get their bytes.
QByteArray encoded(const QString &text, QStringConverter::Encoding encoding, bool bom)
{
    QStringEncoder encoder(encoding, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encoder.encode(text);
}

// The whole removal's first table on the file's database: the load, the
// connection and the statement.
std::optional<automation::AutomationError> firstTable(qlonglong *rows)
{
    // The component lives only inside the lambda, so it is let go before the caller looks at any
    // database. When a step fails, *rows keeps the caller's value, so callers start it at -1 and
    // check the error before the count.
    return errorOf([&] {
        const automation::ObjectPtr qvx = newQvx();
        qvx->call(QStringLiteral("LoadParameters"), {});
        *rows = ejecutar(*qvx, Mod_Main::Sentencia(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"),
                                                   despacho))
                    .toLongLong();
    });
}

// A FUSE mirror (bindfs, in the foreground so that its process is known) of
// a folder, unmounted when it goes out of scope; its daemon can be stopped.
class Mirror
{
public:
    // Nothing is thrown: each failure leaves its reason in m_error and returns, so a caller must
    // test ok() before it relies on the mount. The constructor comes back only when the mount is
    // visible or about ten seconds have passed.
    Mirror(const QString &under, const QString &point)
    {
        const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
        if (bindfs.isEmpty() || !tqvtest::isRoot()) {
            m_error = QStringLiteral("needs root and bindfs (scripts/install-deps --pruebas installs it)");
            return;
        }
        // Both folders have to exist before bindfs starts, since it mounts one existing folder
        // over another.
        QDir().mkpath(under);
        QDir().mkpath(point);
        m_process.start(bindfs, {QStringLiteral("-f"), under, point});
        if (!m_process.waitForStarted(10000)) {
            m_error = QStringLiteral("bindfs: ") + m_process.errorString();
            return;
        }
        // Set only once the daemon has started: mounted() searches for this path, and the
        // destructor takes an empty one to mean that there is nothing to unmount.
        m_point = point;
        QElapsedTimer clock;
        clock.start();
        // A started process has not necessarily mounted yet. Until the mount shows up, the folder
        // at the point is the plain one below, and a test that went on would work on the wrong
        // file system.
        while (!mounted() && clock.elapsed() < 10000)
            QTest::qWait(20);
        if (!mounted())
            m_error = QStringLiteral("bindfs did not mount: ") + QString::fromLocal8Bit(m_process.readAll());
    }
    ~Mirror()
    {
        // The order matters. A stopped daemon answers nothing, so it is woken first; then the
        // mount is detached while its daemon still runs, lazily, so that a file still open in it
        // does not make the call fail; only then is the daemon killed. Killing it first would
        // leave a dead mount point in the temporary folder.
        resume();
        if (!m_point.isEmpty())
            ::umount2(QFile::encodeName(m_point).constData(), MNT_DETACH);
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // A copy would unmount the same point a second time.
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    // SIGSTOP cannot be caught or ignored. From here on, a request that needs the daemon waits
    // until resume(), and that includes requests of the test's own thread, so the test must not
    // touch the mount point in between.
    void stop() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }

private:
    bool mounted() const
    {
        // The blanks on both sides make the whole field match: looking for /x/tmp does not find
        // /x/tmp-real. The kernel writes a blank inside a path as an octal escape, so the mount
        // point given to a Mirror must hold none.
        QFile f(QStringLiteral("/proc/self/mountinfo"));
        return f.open(QIODevice::ReadOnly) && f.readAll().contains(" " + QFile::encodeName(m_point) + " ");
    }
    QProcess m_process;
    QString m_point;
    QString m_error;
};

} // namespace

// QtTest calls init() before and cleanup() after every row of every test, so each row starts with
// a new database and a new folder. Most tests write the file at ini(), load it through a new
// component, and compare either what the component describes, the rows a statement deleted, or the
// number and text of the error.
class TestParametros : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void backslashesReadAsWritten_data();
    void backslashesReadAsWritten();
    void backslashPathReachesTheDatabase();
    void oldEscapesRefused_data();
    void oldEscapesRefused();
    void encodings_data();
    void encodings();
    void encodingsRefused_data();
    void encodingsRefused();
    void iniForms_data();
    void iniForms();
    void malformed_data();
    void malformed();
    void placeholdersInThePath();
    void temporaryFolderNotUsed();
    void fifoSwappedInNeverWaitedOn();
    void killedLoadLeavesNothing();
    void stalledFolderEndsWithinTheLimit_data();
    void stalledFolderEndsWithinTheLimit();
    void stalledFolderThroughTheWindow();
    void systemFileOnlyWhenRoots_data();
    void systemFileOnlyWhenRoots();
    void missingFileNamesWhereItWasLooked_data();
    void missingFileNamesWhereItWasLooked();

private:
    // Exists only between init() and cleanup(), as does m_tmp; ini() dereferences it without a
    // check.
    std::unique_ptr<ClearanceDb> m_db;
    std::optional<QTemporaryDir> m_tmp;
    QString ini() const { return m_db->iniPath(); }
};

void TestParametros::init()
{
    // emplace() destroys the previous folder, if one is left, and makes another with a new name. A
    // failed check in init() keeps the test function from running on half a fixture.
    m_tmp.emplace();
    QVERIFY(m_tmp->isValid());
    // SQLite needs no server and keeps the database in one file, which several tests copy to the
    // path they want to name.
    m_db = std::make_unique<ClearanceDb>(Engine::SQLite);
    QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
    QVERIFY(m_db->insert(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho, 3));
}

void TestParametros::cleanup()
{
    // The database goes before the folder, the reverse of the order in which init() makes them.
    m_db.reset();
    m_tmp.reset();
}

void TestParametros::backslashesReadAsWritten_data()
{
    // In these C++ literals two backslashes stand for one in the file, so the first row writes
    // C:\aduana\historial.db. None of these databases has to exist, because the test only asks for
    // the description and runs no statement.
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("database");
    QTest::newRow("ruta de Windows") << "driver=QSQLITE\ndatabase=C:\\aduana\\historial.db\n"
                                     << "C:\\aduana\\historial.db";
    // The file holds the two leading backslashes of a network path and single ones after them.
    // That pair at the start is not taken for an old escape; the same path with four at the start
    // is refused in oldEscapesRefused.
    QTest::newRow("ruta de red") << "driver=QSQLITE\ndatabase=\\\\servidor\\aduana\\historial.db\n"
                                 << "\\\\servidor\\aduana\\historial.db";
    // What the escapes of an INI reader would have turned into a tab, a
    // line break, 'A' or a bell.
    QTest::newRow("lo que parecen escapes") << "driver=QSQLITE\ndatabase=C:\\temp\\nuevo\\x41\\101\\a.db\n"
                                            << "C:\\temp\\nuevo\\x41\\101\\a.db";
    // The backslash just before the closing quote does not escape it: the value ends there and
    // keeps its last backslash.
    QTest::newRow("entre comillas, con la barra al final") << "driver=QSQLITE\ndatabase=\"C:\\aduana\\\"\n"
                                                           << "C:\\aduana\\";
    // The description leaves the user out: UID=op is in the file's value and not in the expected
    // one, while the two values with a backslash come back whole.
    QTest::newRow("instancia de un servidor")
        << "driver=QODBC\ndatabase=\"DSN=srv\\INSTANCIA;UID=op;DATABASE=hist\\oricos\"\n"
        << "DSN=srv\\INSTANCIA;DATABASE=hist\\oricos";
    QTest::newRow("DSN con instancia") << "driver=QODBC\ndatabase=srv\\INSTANCIA\n"
                                       << "srv\\INSTANCIA";
}

// The component describes the database as the file names it.
void TestParametros::backslashesReadAsWritten()
{
    // The section is appended to its header here, so the rows hold only the keys. The value goes
    // through the load and then through the description, and both have to keep each backslash.
    QFETCH(QString, section);
    QFETCH(QString, database);
    QVERIFY(write(ini(), (QStringLiteral("[HISTORIAL]\n") + section).toUtf8()));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariantMap d;
    TQV_TRY(d = qvx->call(QStringLiteral("describeEntity"), {entidad}).data.toMap());
    QCOMPARE(d.value(QStringLiteral("database")).toString(), database);
}

// On Linux a folder's name may hold backslashes: the statements reach the
// database inside it.
void TestParametros::backslashPathReachesTheDatabase()
{
    // On Linux only the slash separates folders, so mkpath() makes a single folder whose name is
    // C:\aduana\historial.
    const QString folder = m_tmp->filePath(QStringLiteral("C:\\aduana\\historial"));
    QVERIFY(QDir().mkpath(folder));
    // The file's own name starts with a backslash, right after the real separator, so a reader
    // that turned backslashes into slashes, or dropped them, would open another path.
    const QString path = folder + QStringLiteral("/\\hist\\a.db");
    QVERIFY(QFile::copy(m_db->dbPath(), path));
    QVERIFY(write(ini(), QFile::encodeName(QStringLiteral("[HISTORIAL]\ndriver=QSQLITE\ndatabase=") + path + "\n")));
    qlonglong rows = -1;
    const auto error = firstTable(&rows);
    QVERIFY2(!error, error ? qPrintable(error->description()) : "");
    QCOMPARE(rows, 3);
    // The count is taken in the fixture's own database, not in the copy. The three rows still
    // there show that the statement deleted those of the copy that the file names, and did not
    // fall back on the original.
    QCOMPARE(m_db->count(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho), 3);
}

void TestParametros::oldEscapesRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("key");
    QTest::newRow("ruta de Windows") << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=C:\\\\aduana\\\\h.db\n") << 3
                                     << "database";
    QTest::newRow("ruta de red") << QByteArray("; red\n[HISTORIAL]\ndriver=QSQLITE\ndatabase=\\\\\\\\srv\\\\h.db\n")
                                 << 4 << "database";
    QTest::newRow("cadena de conexión")
        << QByteArray("[HISTORIAL]\ndriver=QODBC\r\ndatabase=\"DRIVER={x};SERVER=srv\\\\INST;PWD=Secreto-1\"\r\n") << 3
        << "database";
    // The double backslash is in a section other than the one the component works with, and it
    // refuses the whole load all the same.
    QTest::newRow("en otra sección") << QByteArray("[HISTORIAL]\ndriver=QSQLITE\n[OTRA]\nhost=srv\\\\INST\n") << 4
                                     << "host";
}

// A file written for a reader that took backslash escapes would now name
// another file or server: the load refuses it, by its line, and says what
// to write, never echoing the value.
void TestParametros::oldEscapesRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, key);
    QVERIFY(write(ini(), file));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto error = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(error);
    QCOMPARE(error->number(), 5001);
    // The line number is filled in first, then the path and the key in a single arg() call, so
    // that a percent sign with a digit in the path would not be taken as the place of the key.
    QVERIFY2(error->description().startsWith(QStringLiteral("La línea %1 del archivo de parámetros «%2» (clave %3) "
                                                            "tiene una barra invertida doble")
                                                 .arg(line)
                                                 .arg(ini(), key)),
             qPrintable(error->description()));
    QVERIFY2(error->description().contains(QStringLiteral("escriba cada barra invertida una sola vez")),
             qPrintable(error->description()));
    // Only the connection string row holds this word; the check costs nothing on the others.
    QVERIFY(!error->description().contains(QStringLiteral("Secreto")));
}

void TestParametros::encodings_data()
{
    // The rows cross the encoding with the line ends, because in UTF-16 a line end is two or four
    // bytes, and a reader that split lines before decoding would cut characters in half.
    QTest::addColumn<QStringConverter::Encoding>("encoding");
    QTest::addColumn<bool>("bom");
    QTest::addColumn<QString>("newline");
    QTest::newRow("UTF-8") << QStringConverter::Utf8 << false << "\n";
    QTest::newRow("UTF-8 con BOM") << QStringConverter::Utf8 << true << "\r\n";
    QTest::newRow("UTF-16 LE con BOM (Unicode del Bloc de notas)") << QStringConverter::Utf16LE << true << "\r\n";
    QTest::newRow("UTF-16 BE con BOM") << QStringConverter::Utf16BE << true << "\r\n";
    QTest::newRow("UTF-16 LE con BOM, saltos Unix") << QStringConverter::Utf16LE << true << "\n";
}

// The file as Notepad saves it reaches the database it names, a folder
// with accents and a letter outside the BMP included.
void TestParametros::encodings()
{
    QFETCH(QStringConverter::Encoding, encoding);
    QFETCH(bool, bom);
    QFETCH(QString, newline);
    // The accented letters take two bytes in UTF-8 and one unit in UTF-16. The last character,
    // U+1F4C1, takes four bytes and a surrogate pair, so a reader that handled each UTF-16 unit as
    // a character would spoil the path.
    const QString folder = m_tmp->filePath(QStringLiteral("históricos ñ \U0001F4C1"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/año.db");
    QVERIFY(QFile::copy(m_db->dbPath(), path));
    // The empty last element makes join() end the text with a line break, as the other lines do.
    const QString text = QStringList{QStringLiteral("; Base de datos histórica"), QStringLiteral("[HISTORIAL]"),
                                     QStringLiteral("driver=QSQLITE"), QStringLiteral("database=") + path, QString()}
                             .join(newline);
    QVERIFY(write(ini(), encoded(text, encoding, bom)));
    qlonglong rows = -1;
    const auto error = firstTable(&rows);
    QVERIFY2(!error, error ? qPrintable(error->description()) : "");
    // Three rows deleted mean that the decoded path was exact: the copy exists only under that
    // name.
    QCOMPARE(rows, 3);
}

void TestParametros::encodingsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("what"); // after "(BOM): "
    QTest::addColumn<int>("line");
    const QString text = QStringLiteral("[HISTORIAL]\r\ndriver=QSQLITE\r\ndatabase=/srv/históricos.db\r\n");
    QTest::newRow("ANSI") << encoded(text, QStringConverter::Latin1, false)
                          << "el byte 0xF3 no es UTF-8; el archivo parece guardado en una codificación de 8 bits "
                             "(ANSI: Windows-1252 o ISO-8859-1)"
                          << 3;
    QTest::newRow("UTF-16 sin BOM") << encoded(text, QStringConverter::Utf16LE, false)
                                    << "parece UTF-16 sin marca de orden de bytes (BOM)" << 1;
    QTest::newRow("UTF-32 con BOM") << encoded(text, QStringConverter::Utf32LE, true)
                                    << "está en UTF-32, que el componente no lee" << 1;
    QByteArray lone = encoded(text, QStringConverter::Utf16LE, true);
    lone.insert(lone.indexOf(QByteArray("d\0b\0", 4)) + 4, QByteArray("\x00\xD8", 2));
    QTest::newRow("UTF-16 con media letra") << lone << "tiene la marca de UTF-16 LE pero no es UTF-16 válido" << 3;
    QTest::newRow("UTF-16 de largo impar") << encoded(text, QStringConverter::Utf16BE, true) + "\n"
                                           << "tiene la marca de UTF-16 BE pero no es UTF-16 válido" << 4;
    // The bytes ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not
    // allow. The whole file is otherwise ASCII, so the first of them is the byte reported.
    QTest::newRow("UTF-8 de una media letra") << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=/a\xED\xA0\x80.db\n")
                                              << "el byte 0xED no es UTF-8; el archivo parece guardado en una "
                                                 "codificación de 8 bits (ANSI: Windows-1252 o ISO-8859-1)"
                                              << 3;
}

// Any other bytes stop the load with one error that says what they look
// like, where, and how to save the file.
void TestParametros::encodingsRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, what);
    QFETCH(int, line);
    QVERIFY(write(ini(), file));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto error = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(error);
    QCOMPARE(error->number(), 5001);
    // The whole message is compared, not just its start, since the advice on how to save the file
    // is part of what the load promises.
    QCOMPARE(
        error->description(),
        QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no está escrito en UTF-8 ni en UTF-16 "
                       "con marca de orden de bytes (BOM): %2 (línea %3). Guárdelo como UTF-8 o como UTF-16 con "
                       "BOM (en el Bloc de notas, «UTF-8» o «Unicode»)")
            .arg(ini(), what)
            .arg(line));
}

void TestParametros::iniForms_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("database");
    // Blanks around the section, the keys, the equals sign and the values are dropped, tabs
    // included, but the one inside "a b.db" stays.
    QTest::newRow("comentarios y blancos")
        << "; QvxMain\n# otro comentario\n\n  [HISTORIAL]  \n  driver =  QSQLITE  \n\tdatabase\t=\t/srv/a b.db \n"
        << "QSQLITE"
        << "/srv/a b.db";
    // An unquoted semicolon after a value opens a comment, and the blanks before it are not part
    // of the value. The database row has no blank after the semicolon, which makes no difference.
    QTest::newRow("comentario al final de la línea")
        << "[HISTORIAL]\ndriver=QSQLITE          ; QSQLITE, QPSQL, QMYSQL o QODBC\ndatabase=/srv/h.db ;la base\n"
        << "QSQLITE"
        << "/srv/h.db";
    // Inside quotes the semicolon, the equals sign and the last blank belong to the value; only
    // the quotes themselves are removed.
    QTest::newRow("entre comillas: ';', '=' y blancos") << "[HISTORIAL]\ndriver=QSQLITE\ndatabase=\"/srv/x; y=z \"\n"
                                                        << "QSQLITE"
                                                        << "/srv/x; y=z ";
    QTest::newRow("claves y sección en otra caja") << "[historial]\nDriver=QSQLITE\nDATABASE=/srv/h.db\n"
                                                   << "QSQLITE"
                                                   << "/srv/h.db";
    // A key above the first header belongs to no section: QODBC is neither used for HISTORIAL nor
    // counted as a second driver key.
    QTest::newRow("claves antes de toda sección") << "driver=QODBC\n[HISTORIAL]\ndriver=QSQLITE\ndatabase=/h.db\n"
                                                  << "QSQLITE"
                                                  << "/h.db";
    // The two parts are read as one section, the driver from the first and the database from the
    // second, and the QODBC of the section between them does not leak in.
    QTest::newRow("la sección en dos partes")
        << "[HISTORIAL]\ndriver=QSQLITE\n[OTRA]\ndriver=QODBC\n[HISTORIAL]\ndatabase=/h.db\n"
        << "QSQLITE"
        << "/h.db";
    // A CR alone ends a line too. Taken as an ordinary character, it would leave the whole file on
    // one line.
    QTest::newRow("saltos de Mac") << "[HISTORIAL]\rdriver=QSQLITE\rdatabase=/h.db\r"
                                   << "QSQLITE"
                                   << "/h.db";
    // QSettings splits an unquoted value at its commas into a list; here the path has to come back
    // as one text.
    QTest::newRow("una coma, como está") << "[HISTORIAL]\ndriver=QSQLITE\ndatabase=/srv/a, b.db\n"
                                         << "QSQLITE"
                                         << "/srv/a, b.db";
    // The file holds x\\y under a key that the component does not know, and the load goes through:
    // the refusal of double backslashes does not extend to this key.
    QTest::newRow("clave desconocida") << "[HISTORIAL]\ndriver=QSQLITE\npassword=x\\\\y\ndatabase=/h.db\n"
                                       << "QSQLITE"
                                       << "/h.db";
}

// What QSettings' INI reader took from the files IT writes, the component
// takes alike.
void TestParametros::iniForms()
{
    QFETCH(QString, file);
    QFETCH(QString, driver);
    QFETCH(QString, database);
    QVERIFY(write(ini(), file.toUtf8()));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariantMap d;
    TQV_TRY(d = qvx->call(QStringLiteral("describeEntity"), {entidad}).data.toMap());
    QCOMPARE(d.value(QStringLiteral("driver")).toString(), driver);
    QCOMPARE(d.value(QStringLiteral("database")).toString(), database);
}

void TestParametros::malformed_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    // The path's %1 stays open in every expected text until the test fills it in, because the data
    // function has no file of its own: init() runs after it.
    const QString format = QStringLiteral("El archivo de parámetros «%1» tiene un error de formato en la línea ");
    QTest::newRow("sección sin cerrar") << QByteArray("[HISTORIAL\ndriver=QSQLITE\n")
                                        << format + "1: abre una sección con «[» y no la cierra con «]»";
    QTest::newRow("línea sin '='") << QByteArray("[HISTORIAL]\ndriver QSQLITE\n")
                                   << format + "2: no es «clave=valor», ni una sección entre corchetes, ni un "
                                               "comentario que empiece con «;» o «#»";
    QTest::newRow("comillas sin cerrar") << QByteArray("[HISTORIAL]\ndriver=QODBC\ndatabase=\"DSN=a;\n[OTRA]\n")
                                         << format + "3: abre unas comillas («\"») y no las cierra";
    // The zero byte is added as a character, because a QByteArray made from a literal would stop
    // at it and lose the rest of the line.
    QTest::newRow("carácter nulo") << QByteArray("[HISTORIAL]\ndriver=QSQLITE\ndatabase=/a") + '\0' + "/b.db\n"
                                   << format + "3: tiene un carácter de control (U+0000)";
    QTest::newRow("carácter de control") << QByteArray("[HISTORIAL]\ndriver=QSQLITE\x1b\n")
                                         << format + "2: tiene un carácter de control (U+001B)";
    // The two spellings are one key, since case does not count. The message uses the second
    // spelling and gives both lines.
    QTest::newRow("clave dos veces")
        << QByteArray("[HISTORIAL]\ndriver=QSQLITE\nDriver=QODBC\n")
        << QStringLiteral("La clave Driver de la sección [HISTORIAL] del archivo de parámetros «%1» está escrita dos "
                          "veces (líneas 2 y 3): deje una sola");
}

void TestParametros::malformed()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    QVERIFY(write(ini(), file));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(e);
    QCOMPARE(e->number(), 5001);
    QCOMPARE(e->description(), error.arg(ini()));
}

// A path holding what looks like a message's placeholders is named as it
// is, in every message that also names a line or a number.
void TestParametros::placeholdersInThePath()
{
    const QString folder = m_tmp->filePath(QStringLiteral("a%1 b%2 c%3 d%5"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/QvxMain.ini");
    // From here the component reads this path instead of the fixture's file.
    qputenv("QVXMAIN_INI", QFile::encodeName(path));
    // Each file draws a different error, so that each message is built with this path: a byte that
    // is not UTF-8, a line without an equals sign, a double backslash, a key written twice and a
    // number that is not one. Filling the path first and the other values afterwards would replace
    // the %2 inside the folder's name.
    for (const QByteArray &file :
         {QByteArray("[HISTORIAL]\ndatabase=/h\xf3.db\n"), QByteArray("[HISTORIAL]\ndriver QSQLITE\n"),
          QByteArray("[HISTORIAL]\ndatabase=C:\\\\h.db\n"), QByteArray("[HISTORIAL]\ndriver=A\nDRIVER=B\n"),
          QByteArray("[HISTORIAL]\ntimeout_bloqueo=x\n")}) {
        QVERIFY(write(path, file));
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
        QVERIFY2(e, file.constData());
        QVERIFY2(e->description().contains(QStringLiteral("«") + path + QStringLiteral("»")),
                 qPrintable(e->description()));
    }
    m_db->select();
}

// Nothing of the file is written anywhere: a temporary folder that cannot
// hold a file changes nothing.
void TestParametros::temporaryFolderNotUsed()
{
    const QString notAFolder = m_tmp->filePath(QStringLiteral("tmp"));
    QVERIFY(write(notAFolder, "not a folder"));
    const QByteArray previous = qgetenv("TMPDIR");
    // The variable names a plain file, so creating anything under it fails, whatever the user's
    // rights; a folder without write permission would not stop root.
    qputenv("TMPDIR", QFile::encodeName(notAFolder));
    qlonglong rows = -1;
    const auto error = firstTable(&rows);
    // Put back before the checks, because a failed check returns from the function at once and the
    // tests after it would inherit the bad folder.
    qputenv("TMPDIR", previous);
    QVERIFY2(!error, error ? qPrintable(error->description()) : "");
    QCOMPARE(rows, 3);
}

// Another process swaps the file for a FIFO and back, as fast as it can,
// while a second process loads again and again: each load reads the file
// or refuses the FIFO, and none waits for a writer.
void TestParametros::fifoSwappedInNeverWaitedOn()
{
    const QString fifo = m_tmp->filePath(QStringLiteral("fifo"));
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
    // A load that opened it in the ordinary way would hang for good.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess child;
    child.start(QStringLiteral(QVX_CARGA), {QStringLiteral("--seguir")});
    QVERIFY(child.waitForStarted(10000));

    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    const QByteArray target = QFile::encodeName(ini());
    while (clock.elapsed() < 3000) {
        // Each exchange puts the FIFO at the path, the next the file.
        QCOMPARE(
            ::renameat2(AT_FDCWD, QFile::encodeName(fifo).constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE),
            0);
        // A wait of zero only collects what has already arrived, so the loop goes on swapping at
        // full speed. Reading as it goes also keeps the child's output from piling up.
        if (child.waitForReadyRead(0))
            seen += child.readAllStandardOutput();
    }
    // Still loading afterwards: no load is stuck.
    const qsizetype before = seen.size();
    // The swapping is over, so the path now holds whichever of the two the last exchange left
    // there. Each attempt drains the output into seen, and more than ten new bytes have to come
    // within five seconds; a child stuck in one load would write none.
    QTRY_VERIFY_WITH_TIMEOUT((seen += child.readAllStandardOutput()).size() > before + 10, 5000);
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(5000);
    // Both marks are required: with only one of them the child would never have met both the file
    // and the FIFO, and the test would have shown nothing about the swap. An E is any other
    // outcome and fails the test.
    QVERIFY2(seen.contains('.') && seen.contains('F'), seen.left(200).constData());
    QVERIFY2(!seen.contains('E'), child.readAllStandardError().constData());
}

// Where the temporary folder cannot hold nameless files (a FUSE file
// system, as network and FAT ones), a process killed while it loads leaves
// nothing there: no copy of the file, which may hold a connection string,
// is ever written.
void TestParametros::killedLoadLeavesNothing()
{
    const QString under = m_tmp->filePath(QStringLiteral("tmp-real"));
    const QString point = m_tmp->filePath(QStringLiteral("tmp"));
    Mirror mirror(under, point);
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    QString big = QStringLiteral("[HISTORIAL]\n") + m_db->section() +
                  QStringLiteral("[OTRA]\ndriver=QODBC\ndatabase=\"DSN=a;PWD=Secreto-123\"\n");
    // Twenty thousand more sections make each load long enough for a kill to land in the middle of
    // it, and the connection string above gives the file something that must not be left behind.
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("[OTRA%1]\ndriver=QSQLITE\ndatabase=/srv/otra%1.db\n").arg(i);
    m_db->writeIni(big);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), point);
    for (int kill = 0; kill < 20; ++kill) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(QVX_CARGA), {QStringLiteral("--seguir")});
        // The first output shows that the child is past its start and at work. The random wait of
        // 0 to 49 ms then puts each of the twenty kills at a different point of a load.
        QVERIFY(child.waitForReadyRead(20000));
        QTest::qWait(int(QRandomGenerator::global()->bounded(50)));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        QVERIFY2(!child.readAllStandardOutput().contains('E'), child.readAllStandardError().constData());
        // The listing is taken from the folder below the mount, which holds whatever was written
        // through it.
        QCOMPARE(entries(under), QStringList());
    }
}

void TestParametros::stalledFolderEndsWithinTheLimit_data()
{
    QTest::addColumn<bool>("named"); // by QVXMAIN_INI, else found as the user's file
    QTest::newRow("QVXMAIN_INI") << true;
    QTest::newRow("archivo del usuario") << false;
}

// The file's folder stops answering (its FUSE daemon stopped): the load
// ends within its limit with an error that names the file and the limit,
// and the caller's thread goes on with its events meanwhile.
void TestParametros::stalledFolderEndsWithinTheLimit()
{
    QFETCH(bool, named);
    const QString under = m_tmp->filePath(QStringLiteral("config-real"));
    const QString point = m_tmp->filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(under + QStringLiteral("/Corvalith")));
    // Copied into the folder below before the mount is made, so that the file is seen through the
    // mirror from the start.
    QVERIFY(QFile::copy(ini(), under + QStringLiteral("/Corvalith/QvxMain.ini")));
    Mirror mirror(under, point);
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    const QString path = point + QStringLiteral("/Corvalith/QvxMain.ini");
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    if (named) {
        qputenv("QVXMAIN_INI", QFile::encodeName(path));
    } else {
        // The variable must be absent for the component to look for the user's file, which it
        // finds under XDG_CONFIG_HOME in the Corvalith folder: the same path as in the other row,
        // reached the other way.
        qunsetenv("QVXMAIN_INI");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(point));
    }
    mirror.stop();
    int ticks = 0;
    QTimer timer;
    // Counts the turns of the event loop on this thread. At one tick every 50 ms, ten seconds give
    // about 200; the check asks for more than 100, which leaves room for a slow machine but not
    // for a thread that was blocked for most of the wait.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QElapsedTimer clock;
    clock.start();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    const auto error = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    const qint64 took = clock.elapsed();
    timer.stop();
    // The daemon is woken and the environment put back before any check, since a failed one
    // returns at once.
    mirror.resume();
    qputenv("XDG_CONFIG_HOME", home);
    m_db->select();
    QVERIFY(error);
    QCOMPARE(error->number(), 5001);
    QVERIFY2(error->description().startsWith(QStringLiteral("No se pudo leer el archivo de parámetros «%1").arg(path)),
             qPrintable(error->description()));
    QVERIFY2(error->description().contains(QStringLiteral("dentro del límite de 10 s")),
             qPrintable(error->description()));
    // The lower bound shows that the load did wait for the folder and was not refused early for
    // another reason; the upper one allows three seconds over the limit for a loaded machine.
    QVERIFY2(took >= 9500 && took < 13000, qPrintable(QString::number(took)));
    QVERIFY2(ticks > 100, qPrintable(QString::number(ticks)));
}

// The same stall through the real window: Borrar reports one box from the
// deletion itself after the limit, and the window was painted, and showed
// the busy cursor, meanwhile.
void TestParametros::stalledFolderThroughTheWindow()
{
    const QString under = m_tmp->filePath(QStringLiteral("ini-real"));
    const QString point = m_tmp->filePath(QStringLiteral("ini"));
    QVERIFY(QDir().mkpath(under));
    QVERIFY(QFile::copy(ini(), under + QStringLiteral("/QvxMain.ini")));
    Mirror mirror(under, point);
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    const QString path = point + QStringLiteral("/QvxMain.ini");
    qputenv("QVXMAIN_INI", QFile::encodeName(path));

    MessageBoxRecorder boxes;
    Window f;
    f.fill(despacho, QString(), QString(), false);
    f.showActive();
    const QImage before = f.log->viewport()->grab().toImage();
    QImage during;
    bool busy = false;
    // Three seconds fall well inside the ten of the limit. The click below returns only when the
    // deletion has ended, so this can fire in time only if events are handled during the wait.
    QTimer::singleShot(3000, [&] {
        during = f.log->viewport()->grab().toImage();
        busy = QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor;
    });
    // Stopped only after the window is up and the first picture taken, so that the stall falls on
    // the deletion alone.
    mirror.stop();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    const qint64 took = clock.elapsed();
    mirror.resume();
    m_db->select();

    // A null picture would mean that the timer never fired during the click; one equal to the
    // first would mean that the log had not been repainted by then.
    QVERIFY(!during.isNull() && during != before);
    QVERIFY(busy);
    QVERIFY2(took < 13000, qPrintable(QString::number(took)));
    QCOMPARE(boxes.shown.size(), 1);
    const QString text = boxes.shown.first().text;
    QVERIFY2(text.startsWith(QStringLiteral("Error 5001 (No se pudo leer el archivo de parámetros «%1» del componente "
                                            "QvxMain dentro del límite de 10 s")
                                 .arg(path)),
             qPrintable(text));
    // The end of the text names the procedure that reported the error, which shows that the failed
    // load came out through the deletion and not through a handler of the window.
    QVERIFY2(text.endsWith(QStringLiteral(")\r\nin procedure BorrarDespacho of Módulo Mod_Main - 0")),
             qPrintable(text));
    // The log has the validation line, the closing line and the final failure text, with nothing
    // about any table between them, because the load failed before the first statement.
    QCOMPARE(f.logText(), QStringLiteral("\r\n") + despacho + QStringLiteral(" validacion OK\r\n") + despacho +
                              QStringLiteral(" Fin del Proceso") + falloFinal);
    QCOMPARE(m_db->count(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho), 3);
}

void TestParametros::systemFileOnlyWhenRoots_data()
{
    QTest::addColumn<uint>("folderOwner");
    QTest::addColumn<uint>("folderMode");
    QTest::addColumn<uint>("fileOwner");
    QTest::addColumn<uint>("fileMode");
    QTest::addColumn<bool>("named");  // QVXMAIN_INI names the same file
    // The data rows change one owner or one mode at a time from the accepted case, so each refusal
    // has a single cause.
    QTest::addColumn<QString>("why"); // what the refusal says after "no se usa: "; empty: read
    QTest::newRow("de root") << 0u << 0755u << 0u << 0644u << false << "";
    QTest::newRow("de root, solo root lo lee") << 0u << 0700u << 0u << 0600u << false << "";
    QTest::newRow("archivo de otro usuario")
        << 0u << 0755u << 4242u << 0644u << false << "el archivo es del usuario 4242";
    QTest::newRow("carpeta de otro usuario") << 4242u << 0755u << 0u << 0644u << false << "es del usuario 4242";
    QTest::newRow("archivo que el grupo escribe")
        << 0u << 0755u << 0u << 0664u << false << "el archivo lo puede modificar su grupo (permisos 664)";
    QTest::newRow("archivo que cualquiera escribe")
        << 0u << 0755u << 0u << 0646u << false << "el archivo lo puede modificar cualquier usuario (permisos 646)";
    // The sticky bit keeps users from removing each other's files, but anyone can still create one
    // in the folder, so mode 1777 is refused although the file itself is root's.
    QTest::newRow("carpeta en la que cualquiera crea archivos")
        << 0u << 01777u << 0u << 0644u << false << "lo puede modificar cualquier usuario (permisos 1777)";
    // The owners and modes are the worst of the table, and the file is read all the same: the
    // conditions apply to a file found by default, not to one that the variable names.
    QTest::newRow("QVXMAIN_INI lo nombra: la elección del usuario") << 4242u << 0777u << 4242u << 0666u << true << "";
}

// With no per-user file, the system-wide file (Qt's settings folder, /etc/xdg
// here, seen through a bind mount of a folder of the test's in a mount
// namespace of the child's own) is read only when it and its folder are
// root's and no one else may write to them; else the load is refused with
// one error that names the file and why, and nothing of it is read (the
// file names a port that is not valid: that error shows it read).
void TestParametros::systemFileOnlyWhenRoots()
{
    QFETCH(uint, folderOwner);
    QFETCH(uint, folderMode);
    QFETCH(uint, fileOwner);
    QFETCH(uint, fileMode);
    QFETCH(bool, named);
    QFETCH(QString, why);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (!tqvtest::isRoot() || unshare.isEmpty())
        TQV_UNAVAILABLE(QStringLiteral("needs root and unshare (util-linux)"));
    const QString settings = QLibraryInfo::path(QLibraryInfo::SettingsPath);
    const QString etc = m_tmp->filePath(QStringLiteral("xdg"));
    const QString folder = etc + QStringLiteral("/Corvalith");
    QVERIFY(QDir().mkpath(folder));
    // A port cannot be above 65535, so reading this file always ends in an error that quotes
    // 70003. Its presence proves that the file was read and its absence that it was not, without a
    // database.
    QVERIFY(write(folder + QStringLiteral("/QvxMain.ini"), "[HISTORIAL]\nport=70003\n"));
    const QByteArray f = QFile::encodeName(folder);
    const QByteArray i = QFile::encodeName(folder + QStringLiteral("/QvxMain.ini"));
    // The group is root's in every row, so the file of mode 664 is refused for the group's write
    // permission alone, even though that group is root's.
    QCOMPARE(::chown(f.constData(), folderOwner, 0), 0);
    QCOMPARE(::chmod(f.constData(), folderMode), 0);
    QCOMPARE(::chown(i.constData(), fileOwner, 0), 0);
    QCOMPARE(::chmod(i.constData(), fileMode), 0);
    const QString path = settings + QStringLiteral("/Corvalith/QvxMain.ini");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This folder is never created, so there is no file of the user's and the search has to go on
    // to the system's.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_tmp->filePath(QStringLiteral("config")));
    if (named)
        env.insert(QStringLiteral("QVXMAIN_INI"), path);
    else
        env.remove(QStringLiteral("QVXMAIN_INI"));
    QProcess child;
    child.setProcessEnvironment(env);
    // The shell takes the three last arguments as $0, $1 and $2: the test's folder, Qt's settings
    // folder and the program to run. The mount is private to the child's namespace, so the
    // machine's own settings folder is not touched and the mount ends with the child. The exec
    // makes the exit code and the error output those of the program, which is not started if the
    // mount fails.
    child.start(unshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                          QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind \"$0\" \"$1\" && exec \"$2\""), etc, settings,
                          QStringLiteral(QVX_CARGA)});
    QVERIFY(child.waitForFinished(20000));
    const QString error = QString::fromUtf8(child.readAllStandardError());
    // The load fails in every row, whether the file is refused or read, so the exit code tells
    // nothing apart; the text does.
    QCOMPARE(child.exitCode(), 1);
    if (why.isEmpty()) {
        QVERIFY2(error.contains(
                     QStringLiteral(
                         "El puerto «70003» de la sección [HISTORIAL] del archivo de parámetros «%1» no es válido")
                         .arg(path)),
                 qPrintable(error));
        return;
    }
    const QString start = QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no se usa: ").arg(path);
    // For the file the reason follows the opening directly; for the folder other words may come
    // between, so there it is enough that both are present.
    QVERIFY2(error.contains(start + why) || (error.contains(start) && error.contains(why)), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral(". El archivo para todos los usuarios del equipo se usa solo si él y su "
                                           "carpeta son de root y ningún otro usuario puede modificarlos")),
             qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("70003")), qPrintable(error));
}

void TestParametros::missingFileNamesWhereItWasLooked_data()
{
    QTest::addColumn<bool>("named");      // QVXMAIN_INI names a file that is not there
    QTest::addColumn<bool>("userFolder"); // the user's Corvalith folder exists, empty
    QTest::newRow("ninguno de los dos") << false << false;
    QTest::newRow("la carpeta del usuario sin el archivo") << false << true;
    QTest::newRow("QVXMAIN_INI nombra uno que no existe") << true << false;
}

// With no file anywhere the load fails with error 5001 naming both places
// it looked in, the user's (XDG_CONFIG_HOME) and the system's (Qt's settings
// folder, /etc/xdg), so that IT knows where a file for every user goes; a
// file QVXMAIN_INI names is the only place named.
void TestParametros::missingFileNamesWhereItWasLooked()
{
    QFETCH(bool, named);
    QFETCH(bool, userFolder);
    const QString system = QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/Corvalith/QvxMain.ini");
    // A file really installed there would be found and would change the result, so the test stops
    // with a message that says so.
    QVERIFY2(!QFileInfo::exists(system), qPrintable(system + QStringLiteral(" is installed on this machine")));
    const QByteArray previousHome = qgetenv("XDG_CONFIG_HOME");
    // qgetenv() gives an empty value both for a variable that is empty and for one that is not
    // set; the flag tells them apart, so that an unset variable is unset again.
    const bool hadHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    // A guard, because each check below can return from the function, and the folder the variable
    // then names goes away with the test.
    const auto restore = qScopeGuard([&] {
        if (hadHome)
            qputenv("XDG_CONFIG_HOME", previousHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
    });
    // The blank and the accented letter have to appear in the message as they are, so the path
    // must be decoded and not shown in its raw bytes.
    const QString home = m_tmp->filePath(QStringLiteral("config ñ"));
    QVERIFY(QDir().mkpath(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
    // An existing but empty folder must not change the answer: the message is the same as with no
    // folder at all.
    if (userFolder)
        QVERIFY(QDir().mkpath(home + QStringLiteral("/Corvalith")));
    const QString missing = m_tmp->filePath(QStringLiteral("no está.ini"));
    if (named)
        qputenv("QVXMAIN_INI", QFile::encodeName(missing));
    else
        qunsetenv("QVXMAIN_INI");

    const auto e = errorOf([] { newQvx()->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(e);
    QCOMPARE(e->number(), 5001);
    if (named)
        QCOMPARE(e->description(),
                 QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(missing));
    else
        QCOMPARE(e->description(), QStringLiteral("No existe el archivo de parámetros del componente QvxMain: no está "
                                                  "en «%1», el del usuario, ni en «%2», el de todos los usuarios del "
                                                  "equipo")
                                       .arg(home + QStringLiteral("/Corvalith/QvxMain.ini"), system));
}

// A full application and not a guiless one, because the test through the window needs widgets, a
// cursor and mouse events.
QTEST_MAIN(TestParametros)
#include "tst_parametros.moc"
