// The removal journal: one record per removal command, appended whole to a
// monthly file of the user's own; its outcome in the system log; the reader.
#include "journal/Diario.h"
#include "journal/Lectura.h"

#include "ProgramInfo.h"
#include "automation/AutomationRegistry.h"
#include "platform/JournalFile.h"
#include "platform/SystemLog.h"
#include "removal/Mod_Main.h"
#include "support/Despachos.h"
#include "support/FaultKit.h"
#include "support/ScratchFolder.h"
#include "support/SyslogSocket.h"
#include "widgets/TextBox.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>
#include <QtCore/QSysInfo>
#include <QtCore/QUuid>
#include <QtTest/QTest>

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tqvtest;

namespace
{

// The courses a removal can take, played back by drive() and matched with their outcomes in
// kinds_data(). They differ in how far the run gets: FailedCheck stops at the check,
// MissingComponent before the first table, FailingTable after all 19 tables, and the others reach
// the question about processing again. A new value needs its branch in drive(), a row in
// kinds_data() and, if it copies files, its expected object in kinds().
enum class Kind {
    PassNoCopy,
    PassCopy,
    PassCopyIND,
    FailedCheck,
    FailingTable,
    MissingComponent,
    CopyError,
    MissingSource
};

// kinds() spells out the RET file names with 12345ABCD123456Z, while drive() builds them from this
// number, so the shared sample has to keep that value for the copy cases to agree.
const QString &numero = tqvtest::numeroDeEjemplo;
using tqvtest::readAll;
using tqvtest::snapshot;
const auto parse = tqvtest::parseObject;

// The name of the table at position i of the deletion list. Both drive() and the checks go through
// it, so an index means the same table when a statement is reported and when its record is read
// back.
QString tabla(int i) { return QString::fromLatin1(Mod_Main::TablasBorrado().at(std::size_t(i)).tabla); }

// What the procedures report, in the order in which they run, for each kind
// of removal command.
void drive(journal::Ejecucion &run, Kind kind, const QString &despacho, const QString &origen, const QString &destino)
{
    // A failed check ends the procedure at once. Nothing is said about the deletion, so the record
    // keeps null for it rather than false.
    if (kind == Kind::FailedCheck) {
        run.validacion(false);
        return;
    }
    run.validacion(true);
    if (kind == Kind::MissingComponent) {
        // This error belongs to no table: it goes into the record's own error_borrado field, and
        // the list of statements stays empty. The false that follows turns the outcome into
        // borrado_fallido.
        run.errorBorrado(429, QStringLiteral("No se puede crear el objeto «Corvalith.QvxMain»"));
        run.borrado(false);
        return;
    }
    // The database, as the real component describes it from the parameter
    // file (the opening line is another test's matter).
    try {
        // The component reads the file named by QVXMAIN_INI, which init() points into the case's
        // own folder. A case that wants a database in its record therefore has to write that file
        // before it calls drive().
        const automation::ObjectPtr qvx = automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId));
        qvx->call(QStringLiteral("LoadParameters"), {});
        run.registro().base = journal::baseDe(*qvx);
    } catch (const automation::AutomationError &) {
        // No parameter file: the record names no database.
    }
    // Row counts run 0, 1, 2, 0, 1, 2 and so on. Over 19 tables that is six whole rounds of 3 and
    // a final 0, so a run without failures deletes 18 rows in total, the figure
    // refusedAfterOpening() looks for in the printed block.
    for (int i = 0; i < 19; ++i) {
        // Only the fifth table fails, and the loop goes on with the fourteen after it: one failing
        // statement does not end the removal. It is reported with step 30 and no row count, so its
        // entry must come out without "filas".
        if (kind == Kind::FailingTable && i == 4)
            run.sentenciaFallida(tabla(i), 3113, QStringLiteral("se perdió la conexión con el servidor"), 30,
                                 std::nullopt);
        else
            run.sentencia(tabla(i), i % 3);
    }
    // The verdict on the whole deletion comes after all the statements. One failed table is enough
    // to make it false, and the question about processing again is then never reached.
    run.borrado(kind != Kind::FailingTable);
    if (kind == Kind::FailingTable)
        return;
    // Only a run that deleted everything gets here. PassNoCopy answers no, which leaves "copia"
    // null in the record; each other kind answers yes and then reports what became of the files.
    run.volverAProcesar(kind != Kind::PassNoCopy);
    const QString c = QStringLiteral("C") + despacho + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + despacho + QStringLiteral(".RET");
    switch (kind) {
    case Kind::PassCopy:
    case Kind::PassCopyIND:
        run.copiado(origen + c, destino + c);
        run.copiado(origen + i, destino + i);
        break;
    case Kind::CopyError:
        run.copiado(origen + c, destino + c);
        run.errorCopia(70, QStringLiteral("Permiso denegado: ") + destino + i);
        break;
    case Kind::MissingSource:
        run.faltaOrigen(origen + i);
        break;
    default:
        break;
    }
}

// The file's lines without their line feeds. The last line feed is dropped before the split, as it
// would otherwise add an empty entry, and an empty file gives no lines rather than one empty line.
// That keeps size() equal to the number of lines written.
QList<QByteArray> lines(const QString &path)
{
    QByteArray all = readAll(path);
    if (all.endsWith('\n'))
        all.chop(1);
    return all.isEmpty() ? QList<QByteArray>{} : all.split('\n');
}

// Tells whether the bytes are whole, valid UTF-8. The decoder is stateless, so a sequence cut off
// at the end counts as an error instead of being kept for a next call.
bool validUtf8(const QByteArray &bytes)
{
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens when the result is turned into a QString, so this otherwise unused
    // variable is needed: without it hasError() would have nothing to report.
    const QString s = d.decode(bytes);
    return !d.hasError();
}

// The permission bits of the path, with the set-id and sticky bits included, or -1 when it cannot
// be examined. No real mode equals -1, so a missing file fails a comparison instead of passing it.
// A link is followed to its target.
int mode(const QString &path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// What a folder holds, entry by entry, without following a link or opening
// anything but a regular file: type, permissions, owner, names, contents.
QStringList estado(const QString &folder)
{
    // One text line for each entry, so that two calls can be compared before and after a step and
    // a difference shows which entry changed. The QDir::System flag is what brings in FIFOs and
    // links whose target is gone; the folder passed in gets no line itself, only what is below it.
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        struct stat st {
        };
        // lstat() describes a link itself and not its target, so a file swapped for a link to an
        // identical file still shows as a change. An entry that cannot be examined gets a question
        // mark and stays in the list.
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0) {
            out << p + QStringLiteral(" ?");
            continue;
        }
        // The permissions stand as four octal digits between blanks, for instance " 0700 ".
        // notTheUsersOwn() relies on that form when it replaces the folder's expected mode in
        // these lines.
        QString e = QStringLiteral("%1 %2 %3 uid=%4 links=%5")
                        .arg(p)
                        .arg(uint(st.st_mode & S_IFMT), 0, 8)
                        .arg(uint(st.st_mode & 07777), 4, 8, QLatin1Char('0'))
                        .arg(st.st_uid)
                        .arg(qulonglong(st.st_nlink));
        // Contents are read for regular files alone. Opening a FIFO that nobody writes to would
        // block the test here.
        if (S_ISREG(st.st_mode))
            e += QLatin1Char(' ') + QString::fromLatin1(readAll(p).toHex());
        if (S_ISLNK(st.st_mode))
            e += QStringLiteral(" -> ") + QFile::symLinkTarget(p);
        out << e;
    }
    // A folder is listed in no promised order, so two lists of the same state are only comparable
    // once sorted.
    out.sort();
    return out;
}

// A character that must never stand raw in the journal or reach the
// terminal from it: a C0 or C1 control, DEL, a line or paragraph separator,
// an invisible format character (the bidirectional controls among them),
// a noncharacter, half a character.
bool escondido(char32_t c)
{
    // The ranges name the controls, separators, embeddings and isolates; the category test at the
    // end adds the other format characters, such as the zero width space U+200B, the soft hyphen
    // U+00AD and the tag characters beyond U+FFFF.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || QChar::isSurrogate(c) || QChar::isNonCharacter(c) ||
           QChar::category(c) == QChar::Other_Format;
}

// The first hidden character in the text, other than the line feeds given.
std::optional<char32_t> primerEscondido(const QString &texto, bool lineasPermitidas)
{
    // The text is taken as code points, not UTF-16 units. A tag character such as U+E0041 is then
    // tested as the one format character it is, and an ordinary letter outside the BMP is not
    // mistaken for two surrogates.
    for (const char32_t c : texto.toUcs4())
        if (escondido(c) && !(lineasPermitidas && c == U'\n'))
            return c;
    return std::nullopt;
}

// A helper process of the tests, started; empty when it did not start.
std::unique_ptr<QProcess> iniciarAyudante(const QProcessEnvironment &env, const QStringList &args,
                                          const QByteArray &listo)
{
    // Starts the helper and returns it only after it has printed the word in listo, that is, once
    // it holds its lock or has its run open. Callers can act on that state without sleeping. The
    // helper's standard error passes through to the test's own.
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(TQV_JOURNAL_HELPER), args);
    QByteArray out;
    // The output is gathered over several reads, as the word may arrive in pieces. The loop ends
    // without it when the helper closes or stays silent for 30 seconds; the process is then killed
    // and the caller gets a null pointer, which it must check.
    while (p->waitForReadyRead(30000)) {
        out += p->readAllStandardOutput();
        if (out.contains(listo))
            return p;
    }
    p->kill();
    p->waitForFinished();
    return nullptr;
}

// Ends a helper, also one that was stopped with SIGSTOP. It returns only when the process is gone,
// so a file lock that the helper held is free again by then.
void terminarAyudante(QProcess &p)
{
    ::kill(pid_t(p.processId()), SIGCONT);
    p.kill(); // SIGKILL: the process gets no chance to write anything more
    p.waitForFinished();
}

// A local time with exactly three digits of milliseconds and a numeric offset, such as
// 2026-12-01T09:00:00.000-03:00. A bare "Z" or a time without an offset does not match.
const QRegularExpression
    isoConOffset(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));

} // namespace

// Each case works in a state folder, a runtime folder and a parameter file of its own, set through
// the environment by init(), while the settings home, the log socket and the journal object serve
// the whole run. Runs made in this process go through m_diario; cases that need a second writer, a
// fresh reader or other settings start the helper program with the environment from helperEnv().
class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void systemLogNeverWaits();

    void kinds_data();
    void kinds();
    void database_data();
    void database();
    void eachRunItsOwnReports();
    void permissions();
    void concurrentAppend();
    void unwritable_data();
    void unwritable();
    void oddNumber_data();
    void oddNumber();
    void syslogSeam_data();
    void syslogSeam();
    void localOffset();
    void reader();
    void readerEmptyAndBroken();
    void notTheUsersOwn_data();
    void notTheUsersOwn();
    void openingLine();
    void flushOffTheWritersPath();
    void killedMidRemoval();
    void lockHeldByAnotherProcess_data();
    void lockHeldByAnotherProcess();
    void hiddenCharactersNeverShowRaw();
    void refusedAfterOpening_data();
    void refusedAfterOpening();
    void readerAppliesTheWritersRules_data();
    void readerAppliesTheWritersRules();
    void readerFromTheEnd();
    void readerPastAHugeLine();
    void programEndsWithTheFolderStalled();

private:
    // Only the path: init() does not create this folder. permissions() depends on that, as it
    // checks the mode the journal gives to a state folder it had to make itself.
    QString state() const { return m_tmp->filePath(QStringLiteral("state")); }
    // Where the session's files go, the notes of refused records among them. Like the state
    // folder, it is not created in advance.
    QString runtime() const { return m_tmp->filePath(QStringLiteral("runtime")); }
    // What another process's `--diario` prints: exit code, stdout, stderr.
    struct Impreso {
        // Stays -1 when the process did not finish in time or ended by a signal, so neither case
        // can pass for an exit code of the reader.
        int codigo = -1;
        QString out, err;
    };
    // Variables in extra are laid over those of helperEnv() and win over them;
    // readerPastAHugeLine() passes its memory limit this way.
    Impreso imprimirEnOtroProceso(int n, bool json, const QProcessEnvironment &extra = {}) const;
    QProcessEnvironment helperEnv(const QString &configHome, const QString &socket) const;

    // Separate from the cases' folders because the settings home is read once and the log socket
    // stays bound across cases, so both must outlast any m_tmp.
    std::unique_ptr<QTemporaryDir> m_base; // settings home and the syslog socket, for the whole run
    // Replaced by init() before each case, which removes the folder of the case before.
    std::unique_ptr<QTemporaryDir> m_tmp;  // each case's own
    // Its datagrams() call hands over what has arrived and leaves the queue empty. Cases call it
    // once just to clear what their preparation sent, and again to count what the step under test
    // sent.
    tqvtest::SyslogSocket m_syslog;        // in place of the system log
    // One object for all cases, though the state folder changes between them. Its flushes may
    // still be pending when a run has ended; a case that cares about open files calls
    // esperarAsentados() first.
    journal::Diario m_diario;              // the program's journal
};

