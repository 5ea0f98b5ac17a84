// The removal journal as the operator's removals fill it: each command run
// through the real window leaves one record, on real SQLite files through
// the real component plugin (the scripted component where a single table or
// step must fail), real return files in scratch folders and a system log
// socket of the test's own; the real program prints the records back.
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "journal/Registro.h"
#include "journal/Resguardo.h"

#include "removal/Mod_Main.h"
#include "support/Despachos.h"
#include "support/EveryPump.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/Operador.h"
#include "support/PaintCounter.h"
#include "support/ScratchFolder.h"
#include "support/ScriptedComponent.h"
#include "support/SyslogSocket.h"
#include "support/WindowFixture.h"
#include "window/RutasRegistro.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

const QString &numero = tqvtest::numeroDeEjemplo;
using tqvtest::readAll;
using tqvtest::snapshot;
const auto parse = tqvtest::parseObject;
const QString otro = tqvtest::otroDespacho;
using tqvtest::crlf;

enum class Kind {
    Pass,             // real component, box not ticked
    PassCopy,         // real component, box ticked, both files there
    FailedCheck,      // the number fails the check
    FailingTable,     // scripted component, one table fails at step 30
    FailingTableSet,  // scripted component, one table fails at step 20
    MissingComponent, // no component plugin where the program looks
    CopyError,        // a folder in the way of the I file's destination
    MissingSource,    // only the C file in the source folder
};

QString tabla(int i) { return QString::fromLatin1(Mod_Main::TablasBorrado().at(std::size_t(i)).tabla); }
QString columna(int i) { return QString::fromLatin1(Mod_Main::TablasBorrado().at(std::size_t(i)).columna); }
// The rows of the dispatch that the seeded database holds in table i.
int filasDe(int i) { return i % 3 + 1; }

const auto writeFile = tqvtest::writeAll;

// Throws from its event handler: posted during a statement, it makes the
// pump after that statement fail.
class Thrower : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("la ventana falló al atender un evento");
        return QObject::event(e);
    }
};

struct Seen {
    QString log;
    QList<msgbox::Shown> boxes;
    QStringList logAtBox;         // the log's text when each box appeared
    QList<bool> runningAtBox;     // whether the removal still counted as running
    QList<bool> buttonsAtBox;     // whether a removal button took clicks then
    QList<int> journalLinesAtBox; // lines in the journal folder when each box appeared
};

// The system log's lines of the runs' outcomes, or of their openings.
QStringList syslogLines(const QStringList &datagrams, bool openings = false)
{
    QStringList out;
    for (const QString &d : datagrams)
        if (d.contains(openings ? QStringLiteral("]: apertura ") : QStringLiteral("]: resultado=")))
            out << d;
    return out;
}

const QRegularExpression
    isoConOffset(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestJournalWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void kinds_data();
    void kinds();
    void numberAsTyped_data();
    void numberAsTyped();
    void malformedParameterFileStaysRefused();
    void failureAfterTheStatementIsOneEntry();
    void closeWaitsAndTheRecordComesFirst();
    void unwritable_data();
    void unwritable();
    void syslogTurnedOff();
    void openingIsOnDiskBeforeTheFirstStatement();
    void programKilledInTheMiddleOfARemoval();
    void lockHeldByAnotherProcess_data();
    void lockHeldByAnotherProcess();
    void journalFolderStopsAnswering();
    void programPrintsTheRecords();
    void demoRemovalIsOnRecord();

private:
    QString state() const { return m_tmp->filePath(QStringLiteral("state")); }
    QString journalFolder() const { return state() + QStringLiteral("/tarquelvimostan"); }
    // The records in the journal files, oldest first; with openings, the
    // runs' opening lines instead.
    QList<QByteArray> journalLines(bool openings = false) const;
    bool seed(tqvtest::ClearanceDb &db);
    Seen remove(const QString &button, const QString &despacho, bool ticked);
    QProcessEnvironment programEnv() const;
    int runProgram(const QStringList &args, const QProcessEnvironment &env, QByteArray *out, QByteArray *err);

    std::unique_ptr<QTemporaryDir> m_base; // the system log socket, for the whole run
    std::unique_ptr<QTemporaryDir> m_tmp;  // each case's own
    std::unique_ptr<tqvtest::ClearanceDb> m_db;
    QString m_src, m_dst;
    tqvtest::SyslogSocket m_syslog; // in place of the system log
};

void TestJournalWindow::initTestCase()
{
    m_base = scratchFolder(QStringLiteral("tqv-diario-ventana"));
    QVERIFY(m_base->isValid());
    const QByteArray path = QFile::encodeName(m_base->filePath(QStringLiteral("log")));
    const QString why = m_syslog.bind(QFile::decodeName(path));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    qunsetenv("TARQUELVIMOSTAN_AUTOMATION_PATH");
}

void TestJournalWindow::cleanupTestCase() { m_syslog.close(); }