void TestJournal::initTestCase()
{
    m_base = scratchFolder(QStringLiteral("tqv-journal"));
    QVERIFY(m_base->isValid());
    // Before any settings are read: Qt takes the settings home once.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_base->filePath(QStringLiteral("config"))));
    const QByteArray path = QFile::encodeName(m_base->filePath(QStringLiteral("log")));
    // The socket has to be bound before the first run of any case, as nearly every case counts the
    // lines that reach it. Cases that start a helper pass the socket's path on from the
    // environment variable named by variableSocketSyslog.
    const QString why = m_syslog.bind(QFile::decodeName(path));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestJournal::cleanupTestCase() { m_syslog.close(); }

void TestJournal::init()
{
    m_syslog.datagrams(); // what earlier cases left
    // Assigning the new folder destroys the old QTemporaryDir, and with it the former case's
    // files. The environment is then pointed at the new paths, so no record of one case can be
    // read by the next.
    m_tmp = scratchFolder(QStringLiteral("tqv-journal-case"));
    QVERIFY(m_tmp->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(state()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
    // The file itself does not exist until a case writes it. Without it a record has null for its
    // database, which is the first row of database_data().
    qputenv("QVXMAIN_INI", QFile::encodeName(m_tmp->filePath(QStringLiteral("QvxMain.ini"))));
}

// The environment for a helper: this process's own with the journal's folders, the settings home
// and the log socket set. Since it starts from the current environment, QVXMAIN_INI as set by
// init() reaches the helper too. Cases that do not look at the system log pass an empty socket
// path.
QProcessEnvironment TestJournal::helperEnv(const QString &configHome, const QString &socket) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    env.insert(QString::fromLatin1(journal::variableSocketSyslog), socket);
    return env;
}

void TestJournal::kinds_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("resultado");
    // True for the three rows in which everything asked for was done. It decides the priority
    // expected in the system log and nothing in the journal line.
    QTest::addColumn<bool>("completo");

    QTest::newRow("passing, box not ticked") << Kind::PassNoCopy << "borrado" << true;
    QTest::newRow("passing, with the copy") << Kind::PassCopy << "borrado_y_copiado" << true;
    QTest::newRow("passing, IND button, with the copy") << Kind::PassCopyIND << "borrado_y_copiado" << true;
    QTest::newRow("failed check") << Kind::FailedCheck << "validacion_fallida" << false;
    QTest::newRow("one failing table") << Kind::FailingTable << "borrado_fallido" << false;
    QTest::newRow("missing component") << Kind::MissingComponent << "borrado_fallido" << false;
    QTest::newRow("copy error") << Kind::CopyError << "copia_fallida" << false;
    QTest::newRow("missing source file") << Kind::MissingSource << "falta_origen" << false;
}

// Runs each kind through drive() and checks the one line it leaves, field by field: outcome,
// identity, times, statements, errors and copies. It then checks that the line reads back to the
// same record and that the system log got its single line with the right priority.
void TestJournal::kinds()
{
    QFETCH(Kind, kind);
    QFETCH(QString, resultado);
    QFETCH(bool, completo);

    tqvtest::writeAll(m_tmp->filePath(QStringLiteral("QvxMain.ini")),
                      "[HISTORIAL]\ndriver=QSQLITE\ndatabase=/srv/aduana/historial.db\n");
    const QString origen = QStringLiteral("/srv/ret/origen/");
    const QString destino = QStringLiteral("/srv/ret/destino/");
    const QString boton = kind == Kind::PassCopyIND ? QStringLiteral("BorrarIND") : QStringLiteral("Borrar");
    // Taken before and after the run, these two times enclose the record's start and end, so the
    // times can be checked without knowing them in advance.
    const QDateTime antes = QDateTime::currentDateTime();
    QString archivo;
    journal::Registro registro;
    {
        journal::Ejecucion run(m_diario, boton, numero);
        drive(run, kind, numero, origen, destino);
        QCOMPARE(run.terminar(), QString());
        archivo = run.archivo();
        // The record is copied while the run still exists, to be compared below with what the
        // reader makes of the written line.
        registro = run.registro();
    }
    const QDateTime despues = QDateTime::currentDateTime();

    QCOMPARE(archivo, state() + QStringLiteral("/tarquelvimostan/diario-") + antes.toString(QStringLiteral("yyyy-MM")) +
                          QStringLiteral(".jsonl"));
    const QList<QByteArray> ls = lines(archivo);
    QCOMPARE(ls.size(), 1); // the scope's end after terminar() writes nothing more
    const QJsonObject o = parse(ls.first());

    QCOMPARE(o.value("resultado").toString(), resultado);
    QCOMPARE(o.value("boton").toString(), boton);
    QCOMPARE(o.value("despacho").toString(), numero);
    QCOMPARE(o.value("version").toString(), QString::fromLatin1(programinfo::version));
    QCOMPARE(o.value("equipo").toString(), QSysInfo::machineHostName());
    // The user's name depends on who runs the tests, so only its presence can be checked.
    QVERIFY(!o.value("usuario").toString().isEmpty());
    // Known once the component is prepared.
    QCOMPARE(o.value("base").toObject(),
             kind == Kind::FailedCheck || kind == Kind::MissingComponent
                 ? QJsonObject()
                 : QJsonObject({{"driver", "QSQLITE"}, {"nombre", "/srv/aduana/historial.db"}}));
    for (const char *k : {"inicio", "fin"}) {
        const QString t = o.value(k).toString();
        QVERIFY2(isoConOffset.match(t).hasMatch(), qPrintable(t));
    }
    const QDateTime inicio = QDateTime::fromString(o.value("inicio").toString(), Qt::ISODateWithMs);
    const QDateTime fin = QDateTime::fromString(o.value("fin").toString(), Qt::ISODateWithMs);
    // The four times must come in order: test start, run start, run end, test end. Equal times
    // pass, as the run may take less than a millisecond.
    QVERIFY(antes.msecsTo(inicio) >= 0 && inicio.msecsTo(fin) >= 0 && fin.msecsTo(despues) >= 0);

    const bool checked = kind != Kind::FailedCheck;
    QCOMPARE(o.value("validacion"), QJsonValue(checked));

    const QJsonArray sentencias = o.value("sentencias").toArray();
    // Statements are expected only when the check passed and the component could be made. Any such
    // run has all 19, the one with a failing table included.
    const bool deleted = checked && kind != Kind::MissingComponent;
    QCOMPARE(sentencias.size(), deleted ? 19 : 0);
    for (int i = 0; i < sentencias.size(); ++i) {
        const QJsonObject s = sentencias.at(i).toObject();
        QCOMPARE(s.value("tabla").toString(), tabla(i));
        if (kind == Kind::FailingTable && i == 4) {
            // The failing statement must lack the "filas" key altogether. A 0 there would say that
            // the statement ran and found no rows, which is not what is known.
            QVERIFY(!s.contains("filas"));
            QCOMPARE(s.value("error").toObject(),
                     QJsonObject({{"numero", 3113}, {"descripcion", "se perdió la conexión con el servidor"}}));
            QCOMPARE(s.value("paso").toInt(), 30);
        } else {
            QCOMPARE(s.value("filas"), QJsonValue(i % 3));
            QVERIFY(!s.contains("error"));
        }
    }
    // The error of the deletion as a whole is filled in only when no table can be blamed. With a
    // failing table the error stands in that table's entry and this field is null.
    if (kind == Kind::MissingComponent)
        QCOMPARE(o.value("error_borrado").toObject(),
                 QJsonObject({{"numero", 429}, {"descripcion", "No se puede crear el objeto «Corvalith.QvxMain»"}}));
    else
        QVERIFY(o.value("error_borrado").isNull());

    const bool passed = deleted && kind != Kind::FailingTable;
    // Three values with three meanings: null when the check failed and no deletion was tried,
    // false when it was tried and did not pass, true when it did. The next field follows the same
    // idea and is null unless the operator was asked.
    QCOMPARE(o.value("borrado"), checked ? QJsonValue(passed) : QJsonValue(QJsonValue::Null));
    QCOMPARE(o.value("volver_a_procesar"),
             passed ? QJsonValue(kind != Kind::PassNoCopy) : QJsonValue(QJsonValue::Null));

    const QString c = QStringLiteral("C12345ABCD123456Z.RET");
    const QString i = QStringLiteral("I12345ABCD123456Z.RET");
    const auto par = [&](const QString &f) { return QJsonObject({{"origen", origen + f}, {"destino", destino + f}}); };
    // The whole object is compared, so an additional key or a missing empty list fails too. A kind
    // that copies nothing expects null, which differs from an object with empty lists: with
    // MissingSource the copy was asked for and found no source.
    QJsonValue copia;
    switch (kind) {
    case Kind::PassCopy:
    case Kind::PassCopyIND:
        copia = QJsonObject(
            {{"archivos", QJsonArray({par(c), par(i)})}, {"error", QJsonValue()}, {"faltan", QJsonArray()}});
        break;
    case Kind::CopyError:
        copia =
            QJsonObject({{"archivos", QJsonArray({par(c)})},
                         {"error", QJsonObject({{"numero", 70}, {"descripcion", "Permiso denegado: " + destino + i}})},
                         {"faltan", QJsonArray()}});
        break;
    case Kind::MissingSource:
        copia =
            QJsonObject({{"archivos", QJsonArray()}, {"error", QJsonValue()}, {"faltan", QJsonArray({origen + i})}});
        break;
    default:
        copia = QJsonValue(QJsonValue::Null);
        break;
    }
    QCOMPARE(o.value("copia"), copia);

    // What the reader makes of the line is what was collected.
    const std::optional<journal::Registro> leido = journal::desdeJson(ls.first());
    QVERIFY(leido);
    // Nothing may be lost on the way to the file and back, and writing the record read must give
    // the same bytes again. The reader prints stored records through this same pair of functions.
    QVERIFY(*leido == registro);
    QCOMPARE(journal::aJson(*leido), ls.first());

    // The system log: one line, notice for a completed removal, warning
    // otherwise, user facility.
    const QStringList sent = m_syslog.datagrams();
    // One line and not two: drive() never opens the run, so only its outcome is sent. Runs that
    // write an opening line send two, as notTheUsersOwn() counts.
    QCOMPARE(sent.size(), 1);
    // The number is the facility times 8 plus the severity. Facility 1 is user, so 1 × 8 + 5 gives
    // 13 for a notice and 1 × 8 + 4 gives 12 for a warning.
    const QString pri = completo ? QStringLiteral("<13>") : QStringLiteral("<12>");
    QVERIFY2(sent.first().startsWith(pri), qPrintable(sent.first()));
    QVERIFY2(
        sent.first().contains(QStringLiteral(" tarquelvimostan[%1]: resultado=%2 ").arg(::getpid()).arg(resultado)),
        qPrintable(sent.first()));
}

void TestJournal::database_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QJsonValue>("base");
    // Pieces of the parameter file that must appear neither in the journal line nor in the system
    // log.
    QTest::addColumn<QStringList>("secretos");

    QTest::newRow("no parameter file") << QByteArray() << QJsonValue(QJsonValue::Null) << QStringList();
    // Of a named connection only the driver and the database stay. Host, port, user and options
    // are each searched for, so a field added to the record by mistake would be noticed.
    QTest::newRow("PostgreSQL with user, host and options")
        << QByteArray("[HISTORIAL]\ndriver=QPSQL\ndatabase=aduana\nhost=db.oficina\nport=5433\nuser=operador\n"
                      "options=\"sslmode=require;connect_timeout=7\"\n")
        << QJsonValue(QJsonObject({{"driver", "QPSQL"}, {"nombre", "aduana"}}))
        << QStringList{"db.oficina", "operador", "sslmode", "connect_timeout", "5433"};
    // The password stands in braces and contains a semicolon, so splitting the string at each
    // semicolon would leave its second half behind as a field of its own. Both halves are searched
    // for. The lower-case section name must be accepted as well.
    QTest::newRow("ODBC connection string with a password")
        << QByteArray("[historial]\ndriver=QODBC\n"
                      "database=\"DRIVER={MariaDB Unicode};SERVER=db;DATABASE=aduana;UID=op;PWD={s3cr;eto}\"\n")
        << QJsonValue(QJsonObject({{"driver", "QODBC"}, {"nombre", "DRIVER={MariaDB Unicode};DATABASE=aduana"}}))
        << QStringList{"s3cr", "eto", "UID=op", "SERVER=db"};
    QTest::newRow("ODBC DSN and password")
        << QByteArray("[HISTORIAL]\ndriver=QODBC\ndatabase=\"DSN=aduana;Pwd=clave\"\n")
        << QJsonValue(QJsonObject({{"driver", "QODBC"}, {"nombre", "DSN=aduana"}})) << QStringList{"clave", "Pwd"};
    // Parameters of another section are not those of the removal, so the record names no database,
    // the same as with no file at all.
    QTest::newRow("another entity only") << QByteArray("[OTRA]\ndriver=QSQLITE\ndatabase=/x.db\n")
                                         << QJsonValue(QJsonValue::Null) << QStringList{"/x.db"};
}

void TestJournal::database()
{
    QFETCH(QByteArray, ini);
    QFETCH(QJsonValue, base);
    QFETCH(QStringList, secretos);
    if (!ini.isEmpty())
        QVERIFY(tqvtest::writeAll(m_tmp->filePath(QStringLiteral("QvxMain.ini")), ini));
    QString archivo;
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        // The folders are left empty because this kind copies nothing, so they never reach the
        // record.
        drive(run, Kind::PassNoCopy, numero, {}, {});
        QCOMPARE(run.terminar(), QString());
        archivo = run.archivo();
    }
    const QList<QByteArray> ls = lines(archivo);
    QCOMPARE(ls.size(), 1);
    QCOMPARE(parse(ls.first()).value("base"), base);
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    // The text is searched in the raw bytes of the line and not in one field, so a secret is found
    // wherever it might have slipped in.
    for (const QString &s : secretos) {
        QVERIFY2(!ls.first().contains(s.toUtf8()),
                 qPrintable(s + QStringLiteral(" in ") + QString::fromUtf8(ls.first())));
        QVERIFY2(!sent.first().contains(s), qPrintable(s));
    }
}

void TestJournal::eachRunItsOwnReports()
{
    // Two runs open at once: each keeps what the procedures given it
    // report, and a procedure given none reports to neither.
    platform::MemoryTextBox log;
    {
        journal::Ejecucion outer(m_diario, QStringLiteral("Borrar"), QStringLiteral("outer"));
        QVERIFY(Mod_Main::ValidarDespacho(numero, log, &outer));
        {
            journal::Ejecucion inner(m_diario, QStringLiteral("BorrarIND"), QStringLiteral("inner"));
            // The text "inner" does not pass the check, so this run records false while the outer
            // one, checked with a proper number, has true. Mixed-up reports would show in the
            // values compared below.
            QVERIFY(!Mod_Main::ValidarDespacho(QStringLiteral("inner"), log, &inner));
            QVERIFY(!Mod_Main::ValidarDespacho(QStringLiteral("nadie"), log, nullptr));
            // Reported to the outer run while the inner one is open: a report goes to the object
            // it is called on and not to the latest run opened.
            outer.sentencia(tabla(0), 5);
            QCOMPARE(inner.registro().validacion, std::optional<bool>(false));
            QVERIFY(inner.registro().sentencias.isEmpty());
        }
        QCOMPARE(outer.registro().validacion, std::optional<bool>(true));
        QCOMPARE(outer.registro().sentencias.size(), 1);
        QVERIFY(outer.archivo().isEmpty()); // nothing is written before the run ends
        // The scope ends without terminar(): it still leaves its record.
    }
    const QDir dir(state() + QStringLiteral("/tarquelvimostan"));
    const QStringList files = dir.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QList<QByteArray> ls = lines(dir.filePath(files.first()));
    // The inner run ended first and so wrote first. The order of lines is that of endings, not of
    // beginnings.
    QCOMPARE(ls.size(), 2);
    const QJsonObject inner = parse(ls.at(0));
    const QJsonObject outer = parse(ls.at(1));
    QCOMPARE(inner.value("despacho").toString(), QStringLiteral("inner"));
    QCOMPARE(inner.value("resultado").toString(), QStringLiteral("validacion_fallida"));
    QCOMPARE(outer.value("despacho").toString(), QStringLiteral("outer"));
    // The outer run has a passed check and one statement but no verdict on the deletion, so its
    // end by leaving the scope is recorded as interrupted, with the verdict null.
    QCOMPARE(outer.value("resultado").toString(), QStringLiteral("interrumpido"));
    QCOMPARE(outer.value("sentencias").toArray().size(), 1);
    QVERIFY(outer.value("borrado").isNull());
    QVERIFY(inner.value("ejecucion").toString() != outer.value("ejecucion").toString());

    // A report after the end changes nothing that was written.
    journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
    QCOMPARE(run.terminar(), QString());
    // After terminar() the record is closed: the late report must leave the field unset, so the
    // object in memory keeps agreeing with the line in the file.
    run.borrado(true);
    QVERIFY(!run.registro().borrado);
}

void TestJournal::permissions()
{
    // Missing parents are made private; a journal folder made wider by hand
    // is narrowed again; the umask cannot widen the file. (A file made wider
    // is refused: see notTheUsersOwn.)
    const mode_t old = ::umask(0);
    QString first;
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        QCOMPARE(run.terminar(), QString());
        first = run.archivo();
    }
    QCOMPARE(mode(state()), 0700);
    QCOMPARE(mode(state() + QStringLiteral("/tarquelvimostan")), 0700);
    QCOMPARE(mode(first), 0600);
    // Opens the folder to everyone; the next run must bring it back to 0700 and still write its
    // record, which is why two lines are expected afterwards.
    QCOMPARE(::chmod(QFile::encodeName(state() + QStringLiteral("/tarquelvimostan")).constData(), 0777), 0);
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        QCOMPARE(run.terminar(), QString());
    }
    ::umask(old);
    QCOMPARE(mode(state() + QStringLiteral("/tarquelvimostan")), 0700);
    QCOMPARE(mode(first), 0600);
    QCOMPARE(lines(first).size(), 2);

    // Without XDG_STATE_HOME (or with a relative one) the journal is in
    // ~/.local/state.
    qputenv("HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("home"))));
    // A relative path must be ignored and not resolved against the current folder. The next check,
    // with the variable unset, expects the same folder. init() sets the variable again for the
    // next case.
    qputenv("XDG_STATE_HOME", "relative/state");
    const QString home = m_tmp->filePath(QStringLiteral("home/.local/state/tarquelvimostan"));
    QCOMPARE(journal::carpeta(), home);
    qunsetenv("XDG_STATE_HOME");
    QCOMPARE(journal::carpeta(), home);
    // The month in the name comes from the time given: 31 March at 23:59 still belongs to 2027-03.
    QCOMPARE(journal::archivoDelMes(QDateTime(QDate(2027, 3, 31), QTime(23, 59))),
             home + QStringLiteral("/diario-2027-03.jsonl"));
}

// Two helper processes append 300 records each to the same monthly file at the same time. The
// numbers are tagged A-0 to A-299 and B-0 to B-299, so a lost, doubled or torn line can be noticed
// afterwards.
void TestJournal::concurrentAppend()
{
    const int each = 300;
    QList<QProcess *> writers;
    for (const char *tag : {"A", "B"}) {
        auto *p = new QProcess(this);
        p->setProcessEnvironment(helperEnv(m_base->filePath(QStringLiteral("config")), QString()));
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(TQV_JOURNAL_HELPER),
                 {QStringLiteral("append"), QString::number(each), QLatin1String(tag)});
        writers << p;
    }
    for (QProcess *p : writers) {
        QVERIFY(p->waitForFinished(240000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        delete p;
    }
    const QDir dir(state() + QStringLiteral("/tarquelvimostan"));
    const QStringList files = dir.entryList(QDir::Files);
    // A single file also means that the writers left no temporary or lock file beside the journal.
    QCOMPARE(files.size(), 1);
    const QByteArray all = readAll(dir.filePath(files.first()));
    QVERIFY(all.endsWith('\n'));
    const QList<QByteArray> ls = lines(dir.filePath(files.first()));
    // 600 lines, no more and no fewer. Together with the check that each tagged number is among
    // them, this proves that each was written exactly once.
    QCOMPARE(ls.size(), 2 * each);
    QSet<QString> seen;
    for (const QByteArray &l : ls) {
        const QJsonObject o = parse(l);
        // The count of 19 statements, read from each parsed line, shows that no line was cut or
        // mixed with one of the other process.
        QCOMPARE(o.value("sentencias").toArray().size(), 19);
        QCOMPARE(o.value("resultado").toString(), QStringLiteral("borrado"));
        seen.insert(o.value("despacho").toString());
    }
    for (const char *tag : {"A", "B"})
        for (int i = 0; i < each; ++i)
            QVERIFY(seen.contains(QLatin1String(tag) + QLatin1Char('-') + QString::number(i)));
}

// The ways in which the record can be refused. The last three need a small file system of their
// own and therefore root; the others are made with permissions or a file in the folder's place.
enum class Trouble { FolderNotWritable, JournalFolderNotWritable, FolderIsAFile, ReadOnlyMount, FullMount, ShortWrite };

void TestJournal::unwritable_data()
{
    QTest::addColumn<Trouble>("trouble");
    // Whether the month's file already holds a record. It matters for a full disk: a new file
    // fails at its first byte, while an existing one may still have room in its last page.
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<QString>("cause"); // a pattern

    QTest::newRow("state folder not writable") << Trouble::FolderNotWritable << false << "Permission denied";
    QTest::newRow("journal folder not writable") << Trouble::JournalFolderNotWritable << false << "Permission denied";
    QTest::newRow("journal folder is a file") << Trouble::FolderIsAFile << false << "no es una carpeta";
    QTest::newRow("read-only file system") << Trouble::ReadOnlyMount << false << "Read-only file system";
    QTest::newRow("read-only file system, earlier records")
        << Trouble::ReadOnlyMount << true << "Read-only file system";
    // With earlier records two causes are accepted, because the free rest of the file's last page
    // can take the beginning of the line before the disk refuses more.
    QTest::newRow("full file system") << Trouble::FullMount << false << "No space left on device";
    QTest::newRow("full file system, earlier records")
        << Trouble::FullMount << true << "No space left on device|se escribieron \\d+ de \\d+ bytes";
    QTest::newRow("room for part of the line") << Trouble::ShortWrite << true << "se escribieron \\d+ de \\d+ bytes";
}

// A record that cannot be written must give the operator one exact warning and leave the folder
// byte for byte as it was. The case prepares the trouble, takes a snapshot, makes a run with a
// large record and compares.
void TestJournal::unwritable()
{
    QFETCH(Trouble, trouble);
    QFETCH(bool, earlier);
    QFETCH(QString, cause);

    const QString journalDir = state() + QStringLiteral("/tarquelvimostan");
    std::unique_ptr<tqvtest::Tmpfs> fs;
    if (trouble == Trouble::ReadOnlyMount || trouble == Trouble::FullMount || trouble == Trouble::ShortWrite) {
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the state folder");
        // 256 KiB is 64 pages of 4096 bytes: room enough for an earlier record, and quickly
        // filled.
        fs = std::make_unique<tqvtest::Tmpfs>(state(), 256 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
    }
    if (earlier) {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("anterior"));
        QCOMPARE(run.terminar(), QString());
        // An earlier program's records: it waited for their flush before it
        // ended, so nothing of it holds the file open any more.
        m_diario.esperarAsentados();
    }
    // The earlier record sent its own line; without this the count at the end would be 2.
    m_syslog.datagrams();
    QString hole;
    switch (trouble) {
    case Trouble::FolderNotWritable:
        QVERIFY(QDir().mkpath(state()));
        // Mode 0500 lets the owner enter and list the folder but create nothing in it.
        QCOMPARE(::chmod(QFile::encodeName(state()).constData(), 0500), 0);
        break;
    case Trouble::JournalFolderNotWritable:
        QVERIFY(QDir().mkpath(journalDir));
        QCOMPARE(::chmod(QFile::encodeName(journalDir).constData(), 0500), 0);
        break;
    case Trouble::FolderIsAFile:
        QVERIFY(QDir().mkpath(state()));
        QVERIFY(tqvtest::writeAll(journalDir, "no soy una carpeta\n"));
        break;
    case Trouble::ReadOnlyMount:
        QVERIFY2(fs->makeReadOnly(), qPrintable(fs->error()));
        break;
    case Trouble::FullMount:
        QVERIFY(fs->fill(QStringLiteral("relleno")));
        break;
    case Trouble::ShortWrite: {
        QVERIFY(fs->fill(QStringLiteral("relleno")));
        // Give back one page: less than the record below needs.
        hole = state() + QStringLiteral("/relleno");
        // The 4096 bytes freed here take the beginning of the record, whose 19 descriptions of
        // 1000 characters alone come to 19000 bytes. The write therefore stops partway, which is
        // the case wanted.
        QVERIFY(QFile::resize(hole, QFileInfo(hole).size() - 4096));
        break;
    }
    }
    const QMap<QString, QByteArray> before = snapshot(state());

    QString aviso;
    QString archivo;
    {
        // On Linux root passes over permission bits, and these cases may well run as root for the
        // mounts, so the run itself is made within this guard. It covers only the writing, as the
        // preparation and the clean-up need the full rights.
        tqvtest::NoFileOverride asOperator;
        QVERIFY(asOperator.ok());
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        run.validacion(true);
        for (int i = 0; i < 19; ++i)
            run.sentenciaFallida(tabla(i), 1, QString(1000, QLatin1Char('x')), 30, std::nullopt);
        run.borrado(false);
        aviso = run.terminar();
        archivo = run.archivo();
        QCOMPARE(run.terminar(), aviso); // asked again, the same answer and no second try
    }
    // Restore what the case changed before checking, so that the folder can be cleaned up.
    if (trouble == Trouble::FolderNotWritable)
        ::chmod(QFile::encodeName(state()).constData(), 0700);
    if (trouble == Trouble::JournalFolderNotWritable)
        ::chmod(QFile::encodeName(journalDir).constData(), 0700);

    QVERIFY2(aviso.startsWith(QStringLiteral("No se pudo escribir en el diario de borrados «") + archivo + "»: "),
             qPrintable(aviso));
    QVERIFY2(aviso.contains(QRegularExpression(cause)), qPrintable(aviso));
    QVERIFY(aviso.endsWith(QStringLiteral("La operación no se vio afectada, pero no quedó registrada en el diario.")));
    // Nothing may be left of the attempt. After a partial write this means that the beginning of
    // the line was taken back, as the next record would otherwise be joined to it.
    QCOMPARE(snapshot(state()), before);
    // The system log still hears of the removal.
    QCOMPARE(m_syslog.datagrams().size(), 1);
}

void TestJournal::oddNumber_data()
{
    QTest::addColumn<QString>("despacho");
    // In UTF-16 this letter is the pair D835 DC9C. The rows below use its halves alone, in the
    // wrong order and cut off by left(1).
    const QString nonBmp = QString::fromUcs4(U"\U0001D49C");
    QTest::newRow("quote and backslash") << QStringLiteral("12345\"BC\\123456Z");
    QTest::newRow("line breaks") << QStringLiteral("12345\r\nCD123456Z\n");
    // The length is given because the text holds a NUL, at which a plain conversion would stop.
    // The 16 units are six characters, the NUL and nine more.
    QTest::newRow("NUL") << QString::fromUtf16(u"12345A\0CD123456Z", 16);
    QTest::newRow("non-BMP letter") << QStringLiteral("12345") + nonBmp + QStringLiteral("BCD123456Z");
    QTest::newRow("lone high surrogate") << QStringLiteral("12345AB") + QChar(0xD835) + QStringLiteral("D123456Z");
    QTest::newRow("lone low surrogate") << QStringLiteral("12345AB") + QChar(0xDC9C) + QStringLiteral("D123456Z");
    QTest::newRow("surrogates in the wrong order") << QStringLiteral("1") + QChar(0xDC9C) + QChar(0xD835);
    QTest::newRow("half a letter cut by a length limit") << QStringLiteral("12345ABCD123456") + nonBmp.left(1);
    QTest::newRow("other controls, DEL, line separators")
        << QStringLiteral("\x01\x08\x0c\x1b\x1f\x7f") + QChar(0x2028) + QChar(0x2029) + QChar(0x85);
    QTest::newRow("blanks at both ends") << QStringLiteral("  12345ABCD123456Z\t ");
    QTest::newRow("everything at once") << QStringLiteral("\"\\\r\n") + QChar(0) + nonBmp + QChar(0xDFFF) +
                                               QStringLiteral("ñ€");
    // Even a run with an empty number must leave its record.
    QTest::newRow("empty") << QString();
}

void TestJournal::oddNumber()
{
    QFETCH(QString, despacho);
    // The number is put into the folder name too, so the same odd characters pass through the
    // paths of the copy as well as through the field for the number.
    const QString origen = QStringLiteral("/ret/") + despacho + QLatin1Char('/');
    QString archivo;
    journal::Registro registro;
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), despacho);
        drive(run, Kind::PassCopy, despacho, origen, origen);
        QCOMPARE(run.terminar(), QString());
        archivo = run.archivo();
        registro = run.registro();
    }
    const QByteArray all = readAll(archivo);
    // Exactly one line feed in the file, the one that ends the line: line breaks within the number
    // have to be stored as escapes, or the record would fall apart into several lines.
    QCOMPARE(all.count('\n'), 1);
    QVERIFY(all.endsWith('\n'));
    QVERIFY(validUtf8(all));
    // The last byte is left out as the line feed that belongs there. Any other byte below 0x20, or
    // 0x7F, should have been escaped.
    for (char c : all.chopped(1))
        QVERIFY2(uchar(c) >= 0x20 && uchar(c) != 0x7F, "a raw control byte in the line");

    // Read back by Qt's parser: exactly the same UTF-16 text.
    const QJsonObject o = parse(all.chopped(1));
    const QString back = o.value("despacho").toString();
    QCOMPARE(back.size(), despacho.size());
    // Compared as UTF-16 units, after the sizes, so a lone surrogate replaced by U+FFFD or a text
    // cut at the NUL is noticed.
    QVERIFY(back == despacho);
    const QJsonObject c = o.value("copia").toObject().value("archivos").toArray().at(0).toObject();
    QVERIFY(c.value("origen").toString() == origen + QStringLiteral("C") + despacho + QStringLiteral(".RET"));
    // And by the journal's own reader.
    const std::optional<journal::Registro> leido = journal::desdeJson(all.chopped(1));
    QVERIFY(leido);
    QVERIFY(leido->despacho == despacho);
    QVERIFY(*leido == registro);

    // The system log gets one line of printable UTF-8 too.
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    const QByteArray linea = journal::lineaSyslog(registro);
    QVERIFY(validUtf8(linea));
    for (char ch : linea)
        QVERIFY2(uchar(ch) >= 0x20 && uchar(ch) != 0x7F, "a raw control byte in the system log line");
    // The datagram carries a header with priority, time and host before the text, so only its end
    // is compared with the line built from the record.
    QVERIFY(sent.first().endsWith(QString::fromUtf8(linea)));
    // The number is quoted in the log by the same rules as in the journal, and the blanks around
    // it show that the field ends where its closing quote stands.
    QVERIFY(linea.contains(" despacho=" + journal::cadenaJson(despacho) + ' '));
}