void TestJournalWindow::init()
{
    m_syslog.datagrams(); // what earlier cases left
    m_tmp = scratchFolder(QStringLiteral("tqv-diario-caso"));
    QVERIFY(m_tmp->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(state()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_tmp->filePath(QStringLiteral("home")));
    m_src = m_tmp->filePath(QStringLiteral("origen")) + QLatin1Char('/');
    m_dst = m_tmp->filePath(QStringLiteral("destino")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(m_src));
    QVERIFY(QDir().mkpath(m_dst));
    m_db = std::make_unique<tqvtest::ClearanceDb>(tqvtest::Engine::SQLite);
    QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
    QVERIFY(seed(*m_db));
}

void TestJournalWindow::cleanup()
{
    qunsetenv("TARQUELVIMOSTAN_AUTOMATION_PATH");
    m_db.reset();
    m_tmp.reset();
}

bool TestJournalWindow::seed(tqvtest::ClearanceDb &db)
{
    return db.seed(otro, [](int) { return 1; }) && db.seed(numero, [](int i) { return filasDe(i); });
}

QList<QByteArray> TestJournalWindow::journalLines(bool openings) const
{
    QList<QByteArray> out;
    const QStringList files =
        QDir(journalFolder()).entryList({QStringLiteral("diario-*.jsonl")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        QByteArray all = readAll(QDir(journalFolder()).filePath(file));
        if (all.endsWith('\n'))
            all.chop(1);
        if (all.isEmpty())
            continue;
        for (const QByteArray &line : all.split('\n'))
            if (line.startsWith("{\"tipo\":\"apertura\",") == openings)
                out << line;
    }
    return out;
}

Seen TestJournalWindow::remove(const QString &button, const QString &despacho, bool ticked)
{
    Seen seen;
    Window f;
    MessageBoxRecorder recorder([&](const msgbox::Shown &) {
        seen.logAtBox << f.logText();
        seen.runningAtBox << f.w.removalRunning();
        seen.buttonsAtBox << (f.borrar->isEnabled() || f.borrarIND->isEnabled());
        seen.journalLinesAtBox << int(journalLines().size());
    });
    f.fill(despacho, m_src, m_dst, ticked);
    QTest::mouseClick(f.w.findChild<QPushButton *>(button), Qt::LeftButton);
    seen.log = f.logText();
    seen.boxes = recorder.shown;
    return seen;
}

void TestJournalWindow::kinds_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("resultado");
    QTest::addColumn<int>("boxes");

    for (const char *button : {"Cmd_Borrar", "Cmd_BorrarIND"}) {
        const QString b = QString::fromLatin1(button);
        QTest::addRow("%s, passing, box not ticked", button) << Kind::Pass << b << "borrado" << 0;
        QTest::addRow("%s, passing, with the copy", button) << Kind::PassCopy << b << "borrado_y_copiado" << 0;
    }
    const QString b = QStringLiteral("Cmd_Borrar");
    QTest::newRow("failed check") << Kind::FailedCheck << b << "validacion_fallida" << 0;
    QTest::newRow("one table fails executing") << Kind::FailingTable << b << "borrado_fallido" << 1;
    QTest::newRow("one table fails taking its statement") << Kind::FailingTableSet << b << "borrado_fallido" << 1;
    QTest::newRow("missing component") << Kind::MissingComponent << b << "borrado_fallido" << 1;
    QTest::newRow("copy error") << Kind::CopyError << b << "copia_fallida" << 0;
    QTest::newRow("missing source file") << Kind::MissingSource << QStringLiteral("Cmd_BorrarIND") << "falta_origen"
                                         << 0;
}

void TestJournalWindow::kinds()
{
    QFETCH(Kind, kind);
    QFETCH(QString, button);
    QFETCH(QString, resultado);
    QFETCH(int, boxes);

    const QString c = QStringLiteral("C") + numero + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + numero + QStringLiteral(".RET");
    QVERIFY(writeFile(m_src + c, "c"));
    if (kind != Kind::MissingSource)
        QVERIFY(writeFile(m_src + i, "i"));
    if (kind == Kind::CopyError)
        QVERIFY(QDir().mkpath(m_dst + i));
    const QString empty = m_tmp->filePath(QStringLiteral("sin-componente"));
    if (kind == Kind::MissingComponent) {
        QVERIFY(QDir().mkpath(empty));
        qputenv("TARQUELVIMOSTAN_AUTOMATION_PATH", QFile::encodeName(empty));
    }
    Script script;
    script.failTable = tabla(4);
    script.failStep = kind == Kind::FailingTableSet ? 20 : 30;
    script.base = {{QStringLiteral("driver"), QStringLiteral("QSQLITE")}, {QStringLiteral("database"), m_db->dbPath()}};
    std::unique_ptr<ScriptedComponentGuard> guard;
    if (kind == Kind::FailingTable || kind == Kind::FailingTableSet)
        guard = std::make_unique<ScriptedComponentGuard>(script);
    const bool scripted = bool(guard);
    const bool ticked = kind != Kind::Pass;
    const QString despacho = kind == Kind::FailedCheck ? QStringLiteral("12345ABCD12345") : numero;
    const QString boton = button.mid(4);

    const QDateTime before = QDateTime::currentDateTime();
    const Seen seen = remove(button, despacho, ticked);
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(seen.boxes.size(), boxes);
    for (const msgbox::Shown &box : seen.boxes)
        QVERIFY2(!box.text.contains(QStringLiteral("diario")), qPrintable(box.text));
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    const QJsonObject r = parse(lines.first());
    QVERIFY(!r.isEmpty());

    // Who, when, where.
    QStringList keys{
        "ejecucion", "inicio",     "fin",        "usuario",       "equipo",  "version",           "boton", "despacho",
        "base",      "validacion", "sentencias", "error_borrado", "borrado", "volver_a_procesar", "copia", "resultado"};
    // A removal that ran its statements names its file of removed rows, or
    // why there is none.
    if (!r.value(QStringLiteral("sentencias")).toArray().isEmpty())
        keys << QStringLiteral("resguardo");
    QCOMPARE(r.keys().size(), keys.size());
    for (const QString &k : keys)
        QVERIFY2(r.contains(k), qPrintable(k));
    const QDateTime inicio = QDateTime::fromString(r.value("inicio").toString(), Qt::ISODateWithMs);
    const QDateTime fin = QDateTime::fromString(r.value("fin").toString(), Qt::ISODateWithMs);
    QVERIFY(isoConOffset.match(r.value("inicio").toString()).hasMatch());
    QVERIFY(isoConOffset.match(r.value("fin").toString()).hasMatch());
    QVERIFY(before.msecsTo(inicio) >= -1);
    QVERIFY(inicio <= fin);
    QVERIFY(fin.msecsTo(after) >= -1);
    QVERIFY(!r.value("usuario").toString().isEmpty());
    QCOMPARE(r.value("equipo").toString(), QSysInfo::machineHostName());
    QCOMPARE(r.value("version").toString(), QStringLiteral("1.1.0"));
    QCOMPARE(r.value("boton").toString(), boton);
    QCOMPARE(r.value("despacho").toString(), despacho);
    // As the component describes it, once it is prepared; a run that never
    // got a component names no database.
    QCOMPARE(r.value("base").toObject(), kind == Kind::FailedCheck || kind == Kind::MissingComponent
                                             ? QJsonObject()
                                             : QJsonObject({{"driver", "QSQLITE"}, {"nombre", m_db->dbPath()}}));
    QCOMPARE(r.value("resultado").toString(), resultado);

    // The check and the statements.
    QCOMPARE(r.value("validacion").toBool(), kind != Kind::FailedCheck);
    const QJsonArray sentencias = r.value("sentencias").toArray();
    if (kind == Kind::FailedCheck || kind == Kind::MissingComponent) {
        QCOMPARE(sentencias.size(), 0);
    } else {
        QCOMPARE(sentencias.size(), 19);
        for (int t = 0; t < 19; ++t) {
            const QJsonObject s = sentencias.at(t).toObject();
            QCOMPARE(s.value("tabla").toString(), tabla(t));
            if (scripted && t == 4) {
                QCOMPARE(s.keys(), QStringList({"error", "paso", "tabla"}));
                QCOMPARE(s.value("paso").toInt(), script.failStep);
                const QJsonObject e = s.value("error").toObject();
                QCOMPARE(e.value("numero").toInt(),
                         script.failStep == 20 ? tqvtest::errSyntax : tqvtest::errConnectionLost);
                QCOMPARE(e.value("descripcion").toString(),
                         script.failStep == 20 ? QStringLiteral("sintaxis rechazada")
                                               : QStringLiteral("se perdió la conexión con el servidor"));
            } else {
                QCOMPARE(s.keys(), QStringList({"filas", "tabla"}));
                QCOMPARE(s.value("filas").toInteger(), scripted ? 2 : filasDe(t));
            }
        }
    }
    if (kind == Kind::MissingComponent) {
        const QJsonObject e = r.value("error_borrado").toObject();
        QCOMPARE(e.value("numero").toInt(), int(automation::ErrCannotCreateObject));
        QVERIFY2(e.value("descripcion").toString().contains(QString::fromLatin1(Mod_Main::qvxProgId)),
                 qPrintable(e.value("descripcion").toString()));
        QVERIFY(seen.boxes.first().text.contains(e.value("descripcion").toString()));
    } else {
        QVERIFY(r.value("error_borrado").isNull());
    }
    if (kind == Kind::FailedCheck)
        QVERIFY(r.value("borrado").isNull());
    else
        QCOMPARE(r.value("borrado").toBool(), !scripted && kind != Kind::MissingComponent);

    // The box and the copy: read only after a deletion that went through.
    const bool deleted = kind != Kind::FailedCheck && !scripted && kind != Kind::MissingComponent;
    if (!deleted)
        QVERIFY(r.value("volver_a_procesar").isNull());
    else
        QCOMPARE(r.value("volver_a_procesar").toBool(), ticked);
    if (!deleted || !ticked) {
        QVERIFY(r.value("copia").isNull());
    } else {
        const QJsonObject copia = r.value("copia").toObject();
        QCOMPARE(copia.keys(), QStringList({"archivos", "error", "faltan"}));
        // The two files go in place as a pair: when I cannot, C is not
        // handed back either, and no file is recorded.
        QJsonArray archivos;
        if (kind == Kind::PassCopy) {
            archivos.append(QJsonObject{{"origen", m_src + c}, {"destino", m_dst + c}});
            archivos.append(QJsonObject{{"origen", m_src + i}, {"destino", m_dst + i}});
        }
        QCOMPARE(copia.value("archivos").toArray(), archivos);
        QCOMPARE(copia.value("faltan").toArray(), kind == Kind::MissingSource ? QJsonArray{m_src + i} : QJsonArray{});
        if (kind == Kind::CopyError) {
            const QJsonObject e = copia.value("error").toObject();
            QVERIFY(e.value("numero").toInt() != 0);
            // The same error the log shows.
            QVERIFY2(seen.log.contains(QStringLiteral(" (") + e.value("descripcion").toString() + ")\r\n"),
                     qPrintable(seen.log));
            QVERIFY(e.value("descripcion").toString().contains(m_dst + i));
        } else {
            QVERIFY(copia.value("error").isNull());
        }
    }
    // What the database lost is what the record says.
    if (deleted) {
        tqvtest::ClearanceDb *d = m_db.get();
        QCOMPARE(d->counts(numero), QList<qlonglong>(19, 0));
    }

    // The run's opening line went first, with the same identifier: before
    // the first statement, so only a run that got as far as a prepared
    // component has one.
    const QList<QByteArray> openings = journalLines(true);
    const bool opened = kind != Kind::FailedCheck && kind != Kind::MissingComponent;
    QCOMPARE(openings.size(), opened ? 1 : 0);
    const QStringList datagrams = m_syslog.datagrams();
    QCOMPARE(datagrams.size(), opened ? 2 : 1);
    if (opened) {
        const QJsonObject a = parse(openings.first());
        QCOMPARE(a.value("ejecucion").toString(), r.value("ejecucion").toString());
        QVERIFY(!a.value("ejecucion").toString().isEmpty());
        for (const char *k : {"inicio", "usuario", "equipo", "boton", "despacho", "base"})
            QCOMPARE(a.value(k), r.value(k));
        // The opening and the outcome in the system log, one line each.
        QCOMPARE(syslogLines(datagrams, true), QStringList{datagrams.first()});
        QVERIFY2(
            datagrams.first().contains(
                QStringLiteral("]: apertura ejecucion=%1 boton=\"%2\"").arg(a.value("ejecucion").toString(), boton)),
            qPrintable(datagrams.first()));
    }
    const QStringList lines2 = syslogLines(datagrams);
    QCOMPARE(lines2.size(), 1);
    const bool completo = resultado == QLatin1String("borrado") || resultado == QLatin1String("borrado_y_copiado");
    QVERIFY2(lines2.first().startsWith(completo ? QStringLiteral("<13>") : QStringLiteral("<12>")),
             qPrintable(lines2.first()));
    QVERIFY2(lines2.first().contains(QStringLiteral(" tarquelvimostan[%1]: resultado=%2 boton=\"%3\" despacho=\"%4\"")
                                         .arg(::getpid())
                                         .arg(resultado, boton, despacho)),
             qPrintable(lines2.first()));
}

void TestJournalWindow::numberAsTyped_data()
{
    QTest::addColumn<QString>("despacho");
    QTest::addColumn<QString>("resultado");
    const QString falla = QStringLiteral("validacion_fallida");
    // Characters 6 to 9 are free: a quote, a backslash and a letter outside
    // the BMP pass the check and reach the database; a backslash is never
    // made into a path, so that copy fails.
    QTest::newRow("quote") << QStringLiteral("12345O'RE123456X") << "borrado_y_copiado";
    QTest::newRow("letter outside the BMP") << QStringLiteral("12345A\U0001D49CCE123456X") << "borrado_y_copiado";
    QTest::newRow("backslash") << QStringLiteral("12345O\\RE123456X") << "copia_fallida";
    QTest::newRow("blanks at either end") << QStringLiteral(" 2345ABCD123456 ") << "falta_origen";
    QTest::newRow("line break and quote") << QStringLiteral("12345\"\r\nD123456Z") << falla;
    QTest::newRow("NUL") << QStringLiteral("12345AB") + QChar(0) + QStringLiteral("D123456Z") << falla;
    QTest::newRow("lone surrogate") << QStringLiteral("12345A") + QChar(0xDC9C) + QStringLiteral("CD123456Z") << falla;
    QTest::newRow("half a character at the end") << QStringLiteral("12345ABCD123456") + QChar(0xD835) << falla;
    QTest::newRow("control character") << QStringLiteral("12345A\u0001CD123456Z") << falla;
}

void TestJournalWindow::numberAsTyped()
{
    QFETCH(QString, despacho);
    QFETCH(QString, resultado);
    const bool passes = resultado != QLatin1String("validacion_fallida");
    tqvtest::ClearanceDb *d = m_db.get();
    QString why;
    if (passes) {
        QVERIFY2(d->seed(despacho, 1, &why), qPrintable(why));
        if (resultado == QLatin1String("borrado_y_copiado")) {
            QVERIFY(writeFile(m_src + "C" + despacho + ".RET", "c"));
            QVERIFY(writeFile(m_src + "I" + despacho + ".RET", "i"));
        }
    }

    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), despacho, true);
    QCOMPARE(seen.boxes.size(), 0);
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    // The raw line holds no control byte and reads back as exactly the
    // number that was typed.
    for (const char ch : lines.first())
        QVERIFY(uchar(ch) >= 0x20 && ch != 0x7F);
    const QJsonObject r = parse(lines.first());
    QCOMPARE(r.value("despacho").toString(), despacho);
    const std::optional<journal::Registro> back = journal::desdeJson(lines.first());
    QVERIFY(back);
    QCOMPARE(back->despacho, despacho);
    QCOMPARE(r.value("resultado").toString(), resultado);
    if (passes)
        QCOMPARE(d->counts(despacho), QList<qlonglong>(19, 0));
    const QJsonObject copia = r.value("copia").toObject();
    if (resultado == QLatin1String("borrado_y_copiado"))
        QCOMPARE(copia.value("archivos").toArray().at(1).toObject().value("origen").toString(),
                 m_src + "I" + despacho + ".RET");
    if (resultado == QLatin1String("copia_fallida")) {
        QCOMPARE(copia.value("archivos").toArray(), QJsonArray());
        QCOMPARE(copia.value("error").toObject().value("numero").toInt(), int(Mod_Main::ErrBadFileName));
    }
    QCOMPARE(syslogLines(m_syslog.datagrams()).size(), 1);
}