void TestJournal::syslogSeam_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("settings");
    // The priority expected, or an empty text when nothing may be sent. The log is on without the
    // key and with the value 1; the value 0 turns it off, for completed and failed runs alike.
    QTest::addColumn<QString>("pri");

    QTest::newRow("completed, no settings") << "borrado" << QByteArray() << "<13>";
    QTest::newRow("failed, no settings") << "validacion" << QByteArray() << "<12>";
    QTest::newRow("completed, key 1") << "borrado" << QByteArray("[General]\nDIARIO_SYSLOG=1\n") << "<13>";
    QTest::newRow("completed, key 0") << "borrado" << QByteArray("[General]\nRUTARETORIGEN=/a/\nDIARIO_SYSLOG=0\n")
                                      << QString();
    QTest::newRow("failed, key 0") << "validacion" << QByteArray("[General]\nDIARIO_SYSLOG=0\n") << QString();
}

// Checks the setting that turns the system log off, and the exact form of the line when it is on.
// It needs a helper process because Qt takes the settings home once, and this process has already
// fixed its own.
void TestJournal::syslogSeam()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, settings);
    QFETCH(QString, pri);

    const QString config = m_tmp->filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(config));
    if (!settings.isEmpty())
        QVERIFY(tqvtest::writeAll(tqvtest::storeFile(config), settings));
    // A quote, half a surrogate pair and a line break in one number: each has to come out as an
    // escape in the log line, and unchanged from the journal.
    const QString despacho = QStringLiteral("12345AB\"D12345") + QChar(0xD800) + QLatin1Char('\n');
    QString hex;
    // Four hex digits for each UTF-16 unit, as the helper reads them in fours: a quote becomes
    // 0022 and a line feed 000a. A lone surrogate could not be passed as plain UTF-8 text on the
    // command line.
    for (QChar ch : despacho)
        hex += QStringLiteral("%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));

    QProcess p;
    p.setProcessEnvironment(helperEnv(config, qEnvironmentVariable(journal::variableSocketSyslog)));
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("uno"), kind, hex});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);

    // The helper sends before it exits: whatever it sent is waiting now.
    const QStringList sent = m_syslog.datagrams();
    // With the log turned off the removal still has to be recorded in the journal, which the
    // checks after this branch confirm.
    if (pri.isEmpty()) {
        QCOMPARE(sent, QStringList());
    } else {
        QCOMPARE(sent.size(), 1);
        // The pattern follows the old BSD log format: priority, month, day padded with a blank,
        // time, host, and the program with its process id. The quoted number must hold no blank
        // here, so its end can be found.
        const QRegularExpression rfc3164(
            QStringLiteral("^<(\\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                           "[ 1-3]\\d \\d\\d:\\d\\d:\\d\\d (\\S+) tarquelvimostan\\[(\\d+)\\]: "
                           "resultado=(\\S+) boton=\"(\\w+)\" despacho=(\"[^ ]*\") "));
        const QRegularExpressionMatch m = rfc3164.match(sent.first());
        QVERIFY2(m.hasMatch(), qPrintable(sent.first()));
        QCOMPARE(QLatin1Char('<') + m.captured(1) + QLatin1Char('>'), pri);
        QCOMPARE(m.captured(3), QSysInfo::machineHostName());
        QCOMPARE(m.captured(4).toLongLong(), p.processId() ? p.processId() : m.captured(4).toLongLong());
        QCOMPARE(m.captured(5),
                 kind == QLatin1String("borrado") ? QStringLiteral("borrado") : QStringLiteral("validacion_fallida"));
        QCOMPARE(m.captured(6),
                 kind == QLatin1String("borrado") ? QStringLiteral("Borrar") : QStringLiteral("BorrarIND"));
        QCOMPARE(m.captured(7), QStringLiteral("\"12345AB\\\"D12345\\ud800\\n\""));
    }
    // The journal itself is written either way.
    const QDir dir(state() + QStringLiteral("/tarquelvimostan"));
    const QStringList files = dir.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QList<QByteArray> ls = lines(dir.filePath(files.first()));
    QCOMPARE(ls.size(), 1);
    QVERIFY(parse(ls.first()).value("despacho").toString() == despacho);
}

void TestJournal::localOffset()
{
    // Times carry the desk's own offset, and the month is the desk's: a
    // POSIX zone three hours west of UTC, which needs no zone database.
    QProcess p;
    QProcessEnvironment env = helperEnv(m_base->filePath(QStringLiteral("config")), QString());
    // In a POSIX zone the sign counts westwards, so ART3 is three hours behind UTC and has to show
    // as -03:00 in the record.
    env.insert(QStringLiteral("TZ"), QStringLiteral("ART3"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The helper's local time, worked out from UTC, since this process may run in another zone.
    // The month of the file is taken from it.
    const QDateTime antes = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER),
            {QStringLiteral("uno"), QStringLiteral("borrado"), QStringLiteral("0031")});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QDateTime despues = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
    const QDir dir(state() + QStringLiteral("/tarquelvimostan"));
    const QStringList files = dir.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    // If the month changes at the desk while the helper runs, the file may bear either month, so
    // both are accepted.
    QVERIFY2(files.first() == QStringLiteral("diario-%1.jsonl").arg(antes.toString(QStringLiteral("yyyy-MM"))) ||
                 files.first() == QStringLiteral("diario-%1.jsonl").arg(despues.toString(QStringLiteral("yyyy-MM"))),
             qPrintable(files.first()));
    const QJsonObject o = parse(lines(dir.filePath(files.first())).value(0));
    for (const char *k : {"inicio", "fin"}) {
        const QString t = o.value(k).toString();
        QVERIFY2(isoConOffset.match(t).hasMatch() && t.endsWith(QStringLiteral("-03:00")), qPrintable(t));
    }
}

void TestJournal::reader()
{
    // 25 records over three months, written out of the window's order of
    // files, and files that are not the journal's.
    const QList<QDate> meses{QDate(2026, 10, 1), QDate(2026, 11, 1), QDate(2026, 12, 1)};
    // Records are numbered through the months: N00 to N09 in October, N10 to N19 in November and
    // N20 to N24 in December. December is written first, so an order taken from the writing or
    // from the files' ages would be noticed.
    const int porMes[] = {10, 10, 5};
    int k = 0;
    for (int m = 2; m >= 0; --m) {
        int first = 0;
        for (int j = 0; j < m; ++j)
            first += porMes[j];
        for (int i = 0; i < porMes[m]; ++i) {
            journal::Registro r;
            // A fixed offset of three hours west makes the printed times the same on any machine.
            r.inicio = QDateTime(meses[m].addDays(i), QTime(9, 0), Qt::OffsetFromUTC, -3 * 3600);
            r.fin = r.inicio.addSecs(2);
            r.usuario = QStringLiteral("ana");
            r.equipo = QStringLiteral("mesa-3");
            r.version = QStringLiteral("1.1.0");
            r.boton = QStringLiteral("Borrar");
            r.despacho = QStringLiteral("N%1").arg(first + i, 2, 10, QLatin1Char('0'));
            r.validacion = true;
            // One statement with rows and one with an error, its text ending in a line break. The
            // blocks below must show the two forms differently and the line break as an escape.
            r.sentencias = {journal::SentenciaRegistrada{tabla(0), 3, std::nullopt, 0},
                            journal::SentenciaRegistrada{tabla(1), std::nullopt,
                                                         journal::Error{3113, QStringLiteral("caída\n")}, 30}};
            r.borrado = false;
            r.resultado = r.resultadoSegunDatos();
            QCOMPARE(journal::agregarLinea(journal::archivoDelMes(r.inicio), journal::aJson(r)), QString());
            ++k;
        }
    }
    QCOMPARE(k, 25);
    // Neither file bears the exact name of a monthly journal, so the reader must pass over both
    // without showing or reporting them.
    QVERIFY(tqvtest::writeAll(journal::carpeta() + QStringLiteral("/diario-2027-01.jsonl.bak"), "{\"x\":1}\n"));
    QVERIFY(tqvtest::writeAll(journal::carpeta() + QStringLiteral("/notas.txt"), "nada\n"));

    // Prints into strings. The streams are local to the lambda, so both are flushed into their
    // strings when it returns.
    const auto run = [](int n, bool json, QString &err) {
        QString out;
        QTextStream o(&out), e(&err);
        const int rc = journal::imprimir(n, json, o, e);
        if (rc != 0)
            qWarning() << "imprimir answered" << rc;
        return out;
    };
    for (int n : {journal::registrosPorOmision, 3, 100}) {
        QString err;
        const QString out = run(n, true, err);
        QCOMPARE(err, QString());
        QStringList ls = out.split(QLatin1Char('\n'));
        QCOMPARE(ls.takeLast(), QString()); // every line ends with its line feed
        // Asking for 100 gives the 25 there are. The last records are shown, oldest first: for 3
        // the numbers are N22, N23 and N24, from 25 - 3 + i.
        const int expected = qMin(n, 25);
        QCOMPARE(ls.size(), expected);
        for (int i = 0; i < ls.size(); ++i) {
            const QJsonObject o = parse(ls.at(i).toUtf8());
            QCOMPARE(o.value("despacho").toString(),
                     QStringLiteral("N%1").arg(25 - expected + i, 2, 10, QLatin1Char('0')));
        }
    }

    // Another process prints the same, byte for byte, as main() will.
    for (bool json : {true, false}) {
        QProcess p;
        p.setProcessEnvironment(helperEnv(m_base->filePath(QStringLiteral("config")), QString()));
        // For the block form the third argument is an empty text, which the helper takes as "not
        // json".
        p.start(QStringLiteral(TQV_JOURNAL_HELPER),
                {QStringLiteral("imprimir"), QStringLiteral("7"), json ? QStringLiteral("json") : QString()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(p.readAllStandardError(), QByteArray());
        QString err;
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), run(7, json, err));
    }

    QString err;
    const QString text = run(3, false, err);
    QCOMPARE(err, QString());
    QStringList blocks = text.split(QStringLiteral("\n\n"));
    QCOMPARE(blocks.size(), 3);
    for (int i = 0; i < 2; ++i)
        blocks[i] += QLatin1Char('\n'); // each block ends with its line feed; an empty line parts them
    QVERIFY(blocks.at(2).endsWith(QLatin1Char('\n')));
    for (int i = 0; i < 3; ++i) {
        // The last three records are N22 to N24. N22 is the third of December, two days after N20
        // on the first, so the start dates checked below run from day 3 to day 5.
        QVERIFY2(blocks.at(i).startsWith(QStringLiteral("Despacho \"N%1\" (Borrar): el borrado falló\n").arg(22 + i)),
                 qPrintable(blocks.at(i)));
        QVERIFY(
            blocks.at(i).contains(QStringLiteral("  Inicio:             2026-12-0%1T09:00:00.000-03:00\n").arg(3 + i)));
        QVERIFY(blocks.at(i).contains(QStringLiteral("  Usuario:            ana en mesa-3\n")));
        QVERIFY(blocks.at(i).contains(QStringLiteral("    CARATULA_BULTOS: 3 registros\n")));
        // A line break in a description shows as an escape, the block keeps its shape.
        QVERIFY(blocks.at(i).contains(
            QStringLiteral("    CARATULA_BENEFICIOS_REINTEGROS: error 3113 (\"caída\\n\") en el paso 30\n")));
        QVERIFY(blocks.at(i).contains(QStringLiteral("  Borrado:            con errores\n")));
        QVERIFY2(blocks.at(i).contains(QStringLiteral("  Volver a procesar:  no se consultó\n")),
                 qPrintable(blocks.at(i)));
        // The totals of the two statements: one of them failed, and only the other has a row
        // count, which is the whole sum of 3.
        QVERIFY(blocks.at(i).contains(QStringLiteral("  Sentencias:         2, con error 1, registros borrados 3\n")));
    }

    // One row is one "registro", wherever a count of rows is shown.
    journal::Registro r;
    r.validacion = true;
    // Four statements with rows 1, 0, unknown and 1. The sum shown is 2, as an unknown count adds
    // nothing and the rows of a statement with an error still count. The unknown one shows a
    // question mark.
    r.sentencias = {journal::SentenciaRegistrada{tabla(0), 1, std::nullopt, 0},
                    journal::SentenciaRegistrada{tabla(1), 0, std::nullopt, 0},
                    journal::SentenciaRegistrada{tabla(2), std::nullopt, std::nullopt, 0},
                    journal::SentenciaRegistrada{tabla(3), 1, journal::Error{1000, QStringLiteral("x")}, 40}};
    const QString b = journal::bloque(r);
    QVERIFY2(b.contains(QStringLiteral("  Sentencias:         4, con error 1, registros borrados 2\n")), qPrintable(b));
    QVERIFY(b.contains(QStringLiteral("    CARATULA_BULTOS: 1 registro\n")));
    QVERIFY(b.contains(QStringLiteral("    CARATULA_BENEFICIOS_REINTEGROS: 0 registros\n")));
    QVERIFY(b.contains(QStringLiteral("    CARATULA_DOCUMENTOS: ? registros\n")));
    QVERIFY(b.contains(QStringLiteral("    CARATULA_GARANTIAS: 1 registro; error 1000 (x) en el paso 40\n")));
    // Removing three leaves one statement with one row, which switches the total to the singular
    // wording.
    r.sentencias.removeLast();
    r.sentencias.removeLast();
    r.sentencias.removeLast();
    QVERIFY(journal::bloque(r).contains(QStringLiteral("  Sentencias:         1, con error 0, registro borrado 1\n")));
}