void TestJournalWindow::malformedParameterFileStaysRefused()
{
    // The record names the database as the component describes it, from the
    // parameter file that the component reads itself. Asking it must not keep
    // the component from finding the file malformed, in the removal that
    // follows a run that never reached the component.
    m_db->writeIni("[HISTORIAL\ndriver=QSQLITE\ndatabase=" + QFile::encodeName(m_db->dbPath()) + "\n");
    QCOMPARE(remove(QStringLiteral("Cmd_Borrar"), QStringLiteral("mal"), false).boxes.size(), 0);
    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), numero, false);

    QCOMPARE(seen.boxes.size(), 1);
    QVERIFY2(seen.boxes.first().text.startsWith(QStringLiteral("Error 5001 (")), qPrintable(seen.boxes.first().text));
    QVERIFY(seen.log.endsWith(QStringLiteral("Se produjo errores no se puede continuar.")));
    QCOMPARE(m_db->counts(numero), QList<qlonglong>({1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(parse(lines.at(0)).value("resultado").toString(), QStringLiteral("validacion_fallida"));
    const QJsonObject r = parse(lines.at(1));
    QCOMPARE(r.value("resultado").toString(), QStringLiteral("borrado_fallido"));
    QCOMPARE(r.value("error_borrado").toObject().value("numero").toInt(), 5001);
    QCOMPARE(r.value("sentencias").toArray().size(), 0);
}

void TestJournalWindow::failureAfterTheStatementIsOneEntry()
{
    // The pump after ITEMS_DOCUMENTOS's statement fails: the statement ran,
    // its count was in hand and its log line stays. The journal keeps one
    // entry for the table, with the count and the failure together. Every
    // pump runs here: the scripted statements are quicker than a frame, and
    // the pump after this one must not be skipped.
    const tqvtest::EveryPump everyPump;
    Thrower thrower;
    Script script;
    script.onExecute = [&](const QString &sql) {
        if (sql.startsWith(QStringLiteral("DELETE FROM ITEMS_DOCUMENTOS ")))
            QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    };
    ScriptedComponentGuard guard(script);

    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), numero, false);

    QCOMPARE(seen.boxes.size(), 1);
    QVERIFY2(seen.boxes.first().text.endsWith(QStringLiteral("in procedure EjecutarSql of Módulo Mod_Main - 40")),
             qPrintable(seen.boxes.first().text));
    QCOMPARE(script.executed.size(), 19);
    QVERIFY(seen.log.endsWith(crlf + numero + QStringLiteral(" Fin del Proceso")));
    QCOMPARE(seen.log.count(QStringLiteral(": Registros afectados 2]")), 19);

    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    const QJsonObject r = parse(lines.first());
    const QJsonArray sentencias = r.value("sentencias").toArray();
    QCOMPARE(sentencias.size(), 19);
    for (int t = 0; t < 19; ++t) {
        const QJsonObject s = sentencias.at(t).toObject();
        QCOMPARE(s.value("tabla").toString(), tabla(t));
        QCOMPARE(s.value("filas").toInteger(), 2);
        if (tabla(t) == QLatin1String("ITEMS_DOCUMENTOS")) {
            QCOMPARE(s.value("paso").toInt(), 40);
            QCOMPARE(s.value("error").toObject().value("descripcion").toString(),
                     QStringLiteral("la ventana falló al atender un evento"));
            QCOMPARE(s.value("error").toObject().value("numero").toInt(), int(automation::ErrUnexpected));
        } else {
            QVERIFY(!s.contains("error"));
        }
    }
    // The deletion counted the statement as run, and so does the outcome.
    QCOMPARE(r.value("borrado").toBool(), true);
    QCOMPARE(r.value("resultado").toString(), QStringLiteral("borrado"));
    const std::optional<journal::Registro> back = journal::desdeJson(lines.first());
    QVERIFY(back);
    QCOMPARE(back->sentencias.at(13).filas, std::optional<qlonglong>(2));
    QCOMPARE(back->sentencias.at(13).paso, 40);
    QVERIFY(back->sentencias.at(13).error);
    QVERIFY(
        journal::bloque(*back).contains(QStringLiteral("\n    ITEMS_DOCUMENTOS: 2 registros; error 1000 (la ventana "
                                                       "falló al atender un evento) en el paso 40\n")));
    const QStringList sys = syslogLines(m_syslog.datagrams());
    QCOMPARE(sys.size(), 1);
    QVERIFY2(sys.first().contains(QStringLiteral("sentencias=19 errores=1 filas=38")), qPrintable(sys.first()));
}

void TestJournalWindow::closeWaitsAndTheRecordComesFirst()
{
    Script script;
    ScriptedComponentGuard guard(script);
    Window f;
    f.showActive();
    f.fill(numero, m_src, m_dst, false);
    int linesWhenHidden = -1;
    bool visibleAfterClose = false;
    struct HideWatch : QObject {
        std::function<void()> onHide;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Hide)
                onHide();
            return false;
        }
    } watch;
    watch.onHide = [&] { linesWhenHidden = int(journalLines().size()); };
    f.w.installEventFilter(&watch);
    QTimer::singleShot(0, &f.w, [&] {
        QTest::mouseClick(f.salir, Qt::LeftButton);
        visibleAfterClose = f.w.isVisible();
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);

    QVERIFY(visibleAfterClose);
    QVERIFY(!f.w.isVisible());
    QCOMPARE(linesWhenHidden, 1);
    QCOMPARE(script.executed.size(), 19);
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(parse(lines.first()).value("resultado").toString(), QStringLiteral("borrado"));
    QCOMPARE(m_syslog.datagrams().size(), 2);
}

enum class Trouble { JournalFolderNotWritable, StateFolderNotWritable, FullFileSystem };
Q_DECLARE_METATYPE(Trouble)

void TestJournalWindow::unwritable_data()
{
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<QString>("cause");
    QTest::newRow("journal folder not writable") << Trouble::JournalFolderNotWritable << "Permission denied";
    QTest::newRow("state folder not writable") << Trouble::StateFolderNotWritable << "Permission denied";
    QTest::newRow("full file system") << Trouble::FullFileSystem << "No space left on device";
}