void TestJournal::readerEmptyAndBroken()
{
    QString out, err;
    {
        QTextStream o(&out), e(&err);
        // An empty journal is no error. The JSON form prints nothing at all, so a program that
        // reads it gets no line it cannot parse; the block form, tried next, says so in a
        // sentence.
        QCOMPARE(journal::imprimir(20, true, o, e), 0);
    }
    QCOMPARE(out, QString());
    {
        QTextStream o(&out), e(&err);
        QCOMPARE(journal::imprimir(20, false, o, e), 0);
    }
    QCOMPARE(out, QStringLiteral("El diario no tiene registros en «%1».\n").arg(journal::carpeta()));
    QCOMPARE(err, QString());

    // A line that is not a record (written by hand, say) is left out and named.
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("uno"));
    }
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    QFile f(archivo);
    QVERIFY(f.open(QIODevice::Append));
    f.write("{\"despacho\": \"roto\"\n\n");
    f.close();
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("dos"));
    }
    out.clear();
    {
        QTextStream o(&out), e(&err);
        QCOMPARE(journal::imprimir(20, true, o, e), 0);
    }
    QStringList ls = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(ls.size(), 2);
    QCOMPARE(parse(ls.at(0).toUtf8()).value("despacho").toString(), QStringLiteral("uno"));
    QCOMPARE(parse(ls.at(1).toUtf8()).value("despacho").toString(), QStringLiteral("dos"));
    QVERIFY2(err.startsWith(QStringLiteral("La línea 2 de «%1» no es un registro del diario").arg(archivo)),
             qPrintable(err));
    // The count is of records: the line that is not one takes no place
    // among the last two.
    for (bool json : {true, false}) {
        out.clear();
        err.clear();
        {
            QTextStream o(&out), e(&err);
            // The journal now has two records with the broken line between them. Counting lines
            // instead of records would show only "dos" here.
            QCOMPARE(journal::imprimir(2, json, o, e), 0);
        }
        QCOMPARE(out.count(json ? QStringLiteral("\"despacho\":") : QStringLiteral("Despacho ")), 2);
        QVERIFY2(out.contains(QStringLiteral("uno")) && out.contains(QStringLiteral("dos")), qPrintable(out));
        QCOMPARE(err.count(QStringLiteral("no es un registro del diario")), 1);
    }

    // An unreadable journal file is named, and the answer is 1.
    tqvtest::NoFileOverride asOperator;
    QVERIFY(asOperator.ok());
    // Mode 0200 lets the owner write but not read, and gives others nothing, so the file is
    // refused for being unreadable and not for who else can reach it.
    QCOMPARE(::chmod(QFile::encodeName(archivo).constData(), 0200), 0);
    out.clear();
    err.clear();
    {
        QTextStream o(&out), e(&err);
        QCOMPARE(journal::imprimir(20, true, o, e), 1);
    }
    ::chmod(QFile::encodeName(archivo).constData(), 0600);
    QCOMPARE(out, QString());
    QVERIFY2(err.startsWith(QStringLiteral("no se pudo leer «%1»").arg(archivo)), qPrintable(err));
}

// What may stand in the place of the month's file, or of its folder, that the writer has to
// refuse. The last two need root, as a file can only be given away by root.
enum class Intruso { LeenOtros, EscribeElGrupo, OtroNombre, Enlace, Fifo, ArchivoAjeno, CarpetaAjena };

void TestJournal::notTheUsersOwn_data()
{
    QTest::addColumn<Intruso>("intruso");
    QTest::addColumn<QString>("cause"); // a pattern
    QTest::newRow("file readable by others")
        << Intruso::LeenOtros << "otros usuarios tienen acceso al archivo \\(permisos 0644\\)";
    QTest::newRow("file writable by the group") << Intruso::EscribeElGrupo << "\\(permisos 0620\\)";
    QTest::newRow("file with a second name") << Intruso::OtroNombre << "más de un nombre \\(2 enlaces\\)";
    QTest::newRow("symbolic link in the file's place") << Intruso::Enlace << "enlace simbólico";
    QTest::newRow("FIFO in the file's place") << Intruso::Fifo << "no es un archivo común";
    QTest::newRow("another user's file with a link of theirs, folder 0777")
        << Intruso::ArchivoAjeno << "el archivo no es del usuario";
    QTest::newRow("another user's folder") << Intruso::CarpetaAjena << "la carpeta «.*» no es del usuario";
}

// The writer must refuse a journal that is not the user's alone. A proper record is written first
// and then one thing is changed, so the refusal can only come from that change. Folders inside and
// outside the journal are described before and after to show that nothing was touched.
void TestJournal::notTheUsersOwn()
{
    QFETCH(Intruso, intruso);
    QFETCH(QString, cause);
    const QString dir = state() + QStringLiteral("/tarquelvimostan");
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    const QByteArray f = QFile::encodeName(archivo);
    const QString fuera = m_tmp->filePath(QStringLiteral("fuera"));
    QVERIFY(QDir().mkpath(fuera));
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("anterior"));
        QCOMPARE(run.terminar(), QString());
    }
    const uid_t otro = 65534;
    switch (intruso) {
    case Intruso::LeenOtros:
        QCOMPARE(::chmod(f.constData(), 0644), 0);
        break;
    case Intruso::EscribeElGrupo:
        QCOMPARE(::chmod(f.constData(), 0620), 0);
        break;
    case Intruso::OtroNombre:
        // A hard link leaves mode and owner as they were; only the link count of 2 gives away that
        // the file can be reached under another name.
        QCOMPARE(::link(f.constData(), QFile::encodeName(fuera + QStringLiteral("/copia")).constData()), 0);
        break;
    case Intruso::Enlace:
        // The link leads to the real journal with its earlier record, so even a target that is in
        // order must not be written through a link.
        QVERIFY(QFile::rename(archivo, fuera + QStringLiteral("/real.jsonl")));
        QVERIFY(QFile::link(fuera + QStringLiteral("/real.jsonl"), archivo));
        break;
    case Intruso::Fifo:
        QVERIFY(QFile::remove(archivo));
        // Opening a FIFO for writing waits until someone reads it. The run has to see what it is
        // and refuse it, or the case would hang here.
        QCOMPARE(::mkfifo(f.constData(), 0600), 0);
        break;
    case Intruso::ArchivoAjeno:
        // What another user can do in a folder left open to everyone: put
        // the month's file there, readable by all, and keep a second name for
        // it in a folder of their own.
        FAULTS_REQUIRE_ROOT("gives a file to another user");
        QVERIFY(QFile::remove(archivo));
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
        QVERIFY(tqvtest::writeAll(archivo, "{\"ajeno\":1}\n"));
        QCOMPARE(::chown(f.constData(), otro, otro), 0);
        QCOMPARE(::chmod(f.constData(), 0666), 0);
        QCOMPARE(::link(f.constData(), QFile::encodeName(fuera + QStringLiteral("/del-otro")).constData()), 0);
        break;
    case Intruso::CarpetaAjena:
        FAULTS_REQUIRE_ROOT("gives a folder to another user");
        QVERIFY(QDir(dir).removeRecursively());
        QVERIFY(QDir().mkpath(dir));
        QCOMPARE(::chown(QFile::encodeName(dir).constData(), otro, otro), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
        break;
    }
    m_syslog.datagrams();
    const QStringList antesFuera = estado(fuera);
    QStringList antes = estado(state());
    // The user's own folder may be narrowed from 0777 to 0700 on the way, so that change is put
    // into the expected state. The blanks keep the replacement to the permissions field. Another
    // user's folder must stay at 0777.
    if (intruso == Intruso::ArchivoAjeno) // the folder itself is narrowed; nothing in it changes
        antes.replaceInStrings(QStringLiteral(" 0777 "), QStringLiteral(" 0700 "));

    QString apertura, aviso;
    {
        tqvtest::NoFileOverride asOperator;
        QVERIFY(asOperator.ok());
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        // Both attempts must be refused for the same reason: the opening line, whose cause comes
        // back from abrir(), and the record, whose full warning comes from terminar(). A refused
        // opening does not stop the run.
        apertura = run.abrir();
        drive(run, Kind::PassNoCopy, numero, {}, {});
        aviso = run.terminar();
    }
    QVERIFY2(apertura.contains(QRegularExpression(cause)), qPrintable(apertura));
    QVERIFY2(aviso.startsWith(QStringLiteral("No se pudo escribir en el diario de borrados «") + archivo + "»: "),
             qPrintable(aviso));
    QVERIFY2(aviso.contains(QRegularExpression(cause)), qPrintable(aviso));
    // Nothing written, nothing widened, nothing narrowed but the user's own
    // folder, nothing left behind; the other names show the same.
    QCOMPARE(estado(state()), antes);
    QCOMPARE(estado(fuera), antesFuera);
    if (intruso == Intruso::ArchivoAjeno)
        QCOMPARE(readAll(fuera + QStringLiteral("/del-otro")), QByteArray("{\"ajeno\":1}\n"));
    // The system log still hears of the run, opening and outcome.
    QCOMPARE(m_syslog.datagrams().size(), 2);
}