void TestJournalWindow::unwritable()
{
    QFETCH(Trouble, trouble);
    QFETCH(QString, cause);
    const QString c = QStringLiteral("C") + numero + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + numero + QStringLiteral(".RET");
    QVERIFY(writeFile(m_src + c, "c"));
    QVERIFY(writeFile(m_src + i, "i"));

    // The same removal with a journal that can be written, on a database of
    // its own: what the run must show and do in any case.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("state-ok"))));
    const Seen reference = remove(QStringLiteral("Cmd_Borrar"), numero, true);
    QCOMPARE(reference.boxes.size(), 0);
    const QList<qlonglong> referenceNumero = m_db->counts(numero);
    const QList<qlonglong> referenceOtro = m_db->counts(otro);
    QCOMPARE(referenceOtro, QList<qlonglong>(19, 1));
    QVERIFY(QFile::remove(m_dst + c));
    QVERIFY(QFile::remove(m_dst + i));
    qputenv("XDG_STATE_HOME", QFile::encodeName(state()));
    m_syslog.datagrams();

    tqvtest::ClearanceDb second(tqvtest::Engine::SQLite);
    QVERIFY2(second.ok(), qPrintable(second.error()));
    QVERIFY(seed(second));
    std::unique_ptr<tqvtest::Tmpfs> fs;
    switch (trouble) {
    case Trouble::JournalFolderNotWritable:
        QVERIFY(QDir().mkpath(journalFolder()));
        QCOMPARE(::chmod(QFile::encodeName(journalFolder()).constData(), 0500), 0);
        break;
    case Trouble::StateFolderNotWritable:
        QVERIFY(QDir().mkpath(state()));
        QCOMPARE(::chmod(QFile::encodeName(state()).constData(), 0500), 0);
        break;
    case Trouble::FullFileSystem:
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the state folder");
        QVERIFY(QDir().mkpath(state()));
        fs = std::make_unique<tqvtest::Tmpfs>(state(), 256 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
        QVERIFY(fs->fill(QStringLiteral("relleno")));
        break;
    }
    const QMap<QString, QByteArray> before = snapshot(state());

    Seen seen;
    {
        tqvtest::NoFileOverride asOperator;
        QVERIFY(asOperator.ok());
        seen = remove(QStringLiteral("Cmd_Borrar"), numero, true);
    }
    ::chmod(QFile::encodeName(journalFolder()).constData(), 0700);
    ::chmod(QFile::encodeName(state()).constData(), 0700);

    // The run itself is untouched.
    QCOMPARE(seen.log, reference.log);
    QCOMPARE(second.counts(numero), referenceNumero);
    QCOMPARE(second.counts(otro), referenceOtro);
    QCOMPARE(readAll(m_dst + c), QByteArray("c"));
    QCOMPARE(readAll(m_dst + i), QByteArray("i"));
    // One warning, after the run's last text and before the buttons take
    // clicks again, naming the file.
    QCOMPARE(seen.boxes.size(), 1);
    const msgbox::Shown &box = seen.boxes.first();
    QCOMPARE(box.title, Mod_Main::TituloPrograma());
    QCOMPARE(box.icon, QMessageBox::Warning);
    const QString file = journal::archivoDelMes(QDateTime::currentDateTime());
    QVERIFY2(box.text.startsWith(QStringLiteral("No se pudo escribir en el diario de borrados «") + file + "»: "),
             qPrintable(box.text));
    QVERIFY2(box.text.contains(cause), qPrintable(box.text));
    QVERIFY2(box.text.contains(
                 QStringLiteral("La operación no se vio afectada, pero no quedó registrada en el diario.\n\n")),
             qPrintable(box.text));
    // The file of removed rows, in the same folder, failed as well, and the
    // same box says so last.
    QVERIFY2(box.text.endsWith(
                 QStringLiteral("La operación no se vio afectada, pero sus filas no se podrán restaurar desde él.")),
             qPrintable(box.text));
    QCOMPARE(seen.logAtBox.first(), seen.log);
    QVERIFY(seen.runningAtBox.first());
    QVERIFY(!seen.buttonsAtBox.first());
    // Nothing of the record stays behind. A file of removed rows that the
    // disk cut short stays, as any such file does, read as incomplete, in
    // the folder made for it.
    QMap<QString, QByteArray> after = snapshot(state());
    if (!before.contains(journalFolder()) && after.contains(journalFolder())) {
        const QStringList dentro =
            QDir(journalFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QVERIFY2(std::all_of(dentro.cbegin(), dentro.cend(), journal::esNombreDeResguardo),
                 qPrintable(dentro.join(QLatin1Char(' '))));
        after.remove(journalFolder());
        for (const QString &nombre : dentro)
            after.remove(QDir(journalFolder()).filePath(nombre));
    }
    QCOMPARE(after, before);
    // The system log still hears of the removal, its opening and outcome.
    const QStringList datagrams = m_syslog.datagrams();
    QCOMPARE(datagrams.size(), 2);
    QCOMPARE(syslogLines(datagrams, true).size(), 1);
    const QStringList sys = syslogLines(datagrams);
    QCOMPARE(sys.size(), 1);
    QVERIFY2(sys.first().contains(QStringLiteral("resultado=borrado_y_copiado")), qPrintable(sys.first()));
}

void TestJournalWindow::syslogTurnedOff()
{
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, rutas::aplicacion);
        s.setValue(QLatin1String(journal::claveSyslog), QStringLiteral("0"));
    }
    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), numero, false);
    QCOMPARE(seen.boxes.size(), 0);
    QCOMPARE(journalLines().size(), 1);
    QCOMPARE(m_syslog.datagrams(), QStringList());
}

void TestJournalWindow::openingIsOnDiskBeforeTheFirstStatement()
{
    // What a crash in the middle of the deletion would leave: at the first
    // statement the opening line is in the file, read by another process,
    // and no record yet.
    QByteArray printedAtFirst;
    int recordsAtFirst = -1;
    Script script;
    script.onExecute = [&](const QString &sql) {
        if (recordsAtFirst >= 0 || !sql.startsWith(QStringLiteral("DELETE FROM ")))
            return;
        recordsAtFirst = int(journalLines().size());
        QByteArray err;
        runProgram({QStringLiteral("--diario"), QStringLiteral("--json")}, programEnv(), &printedAtFirst, &err);
    };
    script.base = {{QStringLiteral("driver"), QStringLiteral("QSQLITE")}, {QStringLiteral("database"), m_db->dbPath()}};
    ScriptedComponentGuard guard(script);
    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), numero, false);
    QCOMPARE(seen.boxes.size(), 0);
    QCOMPARE(recordsAtFirst, 0);
    const QJsonObject then = parse(printedAtFirst.trimmed());
    QCOMPARE(then.value("despacho").toString(), numero);
    QCOMPARE(then.value("resultado").toString(), QStringLiteral("interrumpido"));
    QVERIFY(then.value("fin").isNull());
    QCOMPARE(then.value("base").toObject(), QJsonObject({{"driver", "QSQLITE"}, {"nombre", m_db->dbPath()}}));
    // And once the command has ended, the one record in its place.
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(parse(lines.first()).value("ejecucion"), then.value("ejecucion"));
    QByteArray out, err;
    QCOMPARE(runProgram({QStringLiteral("--diario"), QStringLiteral("--json")}, programEnv(), &out, &err), 0);
    QCOMPARE(out, lines.first() + '\n');
}

void TestJournalWindow::programKilledInTheMiddleOfARemoval()
{
    // The program itself, run by the scripted operator, stuck at a statement
    // on a database that another process holds locked, and killed there.
    QProcess dbLock;
    dbLock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dbLock.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("bloquear-base"), m_db->dbPath()});
    QVERIFY(dbLock.waitForReadyRead(30000));
    QCOMPARE(dbLock.readAllStandardOutput(), QByteArray("bloqueado\n"));
    const auto releaseDb = qScopeGuard([&] {
        dbLock.kill();
        dbLock.waitForFinished();
    });

    QProcessEnvironment env = tqvtest::operatorEnvironment(QStringLiteral(TQV_TEST_PLUGIN_DIR),
                                                           m_tmp->filePath(QStringLiteral("informe.json")), numero);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_tmp->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), state());
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TQV_PROGRAM), QStringList());
    QVERIFY(program.waitForStarted(30000));
    QElapsedTimer waited;
    waited.start();
    while (journalLines(true).isEmpty() && waited.elapsed() < 60000 && program.state() == QProcess::Running)
        QTest::qWait(20);
    // The opening's system log line follows its file line at once; the
    // program then waits on the locked database until it is killed.
    QTest::qWait(300);
    const qint64 pid = program.processId();
    QCOMPARE(program.state(), QProcess::Running);
    program.kill(); // SIGKILL, in the middle of the deletion
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);

    // On record: the opening line and its system log line, from the killed
    // program, and no record of an end.
    QCOMPARE(journalLines(true).size(), 1);
    QCOMPARE(journalLines().size(), 0);
    const QStringList openings = syslogLines(m_syslog.datagrams(), true);
    QCOMPARE(openings.size(), 1);
    QVERIFY2(openings.first().contains(QStringLiteral(" tarquelvimostan[%1]: apertura ").arg(pid)),
             qPrintable(openings.first()));

    QByteArray out, err;
    QCOMPARE(runProgram({QStringLiteral("--diario")}, programEnv(), &out, &err), 0);
    const QString text = QString::fromUtf8(out);
    QVERIFY2(text.startsWith(QStringLiteral("Despacho \"%1\" (Borrar): interrumpido; el programa terminó sin "
                                            "registrar cómo siguió\n")
                                 .arg(numero)),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("  Base de datos:      QSQLITE %1\n").arg(m_db->dbPath())), qPrintable(text));
    QCOMPARE(runProgram({QStringLiteral("--diario"), QStringLiteral("--json")}, programEnv(), &out, &err), 0);
    const QJsonObject r = parse(out.trimmed());
    QCOMPARE(r.value("resultado").toString(), QStringLiteral("interrumpido"));
    QCOMPARE(r.value("despacho").toString(), numero);
    QVERIFY(r.value("fin").isNull());
}

void TestJournalWindow::lockHeldByAnotherProcess_data()
{
    QTest::addColumn<QString>("despacho");
    QTest::newRow("failed check") << QStringLiteral("mal");
    QTest::newRow("passing removal") << numero;
}

void TestJournalWindow::lockHeldByAnotherProcess()
{
    // Another process holds the month's file locked and is stopped: the
    // command ends all the same, the window keeps being painted meanwhile,
    // and the record counts as not written.
    QFETCH(QString, despacho);
    QVERIFY(QDir().mkpath(journalFolder()));
    QCOMPARE(::chmod(QFile::encodeName(journalFolder()).constData(), 0700), 0);
    const QString file = journal::archivoDelMes(QDateTime::currentDateTime());
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("bloquear"), file});
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("bloqueado\n"));
    QCOMPARE(::kill(pid_t(holder.processId()), SIGSTOP), 0);
    const auto release = [&] {
        if (holder.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(holder.processId()), SIGCONT);
        holder.kill();
        holder.waitForFinished();
    };
    const auto releaseAtTheEnd = qScopeGuard(release);

    Window f;
    f.w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.w));
    f.fill(despacho, m_src, m_dst, false);
    // A timer of the window's thread asks for a repaint now and then; the
    // paints counted are those it asked for.
    int ticks = 0;
    int paints = 0;
    struct PaintWatch : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                onPaint();
            return false;
        }
    } watch;
    watch.onPaint = [&] { paints += ticks > 0 ? 1 : 0; };
    f.w.installEventFilter(&watch);
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, &f.w, [&] {
        ++ticks;
        f.w.update();
    });
    repaint.start(100);
    QList<msgbox::Shown> boxes;
    int paintsAtBox = -1;
    MessageBoxRecorder recorder([&](const msgbox::Shown &b) {
        boxes << b;
        paintsAtBox = paints;
    });
    // The button's own click: a shown window's mouse events go through the
    // window system, which a busy machine may be slow to hand on.
    f.borrar->click();
    repaint.stop();

    QVERIFY(!f.w.removalRunning());
    QVERIFY2(f.logText().startsWith(QStringLiteral("\r\n") + despacho + QStringLiteral(" validacion ")),
             qPrintable(f.logText()));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().text.startsWith(QStringLiteral("No se pudo escribir en el diario de borrados «") + file +
                                           QStringLiteral("»: el archivo sigue bloqueado por otro proceso tras esperar "
                                                          "2 s.\n")),
             qPrintable(boxes.first().text));
    // Painted while the journal waited: in a failed check no other pump runs.
    if (despacho != numero)
        QVERIFY2(paintsAtBox > 0, qPrintable(QString::number(paintsAtBox)));
    QCOMPARE(journalLines().size() + journalLines(true).size(), 0);
    if (despacho == numero)
        QCOMPARE(m_db->counts(numero), QList<qlonglong>(19, 0));
    QVERIFY(f.borrar->isEnabled());

    // Once the lock is free the next command is on record again.
    release();
    const Seen seen = remove(QStringLiteral("Cmd_Borrar"), QStringLiteral("otra vez"), false);
    QCOMPARE(seen.boxes.size(), 0);
    QCOMPARE(journalLines().size(), 1);
}