// Follows one run in order: the component is prepared, which writes the opening line, then the
// reports come and the end writes the record. Both lines share an identifier, by which the reader
// joins them into one.
void TestJournal::openingLine()
{
    tqvtest::writeAll(m_tmp->filePath(QStringLiteral("QvxMain.ini")),
                      "[HISTORIAL]\ndriver=QPSQL\ndatabase=aduana\nuser=operador\n");
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    journal::Ejecucion run(m_diario, QStringLiteral("BorrarIND"), numero);
    {
        // The removal hands the record its component once prepared.
        const automation::ObjectPtr qvx = automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId));
        qvx->call(QStringLiteral("LoadParameters"), {});
        run.componentePreparado(*qvx);
    }
    // On disk before the first statement: the number, who, where, when, the
    // database, and the run's identifier.
    QList<QByteArray> ls = lines(archivo);
    QCOMPARE(ls.size(), 1);
    const QJsonObject a = parse(ls.first());
    // QJsonObject sorts its keys, so this is the full set and not the order in the file. No field
    // of the outcome may stand in an opening line, as nothing has happened yet.
    QCOMPARE(a.keys(),
             QStringList({"base", "boton", "despacho", "ejecucion", "equipo", "inicio", "tipo", "usuario", "version"}));
    // The order in the file is checked on the raw text: the type comes first and the identifier
    // second.
    QVERIFY(ls.first().startsWith("{\"tipo\":\"apertura\",\"ejecucion\":"));
    const QString id = a.value("ejecucion").toString();
    QCOMPARE(QUuid::fromString(id).isNull(), false);
    QCOMPARE(a.value("despacho").toString(), numero);
    QCOMPARE(a.value("boton").toString(), QStringLiteral("BorrarIND"));
    QCOMPARE(a.value("base").toObject(), QJsonObject({{"driver", "QPSQL"}, {"nombre", "aduana"}}));
    QCOMPARE(a.value("inicio").toString(), journal::textoFecha(run.registro().inicio));
    QVERIFY(!a.value("usuario").toString().isEmpty());
    QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().startsWith(QStringLiteral("<13>")), qPrintable(sent.first()));
    QVERIFY2(sent.first().contains(QStringLiteral(": apertura ejecucion=%1 boton=\"BorrarIND\" despacho=\"%2\" "
                                                  "usuario=")
                                       .arg(id, numero)),
             qPrintable(sent.first()));

    drive(run, Kind::PassCopyIND, numero, QStringLiteral("/o/"), QStringLiteral("/d/"));
    QCOMPARE(run.terminar(), QString());
    ls = lines(archivo);
    QCOMPARE(ls.size(), 2);
    QCOMPARE(parse(ls.at(1)).value("ejecucion").toString(), id);
    QCOMPARE(parse(ls.at(1)).value("resultado").toString(), QStringLiteral("borrado_y_copiado"));
    sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    // The outcome ends with the same identifier that the opening line carried, so the two can be
    // matched in the system log as well.
    QVERIFY2(sent.first().endsWith(QStringLiteral(" ejecucion=") + id), qPrintable(sent.first()));

    // The opening and its record are one record to the reader.
    QString out, err;
    {
        QTextStream o(&out), e(&err);
        QCOMPARE(journal::imprimir(20, true, o, e), 0);
    }
    QCOMPARE(err, QString());
    // The opening line is not shown once its record exists, and the record is printed exactly as
    // it is stored.
    QCOMPARE(out.toUtf8(), ls.at(1) + '\n');
    out.clear();
    {
        QTextStream o(&out), e(&err);
        QCOMPARE(journal::imprimir(1, false, o, e), 0);
    }
    QVERIFY2(
        out.startsWith(QStringLiteral("Despacho \"%1\" (BorrarIND): borrado y archivos RET devueltos\n").arg(numero)),
        qPrintable(out));
    QCOMPARE(out.count(QStringLiteral("Despacho ")), 1);
}

// How many descriptors of this process lead to the file.
int descriptorsOf(const QString &file)
{
    // The links under /proc/self/fd lead to resolved paths, so the name is resolved the same way
    // before comparing. The system entries are included in the list because descriptors of sockets
    // and pipes appear as links without a real target.
    const QString target = QFileInfo(file).canonicalFilePath();
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        n += QFileInfo(fds.filePath(fd)).symLinkTarget() == target ? 1 : 0;
    return n;
}

void TestJournal::flushOffTheWritersPath()
{
    // A line handed its flush is in the file at once, for any reader; the
    // flush runs later on another thread, in any order, and lets go of the
    // file when done.
    const QString file = m_tmp->filePath(QStringLiteral("diario/d.jsonl"));
    // Given a place for it, appendPrivateLine() writes the line and hands back the flush as a
    // function for the caller to run. Until that function has run, it keeps the file open.
    std::function<QString()> first, second;
    QCOMPARE(platform::appendPrivateLine(file, "{\"n\":1}", std::chrono::milliseconds(500), {}, &first), QString());
    QCOMPARE(platform::appendPrivateLine(file, "{\"n\":2}", std::chrono::milliseconds(500), {}, &second), QString());
    QVERIFY(first && second);
    QCOMPARE(readAll(file), QByteArray("{\"n\":1}\n{\"n\":2}\n"));
    // One descriptor for each line not yet flushed. The count falls to 0 only after both functions
    // have run.
    QCOMPARE(descriptorsOf(file), 2);
    QString a = QStringLiteral("not run"), b = a;
    // The second line's flush is run before the first and each on a thread of its own, one after
    // the other: neither may depend on the order or on the thread that wrote.
    std::thread([&] { b = second(); }).join();
    std::thread([&] { a = first(); }).join();
    QCOMPARE(a, QString());
    QCOMPARE(b, QString());
    QCOMPARE(descriptorsOf(file), 0);

    // A run's opening line is flushed before its first statement, and its
    // record by the time esperarAsentados() returns: nothing of either is
    // held open after.
    tqvtest::writeAll(m_tmp->filePath(QStringLiteral("QvxMain.ini")),
                      "[HISTORIAL]\ndriver=QSQLITE\ndatabase=/nonexistent/aduana.db\n");
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        {
            const automation::ObjectPtr qvx = automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId));
            qvx->call(QStringLiteral("LoadParameters"), {});
            run.componentePreparado(*qvx);
            QCOMPARE(lines(archivo).size(), 1);
            run.antesDeSentencia();
            // antesDeSentencia() returns when the opening line's flush is done, so its descriptor
            // must already be closed. This is what guarantees that the opening line is on the disk
            // before any row is deleted.
            QCOMPARE(descriptorsOf(archivo), 0);
            run.antesDeSentencia(); // later statements wait for nothing
        }
        drive(run, Kind::PassNoCopy, numero, QStringLiteral("/o/"), QStringLiteral("/d/"));
        QCOMPARE(run.terminar(), QString());
        // Written before terminar() returns, flushed or not.
        QCOMPARE(lines(archivo).size(), 2);
    }
    // terminar() writes the record but does not wait for the disk; only this call does. The
    // descriptors can be counted as 0 after it and not before.
    m_diario.esperarAsentados();
    QCOMPARE(descriptorsOf(archivo), 0);
    QCOMPARE(parse(lines(archivo).at(1)).value("resultado").toString(), QStringLiteral("borrado"));
}

// A helper opens a removal, reports its check and first statement and is killed. The opening line
// is all it leaves, and a reader in another process must make an interrupted record of it, beside
// a later one that is complete.
void TestJournal::killedMidRemoval()
{
    tqvtest::writeAll(m_tmp->filePath(QStringLiteral("QvxMain.ini")),
                      "[HISTORIAL]\ndriver=QSQLITE\ndatabase=/srv/aduana/historial.db\n");
    QProcessEnvironment env =
        helperEnv(m_base->filePath(QStringLiteral("config")), qEnvironmentVariable(journal::variableSocketSyslog));
    env.insert(QStringLiteral("QVXMAIN_INI"), m_tmp->filePath(QStringLiteral("QvxMain.ini")));
    // A removal under way, killed between two statements.
    const QString despacho = QStringLiteral("12345AB") + QChar(0x202E) + QStringLiteral("D123456Z");
    QString hex;
    for (QChar ch : despacho)
        hex += QStringLiteral("%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));
    std::unique_ptr<QProcess> p = iniciarAyudante(env, {QStringLiteral("a-medias"), hex}, "abierto");
    QVERIFY(p);
    const qint64 pid = p->processId();
    terminarAyudante(*p);
    // Qt reports CrashExit for a process ended by a signal, which confirms that the helper had no
    // orderly end in which it could have written a record.
    QCOMPARE(p->exitStatus(), QProcess::CrashExit);

    // The system log heard of it from the killed process.
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().contains(QStringLiteral(" tarquelvimostan[%1]: apertura ejecucion=").arg(pid)),
             qPrintable(sent.first()));
    QVERIFY2(sent.first().contains(QStringLiteral(" despacho=\"12345AB\\u202eD123456Z\" ")), qPrintable(sent.first()));

    // A later removal, whole.
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        QCOMPARE(run.abrir(), QString());
        drive(run, Kind::PassNoCopy, numero, {}, {});
        QCOMPARE(run.terminar(), QString());
    }

    // Another process reads both back: the killed one as interrumpido, with
    // what was known, the later one whole.
    for (bool json : {false, true}) {
        QProcess lector;
        lector.setProcessEnvironment(env);
        QStringList args{QStringLiteral("imprimir"), QStringLiteral("20")};
        if (json)
            args << QStringLiteral("json");
        lector.start(QStringLiteral(TQV_JOURNAL_HELPER), args);
        QVERIFY(lector.waitForFinished(60000));
        QCOMPARE(lector.exitCode(), 0);
        QCOMPARE(lector.readAllStandardError(), QByteArray());
        const QString out = QString::fromUtf8(lector.readAllStandardOutput());
        if (json) {
            QStringList ls = out.split(QLatin1Char('\n'));
            QCOMPARE(ls.takeLast(), QString());
            QCOMPARE(ls.size(), 2);
            const QJsonObject r = parse(ls.at(0).toUtf8());
            QCOMPARE(r.value("resultado").toString(), QStringLiteral("interrumpido"));
            QVERIFY(r.value("despacho").toString() == despacho);
            QVERIFY(r.value("fin").isNull());
            // The helper did report its check as passed, but that was only in its memory: reports
            // reach the file with the record at the end. So this field is null, like the end time.
            QVERIFY(r.value("validacion").isNull());
            QCOMPARE(r.value("base").toObject(),
                     QJsonObject({{"driver", "QSQLITE"}, {"nombre", "/srv/aduana/historial.db"}}));
            QVERIFY(isoConOffset.match(r.value("inicio").toString()).hasMatch());
            QCOMPARE(parse(ls.at(1).toUtf8()).value("resultado").toString(), QStringLiteral("borrado"));
        } else {
            // Blocks are parted by an empty line, so the split takes the line feed off the first
            // block's last line. The check of its ending below allows for that.
            const QStringList blocks = out.split(QStringLiteral("\n\n"));
            QCOMPARE(blocks.size(), 2);
            QVERIFY2(
                blocks.at(0).startsWith(QStringLiteral("Despacho \"12345AB\\u202eD123456Z\" (Borrar): interrumpido; "
                                                       "el programa terminó sin registrar cómo siguió\n")),
                qPrintable(blocks.at(0)));
            QVERIFY(blocks.at(0).contains(QStringLiteral("  Fin:                desconocido\n")));
            // The block's last line: its line feed is the separator's.
            QVERIFY2(blocks.at(0).endsWith(QStringLiteral("\n  Base de datos:      QSQLITE /srv/aduana/historial.db")),
                     qPrintable(blocks.at(0)));
            // What is unknown is left out of the block, not shown as failed.
            QVERIFY(!blocks.at(0).contains(QStringLiteral("Validación")));
            QVERIFY2(blocks.at(1).startsWith(QStringLiteral("Despacho \"%1\" (Borrar): borrado\n").arg(numero)),
                     qPrintable(blocks.at(1)));
        }
    }
}

void TestJournal::lockHeldByAnotherProcess_data()
{
    QTest::addColumn<bool>("releasedMeanwhile");
    QTest::newRow("held throughout, the holder stopped") << false;
    QTest::newRow("released during the wait") << true;
}

void TestJournal::lockHeldByAnotherProcess()
{
    QFETCH(bool, releasedMeanwhile);
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("anterior"));
        QCOMPARE(run.terminar(), QString());
    }
    std::unique_ptr<QProcess> holder = iniciarAyudante(helperEnv(m_base->filePath(QStringLiteral("config")), QString()),
                                                       {QStringLiteral("bloquear"), archivo}, "bloqueado");
    QVERIFY(holder);
    // A stopped process keeps its lock and cannot answer anything, so the writer has nothing but
    // its own time limit to end the wait.
    QCOMPARE(::kill(pid_t(holder->processId()), SIGSTOP), 0);

    // What the window's thread does meanwhile: its timers keep firing.
    int ticks = 0;
    QTimer tick;
    // The counter grows only if agregarLinea() lets the thread's events run while it waits. The
    // same holds for the timer that frees the lock after 400 ms: without events it would never
    // fire.
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    if (releasedMeanwhile)
        QTimer::singleShot(400, [&] { terminarAyudante(*holder); });
    QElapsedTimer clock;
    clock.start();
    const QString causa = journal::agregarLinea(archivo, "{\"x\":1}");
    const qint64 waited = clock.elapsed();
    tick.stop();
    // Ended here, before any check can leave the function, so the stopped holder is not left
    // behind by a failure.
    if (!releasedMeanwhile)
        terminarAyudante(*holder);

    QVERIFY2(ticks > 0, "the wait for the lock kept the thread's events waiting");
    if (releasedMeanwhile) {
        QCOMPARE(causa, QString());
        QCOMPARE(lines(archivo).size(), 2);
    } else {
        QVERIFY2(causa.contains(QStringLiteral("bloqueado por otro proceso tras esperar 2 s")), qPrintable(causa));
        // The limit is 2 seconds; 1900 ms leaves a little for differences between clocks and still
        // proves that the writer did wait.
        QVERIFY2(waited >= 1900, qPrintable(QString::number(waited)));
        QCOMPARE(lines(archivo).size(), 1);
    }
    // Once the lock is free, the next record goes in.
    journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
    QCOMPARE(run.terminar(), QString());
    // With the lock freed in time the file has the earlier record, the line {"x":1} and this one,
    // so 3. Otherwise the middle line was refused and there are 2.
    QCOMPARE(lines(archivo).size(), releasedMeanwhile ? 3 : 2);
}