QProcessEnvironment TestJournalWindow::programEnv() const
{
    // No display of any kind: printing the journal must not need one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_STATE_HOME"), state());
    return env;
}

int TestJournalWindow::runProgram(const QStringList &args, const QProcessEnvironment &env, QByteArray *out,
                                  QByteArray *err)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TQV_PROGRAM), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -2;
    }
    *out = p.readAllStandardOutput();
    *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The journal's folder on a share whose server stops answering (its FUSE
// daemon stopped): Borrar still ends within the lines' bounds, the window is
// painted all along, the statements run, the operator is warned naming the
// folder and the bound, the system log hears the outcome, and the window
// closes without waiting for the threads the share holds. Once the share
// answers again, the file holds whole lines only.
void TestJournalWindow::journalFolderStopsAnswering()
{
    const QString under = m_tmp->filePath(QStringLiteral("state-real"));
    QVERIFY(QDir().mkpath(under + QStringLiteral("/tarquelvimostan")));
    QCOMPARE(::chmod(QFile::encodeName(under + QStringLiteral("/tarquelvimostan")).constData(), 0700), 0);
    tqvtest::StalledMirror mirror(under, state());
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    m_syslog.datagrams();

    MessageBoxRecorder boxes;
    auto f = std::make_unique<Window>();
    f->fill(numero, m_src, m_dst, false);
    f->showActive();
    QElapsedTimer clock;
    PaintCounter paints(f->log->viewport(), clock);
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] { f->log->viewport()->update(); });
    poke.start(100);
    mirror.stop();
    clock.start();
    QTest::mouseClick(f->borrar, Qt::LeftButton);
    const qint64 took = clock.elapsed();
    poke.stop();
    QElapsedTimer closing;
    closing.start();
    f.reset();
    const qint64 closed = closing.elapsed();

    // The opening line and the record each wait their 3 s bound, and
    // nothing else waits on the share.
    QVERIFY2(took >= 5500 && took < 12000, qPrintable(QString::number(took)));
    QVERIFY2(closed < 1500, qPrintable(QString::number(closed)));
    int during = 0;
    for (const qint64 t : paints.times)
        during += t > 500 && t < took - 500 ? 1 : 0;
    QVERIFY2(during >= 20, qPrintable(QString::number(during)));
    QCOMPARE(m_db->counts(numero), QList<qlonglong>(19, 0));
    QCOMPARE(m_db->counts(otro), QList<qlonglong>(19, 1));
    QCOMPARE(boxes.shown.size(), 1);
    const QString file = journal::archivoDelMes(QDateTime::currentDateTime());
    const QString text = boxes.shown.first().text;
    QCOMPARE(boxes.shown.first().icon, QMessageBox::Warning);
    // The record's warning, then that of the file of removed rows in the
    // same folder.
    QVERIFY2(text.startsWith(
                 QStringLiteral("No se pudo escribir en el diario de borrados «%1»: la carpeta «%2» no respondió "
                                "dentro del límite de 3 s.\n"
                                "La operación no se vio afectada, pero no quedó registrada en el diario.\n\n"
                                "No se pudo guardar el resguardo de las filas borradas «%2/resguardo-")
                     .arg(file, journalFolder())),
             qPrintable(text));
    const QStringList datagrams = m_syslog.datagrams();
    QCOMPARE(syslogLines(datagrams, true).size(), 1);
    const QStringList sys = syslogLines(datagrams);
    QCOMPARE(sys.size(), 1);
    QVERIFY2(sys.first().contains(QStringLiteral("resultado=borrado ")), qPrintable(sys.first()));

    // The threads the share held finish once it answers; whatever they
    // wrote is whole lines of this run.
    mirror.resume();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 3000)
        QTest::qWait(100);
    const QByteArray all = readAll(under + QStringLiteral("/tarquelvimostan/") + QFileInfo(file).fileName());
    QVERIFY(all.isEmpty() || all.endsWith('\n'));
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = parse(line);
        QVERIFY2(!o.isEmpty(), line.constData());
        QCOMPARE(o.value("despacho").toString(), numero);
    }
}