void TestJournal::hiddenCharactersNeverShowRaw()
{
    // Every kind of character that hides, moves or rewrites text on a
    // terminal, in the number, a path and an error's text; and one older
    // line holding them raw (UTF-8 in valid JSON), as an earlier version or
    // a hand might have left it.
    const QString ocultos = QStringLiteral("A") + QChar(0x9B) + QStringLiteral("31m") + QChar(0x85) + QChar(0x202E) +
                            QChar(0x2066) + QChar(0x2069) + QChar(0x200B) + QChar(0xFEFF) + QChar(0xAD) +
                            QChar(0x061C) + QString::fromUcs4(U"\U000E0041") + QChar(0xFDD0) + QChar(0xFFFE) +
                            QString::fromUcs4(U"\U0001FFFF") + QChar(0x1B) + QStringLiteral("[2J");
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    QVERIFY(QDir().mkpath(journal::carpeta()));
    QByteArray viejo = "{\"inicio\":\"2026-12-01T09:00:00.000-03:00\",\"fin\":\"2026-12-01T09:00:01.000-03:00\","
                       "\"usuario\":\"ana\",\"equipo\":\"mesa\",\"version\":\"1.0.0\",\"boton\":\"Borrar\","
                       "\"despacho\":\"";
    // Written as raw UTF-8 and not as escapes. JSON permits that, so the reader has to accept the
    // line and do the escaping itself when it prints.
    viejo += QString(QStringLiteral("V") + QChar(0x9B) + QChar(0x202E) + QChar(0x200B)).toUtf8();
    viejo += "\",\"base\":null,\"validacion\":false,\"sentencias\":[],\"error_borrado\":null,\"borrado\":null,"
             "\"volver_a_procesar\":null,\"copia\":null,\"resultado\":\"validacion_fallida\"}\n";
    QVERIFY(tqvtest::writeAll(archivo, viejo));
    // A file that others may read would be refused by the writer and the reader, so the mode has
    // to be set for a file made by hand.
    QCOMPARE(::chmod(QFile::encodeName(archivo).constData(), 0600), 0);
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), ocultos);
        QCOMPARE(run.abrir(), QString());
        run.validacion(true);
        run.sentenciaFallida(tabla(0), 3113, QStringLiteral("caída ") + ocultos, 30, std::nullopt);
        run.borrado(true);
        run.volverAProcesar(true);
        run.copiado(QStringLiteral("/o/") + ocultos, QStringLiteral("/d/") + ocultos);
        run.faltaOrigen(QStringLiteral("/o/I") + ocultos);
        QCOMPARE(run.terminar(), QString());
        // Read back exactly.
        const QList<QByteArray> ls = lines(archivo);
        // The older line, the opening line and the record, in this order; the indexes used below
        // depend on it.
        QCOMPARE(ls.size(), 3);
        const std::optional<journal::Registro> back = journal::desdeJson(ls.at(2));
        QVERIFY(back);
        QVERIFY(*back == run.registro());
        QVERIFY(journal::desdeJson(ls.at(1))->despacho == ocultos);
    }
    // The new lines hold none of them raw, and the system log lines neither.
    const QList<QByteArray> ls = lines(archivo);
    // Starts at the second line, as the first is the older one whose raw characters are expected
    // and must not be rewritten.
    for (qsizetype i = 1; i < ls.size(); ++i) {
        const std::optional<char32_t> c = primerEscondido(QString::fromUtf8(ls.at(i)), false);
        QVERIFY2(!c, qPrintable(QStringLiteral("U+%1 in line %2").arg(uint(c.value_or(0)), 4, 16).arg(i + 1)));
        QVERIFY(ls.at(i).contains("\\u009b31m\\u0085\\u202e\\u2066\\u2069\\u200b\\ufeff\\u00ad\\u061c\\udb40\\udc41"
                                  "\\ufdd0\\ufffe\\ud83f\\udfff\\u001b[2J"));
    }
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 2);
    for (const QString &d : sent)
        QVERIFY2(!primerEscondido(d, false), qPrintable(d));

    // Neither the blocks nor the JSON lines carry them to the terminal, the
    // older line included; the blocks show the escapes.
    for (bool json : {false, true}) {
        QString out, err;
        {
            QTextStream o(&out), e(&err);
            QCOMPARE(journal::imprimir(20, json, o, e), 0);
        }
        QCOMPARE(err, QString());
        // Line feeds are allowed here because they part the printed lines. Any other hidden
        // character would have come from the records.
        const std::optional<char32_t> c = primerEscondido(out, true);
        QVERIFY2(!c, qPrintable(QStringLiteral("U+%1 printed").arg(uint(c.value_or(0)), 4, 16)));
        if (json) {
            QStringList printed = out.split(QLatin1Char('\n'));
            QCOMPARE(printed.takeLast(), QString());
            QCOMPARE(printed.size(), 2);
            // The older line is printed with escapes, but its value must be the same after
            // parsing: only the way of writing it changes.
            QVERIFY(parse(printed.at(0).toUtf8()).value("despacho").toString() ==
                    QStringLiteral("V") + QChar(0x9B) + QChar(0x202E) + QChar(0x200B));
            QCOMPARE(printed.at(1).toUtf8(), ls.at(2));
        } else {
            QVERIFY2(out.startsWith(QStringLiteral("Despacho \"V\\u009b\\u202e\\u200b\" (Borrar)")), qPrintable(out));
            QVERIFY(out.contains(QStringLiteral("Despacho \"A\\u009b31m")));
            QVERIFY(out.contains(QStringLiteral("  Copiado:            \"/o/A\\u009b31m")));
            QVERIFY(out.contains(QStringLiteral("    CARATULA_BULTOS: error 3113 (\"caída A\\u009b31m")));
        }
    }
}

// A system log whose reader has stopped: its socket's queue fills up (ten
// datagrams by default), and a send that would wait for room must be
// dropped instead, or the window would hang at the end of a removal.
void TestJournal::systemLogNeverWaits()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("log")));
    const int reader = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing zero is not copied; it is there because the whole address was set to zeros
    // above.
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(reader, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // Sent from a thread of its own, so that a send that waits shows as a
    // send that never ended instead of hanging the test.
    auto sent = std::make_shared<std::atomic<int>>(0);
    std::thread([sent, path] {
        for (int i = 0; i < 100; ++i) {
            platform::writeSystemLog("tarquelvimostan", platform::LogPriority::Notice, "lleno", path);
            ++*sent;
        }
    }).detach();
    // A hundred lines are far more than the queue of ten holds, and nobody reads the socket. The
    // count reaches 100 only if those without room are given up at once.
    QTRY_COMPARE_WITH_TIMEOUT(sent->load(), 100, 10000);
}

// Runs the reader in a helper process with the given count and form and returns what it printed.
// Standard output and error are kept apart, as the cases check that complaints never mix with
// records. The system log is not passed on, since reading sends nothing of interest to these
// cases.
TestJournal::Impreso TestJournal::imprimirEnOtroProceso(int n, bool json, const QProcessEnvironment &extra) const
{
    QProcessEnvironment env = helperEnv(m_base->filePath(QStringLiteral("config")), QString());
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    QProcess p;
    p.setProcessEnvironment(env);
    QStringList args{QStringLiteral("imprimir"), QString::number(n)};
    if (json)
        args << QStringLiteral("json");
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), args);
    Impreso i;
    // A reader that hangs, for instance on a FIFO, is killed after two minutes and answered with
    // -1 and empty texts, so the case fails instead of blocking the run.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return i;
    }
    i.codigo = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    i.out = QString::fromUtf8(p.readAllStandardOutput());
    i.err = QString::fromUtf8(p.readAllStandardError());
    return i;
}

// What happens to the month's file between the opening line and the record.
enum class Rechazo { DiscoLleno, SoloLectura, EnlaceEnSuLugar };

void TestJournal::refusedAfterOpening_data()
{
    QTest::addColumn<Rechazo>("rechazo");
    QTest::addColumn<QString>("cause"); // a pattern
    QTest::newRow("file system full after the opening line")
        << Rechazo::DiscoLleno << "No space left on device|se escribieron \\d+ de \\d+ bytes";
    QTest::newRow("file system remounted read-only after the opening line")
        << Rechazo::SoloLectura << "Read-only file system";
    QTest::newRow("file swapped for a link after the opening line")
        << Rechazo::EnlaceEnSuLugar << "es un enlace simbólico, no un archivo común";
}

void TestJournal::refusedAfterOpening()
{
    // The opening line is written, then the record is refused: the operator
    // got the warning box, so the reader must not say the program died.
    QFETCH(Rechazo, rechazo);
    QFETCH(QString, cause);
    std::unique_ptr<tqvtest::Tmpfs> fs;
    if (rechazo != Rechazo::EnlaceEnSuLugar) {
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the state folder");
        fs = std::make_unique<tqvtest::Tmpfs>(state(), 256 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
    }
    const QString archivo = journal::archivoDelMes(QDateTime::currentDateTime());
    const QString aparte = m_tmp->filePath(QStringLiteral("aparte.jsonl"));
    QString aviso, ejecucion;
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
        QCOMPARE(run.abrir(), QString());
        // Waits for the flush, after which the file is closed. A file system with a file open for
        // writing cannot be remounted read-only, so the second case could not be set up without
        // this.
        run.antesDeSentencia(); // the opening line on the disk, its file let go
        ejecucion = run.registro().ejecucion;
        switch (rechazo) {
        case Rechazo::DiscoLleno:
            QVERIFY(fs->fill(QStringLiteral("relleno")));
            break;
        case Rechazo::SoloLectura:
            QVERIFY2(fs->makeReadOnly(), qPrintable(fs->error()));
            break;
        case Rechazo::EnlaceEnSuLugar:
            QVERIFY(QFile::rename(archivo, aparte));
            QVERIFY(QFile::link(aparte, archivo));
            break;
        }
        // A record larger than what the opening line's page has left.
        drive(run, Kind::CopyError, numero, QStringLiteral("/o/"), QStringLiteral("/d/") + QString(8000, u'd'));
        tqvtest::NoFileOverride asOperator;
        QVERIFY(asOperator.ok());
        aviso = run.terminar();
    }
    QVERIFY2(aviso.contains(QRegularExpression(cause)), qPrintable(aviso));
    // Only the opening line is in the journal: nothing of the refused record remains, whether in
    // the file itself or in the one behind the link.
    QCOMPARE(lines(rechazo == Rechazo::EnlaceEnSuLugar ? aparte : archivo).size(), 1);
    // Someone puts the file back where it was; the reading comes later, from
    // another process.
    if (rechazo == Rechazo::EnlaceEnSuLugar) {
        QVERIFY(QFile::remove(archivo));
        QVERIFY(QFile::rename(aparte, archivo));
    }
    // The refused record is kept as a note in the session's folder, under the same name as the
    // month's file. The reader finds it there and joins it to the opening line.
    const QString nota = runtime() + QStringLiteral("/tarquelvimostan/") + QFileInfo(archivo).fileName();

    const Impreso texto = imprimirEnOtroProceso(20, false);
    QCOMPARE(texto.codigo, 0);
    QCOMPARE(texto.err, QString());
    QVERIFY2(texto.out.startsWith(
                 QStringLiteral("Despacho \"%1\" (Borrar): borrado; la copia de los archivos RET falló\n").arg(numero)),
             qPrintable(texto.out));
    QVERIFY2(!texto.out.contains(QStringLiteral("interrumpido")), qPrintable(texto.out));
    // The details of the run must come from the note, as the opening line has no statements. The
    // total of 18 is that of drive() over its 19 tables.
    QVERIFY2(texto.out.contains(QStringLiteral("  Sentencias:         19, con error 0, registros borrados 18\n")),
             qPrintable(texto.out));
    // The printed cause is matched against the same pattern as the warning. The parentheses around
    // it keep its alternatives together, and the path is escaped because it contains dots.
    const QRegularExpression diario(
        QStringLiteral("\n  Diario:             el registro no se pudo escribir \\((%1)\\); "
                       "se toma de «%2»\n$")
            .arg(cause, QRegularExpression::escape(nota)));
    QVERIFY2(texto.out.contains(diario), qPrintable(texto.out));

    const Impreso json = imprimirEnOtroProceso(20, true);
    QCOMPARE(json.codigo, 0);
    QCOMPARE(json.err, QString());
    QStringList ls = json.out.split(QLatin1Char('\n'));
    QCOMPARE(ls.takeLast(), QString());
    // The opening line and the note share the run's identifier and so make one record, with its
    // true outcome and an end time, not an interrupted run beside a second one.
    QCOMPARE(ls.size(), 1);
    const QJsonObject r = parse(ls.first().toUtf8());
    QCOMPARE(r.value("ejecucion").toString(), ejecucion);
    QCOMPARE(r.value("resultado").toString(), QStringLiteral("copia_fallida"));
    QCOMPARE(r.value("sentencias").toArray().size(), 19);
    QVERIFY(!r.value("fin").isNull());
    // The note is the user's alone, as the journal is.
    QCOMPARE(mode(nota), 0600);
    QCOMPARE(mode(QFileInfo(nota).path()), 0700);
}

// What the reader has to refuse. In the first five only the December file is at fault; in the last
// two it is the folder, and with it the whole journal.
enum class Ajeno { Enlace, Fifo, OtroDueno, LeenOtros, OtroNombre, CarpetaEnlace, CarpetaAjena };

void TestJournal::readerAppliesTheWritersRules_data()
{
    QTest::addColumn<Ajeno>("ajeno");
    QTest::addColumn<QString>("cause"); // a pattern, after the path
    QTest::newRow("link to a file of the user's own") << Ajeno::Enlace << "es un enlace simbólico, no un archivo común";
    QTest::newRow("FIFO") << Ajeno::Fifo << "no es un archivo común";
    QTest::newRow("another user's file") << Ajeno::OtroDueno << "el archivo no es del usuario";
    QTest::newRow("file others can read")
        << Ajeno::LeenOtros << "otros usuarios tienen acceso al archivo \\(permisos 0644\\)";
    QTest::newRow("file with a second name")
        << Ajeno::OtroNombre << "el archivo tiene más de un nombre \\(2 enlaces\\)";
    QTest::newRow("journal folder is a link") << Ajeno::CarpetaEnlace << "es un enlace simbólico, no una carpeta";
    QTest::newRow("another user's folder") << Ajeno::CarpetaAjena << "la carpeta «.*» no es del usuario";
}

void TestJournal::readerAppliesTheWritersRules()
{
    // The reader shows only what the writer would have written to: a file or
    // folder it would refuse is named on standard error and not read.
    QFETCH(Ajeno, ajeno);
    QFETCH(QString, cause);
    // A small record of a failed check, dated the third of the given month. The month decides
    // which file it belongs to.
    const auto registro = [](const QString &despacho, int mes) {
        journal::Registro r;
        r.inicio = QDateTime(QDate(2026, mes, 3), QTime(9, 0), Qt::OffsetFromUTC, -3 * 3600);
        r.fin = r.inicio.addSecs(2);
        r.usuario = QStringLiteral("ana");
        r.boton = QStringLiteral("Borrar");
        r.despacho = despacho;
        r.validacion = false;
        r.resultado = r.resultadoSegunDatos();
        return r;
    };
    // The user's own record goes to November through the normal way of writing and stays in order.
    // It shows whether the reader goes on after refusing the December file.
    const journal::Registro propio = registro(QStringLiteral("PROPIO"), 11);
    QCOMPARE(journal::agregarLinea(journal::archivoDelMes(propio.inicio), journal::aJson(propio)), QString());
    const QString dir = journal::carpeta();
    const QString diciembre = dir + QStringLiteral("/diario-2026-12.jsonl");
    const QByteArray f = QFile::encodeName(diciembre);
    const QByteArray lineaAjena = journal::aJson(registro(QStringLiteral("AJENO"), 12)) + '\n';
    const QString fuera = m_tmp->filePath(QStringLiteral("fuera"));
    QVERIFY(QDir().mkpath(fuera));
    QCOMPARE(::chmod(QFile::encodeName(fuera).constData(), 0700), 0);
    const uid_t otro = 65534;
    // Writes the other record with mode 0600, which the rules accept, so each case then has just
    // the one fault it adds.
    const auto archivoPropio = [&](const QString &ruta) {
        QVERIFY(tqvtest::writeAll(ruta, lineaAjena));
        QCOMPARE(::chmod(QFile::encodeName(ruta).constData(), 0600), 0);
    };
    switch (ajeno) {
    case Ajeno::Enlace:
        archivoPropio(fuera + QStringLiteral("/otro.jsonl"));
        QVERIFY(QFile::link(fuera + QStringLiteral("/otro.jsonl"), diciembre));
        break;
    case Ajeno::Fifo:
        // Opening a FIFO for reading waits for a writer, so the reader has to recognise it without
        // opening it in that way.
        QCOMPARE(::mkfifo(f.constData(), 0600), 0);
        break;
    case Ajeno::OtroDueno:
        FAULTS_REQUIRE_ROOT("gives a file to another user");
        archivoPropio(diciembre);
        QCOMPARE(::chown(f.constData(), otro, otro), 0);
        break;
    case Ajeno::LeenOtros:
        archivoPropio(diciembre);
        QCOMPARE(::chmod(f.constData(), 0644), 0);
        break;
    case Ajeno::OtroNombre:
        archivoPropio(diciembre);
        QCOMPARE(::link(f.constData(), QFile::encodeName(fuera + QStringLiteral("/copia")).constData()), 0);
        break;
    case Ajeno::CarpetaEnlace:
        archivoPropio(fuera + QStringLiteral("/diario-2026-12.jsonl"));
        QVERIFY(QDir(dir).removeRecursively());
        // The folder behind the link is the user's own, has mode 0700 and holds an acceptable
        // file: the link itself is the only reason to refuse it.
        QVERIFY(QFile::link(fuera, dir));
        break;
    case Ajeno::CarpetaAjena:
        FAULTS_REQUIRE_ROOT("gives a folder to another user");
        archivoPropio(diciembre);
        QCOMPARE(::chown(QFile::encodeName(dir).constData(), otro, otro), 0);
        break;
    }
    const QStringList antes = estado(state()) + estado(fuera);
    // When the folder is refused nothing in it is read, so the November record must be missing
    // too. When a single file is refused the November record still appears.
    const bool carpeta = ajeno == Ajeno::CarpetaEnlace || ajeno == Ajeno::CarpetaAjena;
    for (bool json : {false, true}) {
        const Impreso i = imprimirEnOtroProceso(20, json);
        QVERIFY2(!i.out.contains(QStringLiteral("AJENO")), qPrintable(i.out));
        // The exit code is 1 even though other records were printed, so a caller can tell that the
        // answer is not complete.
        QCOMPARE(i.codigo, 1);
        QCOMPARE(i.out.contains(QStringLiteral("PROPIO")), !carpeta);
        // The complaint has to be the whole of the standard error, from start to end: one line,
        // which names the file or the folder with its cause.
        const QString nombrado = carpeta ? QStringLiteral("Se omite la carpeta del diario: .*(%1)\\.\n").arg(cause)
                                         : QStringLiteral("Se omite «%1»: (%2); el programa no escribe en un archivo "
                                                          "así ni lo lee como parte del diario\\.\n")
                                               .arg(QRegularExpression::escape(diciembre), cause);
        QVERIFY2(i.err.contains(QRegularExpression(QStringLiteral("^") + nombrado + QStringLiteral("$"))),
                 qPrintable(i.err));
    }
    // The reader changes nothing: not even the group and other bits that the
    // writer takes from a folder of the user's own.
    QCOMPARE(estado(state()) + estado(fuera), antes);
}

// A record line of its own for the large journals below, numbered.
QByteArray lineaNumerada(qint64 i)
{
    // The same number always gives the same bytes, so cases compare what was printed with a line
    // made again from its number. Number 7, for example, has the dispatch N000000007 and starts at
    // 09:00:07 on 1 December. The line feed is included; callers that use agregarLinea() take it
    // off, as that adds its own.
    journal::Registro r;
    r.ejecucion = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
    r.inicio = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::OffsetFromUTC, -3 * 3600).addSecs(i);
    r.fin = r.inicio.addSecs(1);
    r.usuario = QStringLiteral("ana");
    r.equipo = QStringLiteral("mesa-3");
    r.version = QStringLiteral("1.1.0");
    r.boton = QStringLiteral("Borrar");
    r.despacho = QStringLiteral("N%1").arg(i, 9, 10, QLatin1Char('0'));
    r.validacion = true;
    r.sentencias = {journal::SentenciaRegistrada{tabla(0), 1, std::nullopt, 0}};
    r.borrado = true;
    r.volverAProcesar = false;
    r.resultado = r.resultadoSegunDatos();
    return journal::aJson(r) + '\n';
}

void TestJournal::readerFromTheEnd()
{
    // A journal of some hundred thousand records: the last ones come out
    // right, a line that is not a record among them is named with its own
    // number, and a run's opening line far before its record is one record
    // with it.
    const QString archivo = journal::carpeta() + QStringLiteral("/diario-2026-12.jsonl");
    // The first record goes in by the normal way, which makes the folder and the file with the
    // permissions the reader insists on. The rest is added straight to that file.
    QCOMPARE(journal::agregarLinea(archivo, lineaNumerada(0).chopped(1)), QString());
    QFile f(archivo);
    QVERIFY(f.open(QIODevice::Append));
    constexpr qint64 total = 200000;
    QByteArray bloque;
    for (qint64 i = 1; i < total; ++i) {
        bloque += lineaNumerada(i);
        // Record i stands on line i + 1, so record total - 4 is on line total - 3 and the broken
        // one on line total - 2, which is 199998. From there on the records are one line further
        // down.
        if (i == total - 4)
            bloque += "{\"despacho\": \"roto\"\n"; // line total - 3 + 1
        // Written in blocks of about a megabyte; the second condition writes what is left after
        // the last record.
        if (bloque.size() > (1 << 20) || i == total - 1) {
            QCOMPARE(f.write(bloque), bloque.size());
            bloque.clear();
        }
    }
    f.close();
    QVERIFY(QFileInfo(archivo).size() > 50 * 1024 * 1024);
    // Five records are asked for and the broken line lies among them, so the reader has to go back
    // six lines and still give the broken one its number counted from the start of the file.
    const Impreso i = imprimirEnOtroProceso(5, true);
    QCOMPARE(i.codigo, 0);
    const QRegularExpression nombrada(QStringLiteral("^La línea %1 de «%2» no es un registro del diario \\(no es JSON "
                                                     "válido \\(.*\\)\\); se omite\\.\n$")
                                          .arg(total - 2)
                                          .arg(QRegularExpression::escape(archivo)));
    QVERIFY2(i.err.contains(nombrada), qPrintable(i.err));
    QStringList ls = i.out.split(QLatin1Char('\n'));
    QCOMPARE(ls.takeLast(), QString());
    QCOMPARE(ls.size(), 5);
    // The last five records are 199995 to 199999, in the order of the file and with the broken
    // line taking none of the five places.
    for (int k = 0; k < 5; ++k)
        QCOMPARE(ls.at(k).toUtf8() + '\n', lineaNumerada(total - 5 + k));
}

void TestJournal::readerPastAHugeLine()
{
    // Three gigabytes of one line (a sparse file: a hole of zeros), then the
    // records: the reader is run within an address space smaller than the
    // line, takes the records after it and names the line without holding it.
    const QString archivo = journal::carpeta() + QStringLiteral("/diario-2026-12.jsonl");
    const QString viejo = journal::carpeta() + QStringLiteral("/diario-2026-11.jsonl");
    QCOMPARE(journal::agregarLinea(viejo, lineaNumerada(0).chopped(1)), QString());
    constexpr qint64 hueco = 3LL << 30;
    QFile f(archivo);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Made without the journal's writer, so the file needs its private mode set by hand, or the
    // reader would refuse it before it came to the long line.
    QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The hole takes up no room on the disk but reads as 3 × 2^30 = 3221225472 zero bytes, none of
    // which is a line feed.
    QVERIFY(f.resize(hueco));
    QVERIFY(f.seek(hueco));
    // This line feed ends the huge line. It is not counted in the line's length, so the size
    // expected in the complaint is exactly that of the hole.
    QByteArray cola = "\n";
    for (qint64 k = 1; k <= 3; ++k)
        cola += lineaNumerada(k);
    QCOMPARE(f.write(cola), cola.size());
    f.close();

    QProcessEnvironment limite;
    // 1024 MB is a third of the line's length, so a reader that tried to hold the line would fail
    // instead of printing the records.
    limite.insert(QStringLiteral("TQV_LIMITE_MEMORIA_MB"), QStringLiteral("1024"));
    const Impreso i = imprimirEnOtroProceso(20, true, limite);
    QCOMPARE(i.codigo, 0);
    const QRegularExpression nombrada(QStringLiteral("^La línea 1 de «%1» no es un registro del diario \\(tiene %2 "
                                                     "bytes, más de los \\d+ que puede tener un registro\\); se "
                                                     "omite\\.\n$")
                                          .arg(QRegularExpression::escape(archivo))
                                          .arg(hueco));
    QVERIFY2(i.err.contains(nombrada), qPrintable(i.err));
    QStringList ls = i.out.split(QLatin1Char('\n'));
    QCOMPARE(ls.takeLast(), QString());
    // Record 0 from the November file and records 1 to 3 from behind the huge line: the line stops
    // neither the rest of its own file nor the months before it.
    QCOMPARE(ls.size(), 4);
    for (int k = 0; k < 4; ++k)
        QCOMPARE(ls.at(k).toUtf8() + '\n', lineaNumerada(k));
}

// A program whose journal folder is on a share that stops answering (a
// bindfs mirror whose daemon is stopped) still ends: its record waits its
// bound on the journal's thread, the warning names the folder and the bound,
// the note of the refused record goes to the session's folder, and the
// journal's end leaves the thread that the share holds behind.
void TestJournal::programEndsWithTheFolderStalled()
{
    const QString under = m_tmp->filePath(QStringLiteral("state-real"));
    // The journal's folder is made beforehand in the real folder and with the right mode, so the
    // helper finds nothing wrong with it except that it does not answer.
    QVERIFY(QDir().mkpath(under + QStringLiteral("/tarquelvimostan")));
    QCOMPARE(::chmod(QFile::encodeName(under + QStringLiteral("/tarquelvimostan")).constData(), 0700), 0);
    tqvtest::StalledMirror mirror(under, state());
    if (!mirror.ok())
        TQV_UNAVAILABLE(mirror.error());
    mirror.stop();
    QProcess p;
    p.setProcessEnvironment(
        tqvtest::sinChequeoDeFugasAlSalir(helperEnv(m_base->filePath(QStringLiteral("config")), QString())));
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("append"), QStringLiteral("1"), QStringLiteral("x")});
    const bool ended = p.waitForFinished(20000);
    const qint64 took = clock.elapsed();
    // Resumed before any check, as a failed check leaves the function and the stalled mirror would
    // then have to be taken down while it still does not answer.
    mirror.resume();
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    QVERIFY2(ended, "the program did not end");
    // The folder's limit is 3 seconds, so 10 leave room for a slow machine and still show that the
    // program did not wait for the share.
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The helper answers 1 when a run gave a warning: it ended in an orderly way and told of the
    // record it could not write.
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    const QString folder = state() + QStringLiteral("/tarquelvimostan");
    QVERIFY2(err.contains(QStringLiteral("la carpeta «%1» no respondió dentro del límite de 3 s").arg(folder)),
             qPrintable(err));
    const QString notes = runtime() + QStringLiteral("/tarquelvimostan");
    const QStringList files = QDir(notes).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    // The note carries a type of its own, which tells it apart from an opening line and from a
    // record in the journal.
    QVERIFY(readAll(QDir(notes).filePath(files.first())).startsWith("{\"tipo\":\"sin_diario\""));
}

// Gives the tests a QCoreApplication and no windows, so they run without a display; the timers in
// lockHeldByAnotherProcess() need its event loop support.
QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