void TestJournalWindow::programPrintsTheRecords()
{
    // Three commands: a failed check, a removal with the copy, one with a
    // failing table.
    QVERIFY(writeFile(m_src + "C" + numero + ".RET", "c"));
    QVERIFY(writeFile(m_src + "I" + numero + ".RET", "i"));
    remove(QStringLiteral("Cmd_BorrarIND"), QStringLiteral("mal \"número\"\n"), true);
    remove(QStringLiteral("Cmd_Borrar"), numero, true);
    {
        Script script;
        script.failTable = QStringLiteral("CARATULA_CARATULA");
        script.failStep = 30;
        ScriptedComponentGuard guard(script);
        remove(QStringLiteral("Cmd_Borrar"), otro, false);
    }
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 3);
    const QProcessEnvironment env = programEnv();
    QByteArray out, err;

    QCOMPARE(runProgram({QStringLiteral("--diario")}, env, &out, &err), 0);
    QVERIFY2(err.isEmpty(), err.constData());
    const QString text = QString::fromUtf8(out);
    const QStringList blocks = text.split(QStringLiteral("\n\n"));
    QCOMPARE(blocks.size(), 3);
    QVERIFY2(blocks.at(0).startsWith(QStringLiteral("Despacho \"mal \\\"número\\\"\\n\" (BorrarIND): el número no "
                                                    "pasó la validación; no se borró nada\n")),
             qPrintable(blocks.at(0)));
    QVERIFY2(blocks.at(1).startsWith(
                 QStringLiteral("Despacho \"%1\" (Borrar): borrado y archivos RET devueltos\n").arg(numero)),
             qPrintable(blocks.at(1)));
    QVERIFY(blocks.at(1).contains(QStringLiteral("  Base de datos:      QSQLITE %1\n").arg(m_db->dbPath())));
    QVERIFY(blocks.at(1).contains(QStringLiteral("    CARATULA_CARATULA: 1 registro\n")));
    QVERIFY(blocks.at(1).contains(
        QStringLiteral("\n  Copiado:            %1I%2.RET -> %3I%2.RET\n").arg(m_src, numero, m_dst)));
    // The block's last line, the file of its removed rows: its line feed is
    // the separator's.
    QVERIFY2(blocks.at(1).section(QLatin1Char('\n'), -1).startsWith(QStringLiteral("  Resguardo:          resguardo-")),
             qPrintable(blocks.at(1)));
    QVERIFY2(blocks.at(2).startsWith(QStringLiteral("Despacho \"%1\" (Borrar): el borrado falló\n").arg(otro)),
             qPrintable(blocks.at(2)));
    QVERIFY(blocks.at(2).contains(
        QStringLiteral("    CARATULA_CARATULA: error 3113 (se perdió la conexión con el servidor) en el paso 30\n")));
    QVERIFY(text.endsWith(QLatin1Char('\n')));

    // A count: the last ones, still oldest first.
    QCOMPARE(runProgram({QStringLiteral("--diario"), QStringLiteral("2")}, env, &out, &err), 0);
    const QStringList two = QString::fromUtf8(out).split(QStringLiteral("\n\n"));
    QCOMPARE(two.size(), 2);
    QCOMPARE(two.at(0), blocks.at(1));
    QCOMPARE(two.at(1), blocks.at(2));

    // Raw: the file's own lines, each one JSON object.
    for (const QStringList &args : {QStringList{"--diario", "--json"}, QStringList{"--json", "--diario", "3"},
                                    QStringList{"--diario=20", "--json"}}) {
        QCOMPARE(runProgram(args, env, &out, &err), 0);
        QVERIFY2(err.isEmpty(), err.constData());
        QVERIFY(out.endsWith('\n'));
        QList<QByteArray> printed = out.split('\n');
        printed.removeLast();
        QCOMPARE(printed, lines);
        for (const QByteArray &line : printed)
            QVERIFY(!parse(line).isEmpty());
    }
    QCOMPARE(runProgram({QStringLiteral("--diario"), QStringLiteral("1"), QStringLiteral("--json")}, env, &out, &err),
             0);
    QCOMPARE(out, lines.last() + '\n');

    // What cannot be understood prints nothing and ends with status 2.
    for (const QStringList &args : {QStringList{"--diario", "0"}, QStringList{"--diario", "-1"},
                                    QStringList{"--diario", "veinte"}, QStringList{"--json"}}) {
        QCOMPARE(runProgram(args, env, &out, &err), 2);
        QVERIFY2(out.isEmpty(), out.constData());
        QVERIFY(err.startsWith("tarquelvimostan: "));
    }
}

void TestJournalWindow::demoRemovalIsOnRecord()
{
    // The demo set-up that ./run.sh makes, and the real program run in it by
    // a scripted operator.
    const QString demo = m_tmp->filePath(QStringLiteral("demo"));
    QProcess prepare;
    prepare.start(QStringLiteral("bash"), {qEnvironmentVariable("TQV_SOURCE_DIR") + "/scripts/demo/prepare", demo});
    QVERIFY(prepare.waitForFinished(120000));
    QCOMPARE(prepare.exitCode(), 0);
    const QStringList numbers = QString::fromUtf8(prepare.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!numbers.isEmpty());
    const QString number = numbers.first();

    QProcessEnvironment env = tqvtest::operatorEnvironment(QStringLiteral(TQV_TEST_PLUGIN_DIR),
                                                           m_tmp->filePath(QStringLiteral("informe.json")), number);
    env.insert(QStringLiteral("QVXMAIN_INI"), demo + QStringLiteral("/QvxMain.ini"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_tmp->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), state());
    QByteArray out, err;
    QCOMPARE(runProgram({}, env, &out, &err), 0);
    const QJsonObject report =
        QJsonDocument::fromJson(readAll(m_tmp->filePath(QStringLiteral("informe.json")))).object();
    QCOMPARE(report.value("typed").toString(), number);
    QCOMPARE(report.value("boxes").toArray().size(), 0);
    const QString log = report.value("log").toString();
    QVERIFY2(log.endsWith(QStringLiteral("\n%1 Fin del Proceso").arg(number)), qPrintable(log));

    // The record holds what the log showed, table by table.
    const QList<QByteArray> lines = journalLines();
    QCOMPARE(lines.size(), 1);
    const QJsonObject r = parse(lines.first());
    QCOMPARE(r.value("despacho").toString(), number);
    QCOMPARE(r.value("resultado").toString(), QStringLiteral("borrado"));
    QCOMPARE(r.value("base").toObject(), QJsonObject({{"driver", "QSQLITE"}, {"nombre", demo + "/historial.db"}}));
    const QJsonArray sentencias = r.value("sentencias").toArray();
    QCOMPARE(sentencias.size(), 19);
    for (int t = 0; t < 19; ++t) {
        const QJsonObject s = sentencias.at(t).toObject();
        QVERIFY2(log.contains(QStringLiteral("[%1: Registros afectados %2]")
                                  .arg(Mod_Main::Sentencia(tabla(t), columna(t), number))
                                  .arg(s.value("filas").toInteger())),
                 qPrintable(tabla(t)));
        QVERIFY(s.value("filas").toInteger() > 0);
    }
    // The program's own system log line, from its own process.
    const QStringList sys = syslogLines(m_syslog.datagrams());
    QCOMPARE(sys.size(), 1);
    QVERIFY2(sys.first().contains(QStringLiteral("resultado=borrado boton=\"Borrar\" despacho=\"%1\"").arg(number)),
             qPrintable(sys.first()));

    QCOMPARE(runProgram({QStringLiteral("--diario")}, programEnv(), &out, &err), 0);
    const QString text = QString::fromUtf8(out);
    QVERIFY2(text.startsWith(QStringLiteral("Despacho \"%1\" (Borrar): borrado\n").arg(number)), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("  Sentencias:         19, con error 0")));
}

QTEST_MAIN(TestJournalWindow)
#include "tst_journal_window.moc"
