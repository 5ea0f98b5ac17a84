// The file of a command's removed rows (resguardo): exact values through the
// writer and the reader, the journal's rules for a private file, the lock,
// a writer killed in the middle, the digest, and how long files are kept.
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "journal/Resguardo.h"

#include "platform/JournalFile.h"
#include "support/FaultKit.h"
#include "support/ScratchFolder.h"
#include "support/Servers.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QSettings>
#include <QtCore/QStringDecoder>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace tqvtest;
using journal::Valor;

// QtTest keeps each data column in a QVariant, so the value type has to be a registered metatype
// before roundTrip_data can add its Valor column and roundTrip can fetch it.
Q_DECLARE_METATYPE(journal::Valor)

namespace
{

// A file that is missing or cannot be opened gives the same empty array as an empty file. Where a
// test expects an empty result, the file's existence has to be known from elsewhere.
QByteArray leer(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An existing file is cut and rewritten in place, so it keeps its permissions. A new one takes
// them from the umask, which is why tests that depend on the mode call chmod afterwards.
bool escribirTodo(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Used for failure messages only. Text is shown as its UTF-16 units in hexadecimal, so that
// invisible characters and lone surrogates can be told apart on a terminal: "añ" gives texto[0061
// 00f1], and an emoji shows as its two surrogates.
QString describir(const Valor &v)
{
    if (const QString *t = std::get_if<QString>(&v)) {
        QString hex;
        for (const QChar c : *t)
            hex += QStringLiteral("%1 ").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        return QStringLiteral("texto[%1]").arg(hex.trimmed());
    }
    if (const QByteArray *b = std::get_if<QByteArray>(&v))
        return QStringLiteral("bytes[%1]").arg(QString::fromLatin1(b->toHex(' ')));
    return QStringLiteral("NULL");
}

// Everything but the run's id is fixed, so a test can rebuild the expected header from the id
// alone and compare it whole. digestMismatch and killedWriter also look for the despacho text
// given here.
journal::EncabezadoResguardo encabezado(const QString &ejecucion)
{
    return {journal::formatoResguardo,
            ejecucion,
            QDateTime::fromString(QStringLiteral("2026-12-18T09:30:01.123-03:00"), Qt::ISODateWithMs),
            QStringLiteral("12345ABCD123456Z"),
            QStringLiteral("HISTORIAL"),
            journal::BaseDatos{QStringLiteral("QPSQL"), QStringLiteral("aduana")}};
}

// Cells are text even in the integer column: two rows give "0", "nota 0" and "1", "nota 1". The
// tests damaged and digestMismatch search the file's bytes for these notes, so changing the
// wording here means changing it there.
journal::TablaResguardada tablaDePrueba(const QString &nombre, int filas)
{
    journal::TablaResguardada t{nombre,
                                {{QStringLiteral("ID"), QStringLiteral("integer")},
                                 {QStringLiteral("NOTA"), QStringLiteral("character varying(40)")}},
                                {}};
    for (int i = 0; i < filas; ++i)
        t.filas << journal::Fila{QString::number(i), QStringLiteral("nota %1").arg(i)};
    return t;
}

// A helper process started, once it has printed listo; empty when it did
// not start. With errores its standard error is kept for the test to read.
std::unique_ptr<QProcess> iniciarAyudante(const QProcessEnvironment &env, const QStringList &args,
                                          const QByteArray &listo, bool errores = false)
{
    // The process is returned still running, which is what lets callers stop it, kill it or write
    // to it at a known point of its work.
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    // Forwarded errors appear among the test's own output. Kept separate, they can be read with
    // readAllStandardError, as folderStalledMidRun does.
    p->setProcessChannelMode(errores ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(TQV_JOURNAL_HELPER), args);
    QByteArray out;
    // The ready word may arrive split over several reads, so the output is gathered and searched
    // as a whole. The 30 s apply to each wait, not to the sum; a helper that ends without the word
    // also ends the loop.
    while (p->waitForReadyRead(30000)) {
        out += p->readAllStandardOutput();
        if (out.contains(listo))
            return p;
    }
    p->kill();
    p->waitForFinished();
    return nullptr;
}

// Takes a running process or one stopped by SIGSTOP, and returns once it has been reaped.
// lockHeldByAnotherProcess counts on this, as the helper's lock is given up only when its process
// ends.
void matar(QProcess &p)
{
    ::kill(pid_t(p.processId()), SIGCONT);
    p.kill(); // SIGKILL: nothing more is written
    p.waitForFinished();
}

// Sets access and modification times back by whole days, to the second. With AT_SYMLINK_NOFOLLOW a
// link is aged itself and its target left alone, which retentionRemovesOldFiles needs for its link
// to a file elsewhere.
bool envejecer(const QString &path, int dias)
{
    const QDateTime t = QDateTime::currentDateTime().addDays(-dias);
    const timespec cuando{time_t(t.toSecsSinceEpoch()), 0};
    const timespec tiempos[2] = {cuando, cuando};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), tiempos, AT_SYMLINK_NOFOLLOW) == 0;
}

// A fresh random id on each call, in the same form without braces that escribirCerrado uses, so
// the names pass for those of real runs and do not collide.
QString nuevoNombre() { return journal::nombreResguardo(QUuid::createUuid().toString(QUuid::WithoutBraces)); }

} // namespace

// Each case works in a scratch folder of its own, which init prepares and points the environment
// at. Most write a file with the journal's writer, in this process or in a helper, change
// something about it, and check what the reader, the clean-up or the month's journal then answers.
// Helpers are used where a process must be killed, hold a lock, stall or read its settings afresh;
// entorno gives them the same folders, so both sides see one journal. Slots ending in _data supply
// the rows of the slot of the same name.
class TestResguardo : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void oddTextsStayExactAndNeverRaw();
    void notPrivate_data();
    void notPrivate();
    void lockHeldByAnotherProcess_data();
    void lockHeldByAnotherProcess();
    void killedWriter();
    void writerRefusesAFileWithData();
    void writeFailureReachesTheWarning();
    void folderStalledMidRun();
    void damaged_data();
    void damaged();
    void digestMismatch_data();
    void digestMismatch();
    void recordCarriesTheDigest();
    void retentionRemovesOldFiles();
    void retentionSetting_data();
    void retentionSetting();
    void retentionZeroWritesNone();
    void startRemovesByTheMachinesSetting();
    void noRemovalWithoutItsRecord();
    void cleanUpKilledMidway();

private:
    QString state() const { return m_tmp->filePath(QStringLiteral("state")); }
    // The journal's folder under the state folder. init does not create it: the writer does so on
    // opening, and a test that needs it earlier makes it itself with mode 0700.
    QString carpeta() const { return state() + QStringLiteral("/tarquelvimostan"); }
    QProcessEnvironment entorno() const;
    // Writes a closed file of the tables; answers its path, digest in *sha256.
    QString escribirCerrado(const QList<journal::TablaResguardada> &tablas, QByteArray *sha256);

    // Replaced by each init, so no path taken from it may be kept from one case to the next.
    std::unique_ptr<QTemporaryDir> m_tmp;
    // One journal object shared by all the cases. What a run hands to it is not on disk at once,
    // so tests call esperarAsentados before they read the records back.
    journal::Diario m_diario;
};

// QtTest calls this before each test function and again before each data row, so files and
// settings left by one row are not seen by the next.
void TestResguardo::init()
{
    m_tmp = scratchFolder(QStringLiteral("tqv-resguardo"));
    QVERIFY(m_tmp->isValid());
    // The journal's paths come from these variables, so they have to be set before a case touches
    // it. carpeta derives its path from the same state folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(state()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_tmp->filePath(QStringLiteral("runtime"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("config"))));
    qputenv("TQV_AJUSTES_SISTEMA", QFile::encodeName(m_tmp->filePath(QStringLiteral("sistema"))));
    // This process's runs read the machine's settings from the case's own
    // folder too, never from the desk's /etc/xdg.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_tmp->filePath(QStringLiteral("sistema")));
}

// The folders are put in explicitly, the same ones init gives to this process. A test can then
// read what a helper wrote, or write settings that a helper will read.
QProcessEnvironment TestResguardo::entorno() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_tmp->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_tmp->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TQV_AJUSTES_SISTEMA"), m_tmp->filePath(QStringLiteral("sistema")));
    env.insert(QStringLiteral("DIARIO_SYSLOG"), QStringLiteral("0"));
    return env;
}

// Runs the writer's full sequence: open, one call for each table in order, close. Any step that
// answers a cause makes the result an empty path, so callers check for that before going on. The
// file has a header line, one line for each table and a closing line.
QString TestResguardo::escribirCerrado(const QList<journal::TablaResguardada> &tablas, QByteArray *sha256)
{
    // The same id goes into the name and the header, so the two agree as they do for a real run.
    const QString ejecucion = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString archivo = QDir(carpeta()).filePath(journal::nombreResguardo(ejecucion));
    journal::Resguardo r(archivo);
    if (!r.abrir(encabezado(ejecucion)).isEmpty())
        return {};
    for (const journal::TablaResguardada &t : tablas)
        if (!r.agregarTabla(t).isEmpty())
            return {};
    // The digest exists only once the closing line is written, as it covers the whole file.
    if (!r.cerrar(sha256).isEmpty())
        return {};
    return archivo;
}

// Values of each kind that a driver may hand over, with emphasis on those that a careless
// conversion would change: unusual scripts, broken text, long numbers, and the different kinds of
// nothing.
void TestResguardo::roundTrip_data()
{
    QTest::addColumn<QString>("tipo");
    QTest::addColumn<Valor>("valor");
    // The kind the value must come back as: 0 NULL, 1 text, 2 bytes.
    QTest::addColumn<int>("clase");

    const auto texto = [](const QString &s) { return Valor{s}; };
    QTest::newRow("latin text") << "character varying" << texto(QStringLiteral("Ñandú, ação, Straße")) << 1;
    QTest::newRow("cyrillic, greek, arabic, hebrew")
        << "nvarchar(60)" << texto(QStringLiteral("Таможня Τελωνείο جمارك מכס")) << 1;
    QTest::newRow("chinese and outside the BMP") << "TEXT" << texto(QStringLiteral("海关 𝄞 😀 𠜎 \U000E0041")) << 1;
    QTest::newRow("controls, NUL and bidirectional marks")
        << "text" << texto(QStringLiteral("a\x00b\x1b[31m\r\n\u202Ez\u2028\uFEFF")) << 1;
    // A low surrogate with no high one before it is not valid Unicode, so it is built from a QChar
    // rather than written in a literal. It must stay text, although UTF-8 has no form for it and
    // the file must still be valid UTF-8.
    QTest::newRow("a lone surrogate from a wide driver")
        << "nvarchar(10)" << texto(QString(QChar(char16_t(0xDC9C))) + QStringLiteral("x")) << 1;
    // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that is cut short here.
    // Decoding would put replacement characters in their place, so the value has to be kept as
    // bytes even though the column is a varchar.
    QTest::newRow("server text that is not UTF-8")
        << "varchar(10)" << journal::valorDelServidor(QByteArray("ab\xff\xfe\xc3", 5)) << 2;
    // ED A0 80 would decode to U+D800, and UTF-8 forbids surrogates encoded this way. It therefore
    // counts as bytes, not text.
    QTest::newRow("server text with an encoded surrogate")
        << "varchar(10)" << journal::valorDelServidor(QByteArray("\xed\xa0\x80", 3)) << 2;
    // The literal is in two parts because the letter a is also a hexadecimal digit: joined, it
    // would be taken into the escape before it. The value is "Mañana", valid UTF-8, so it comes
    // back as text.
    QTest::newRow("server text that is UTF-8") << "varchar(10)"
                                               << journal::valorDelServidor("Ma\xc3\xb1"
                                                                            "ana")
                                               << 1;
    // 29 significant digits, where a double holds about 17 at best. The value only survives if it
    // is carried as text all the way, without passing through a JSON number.
    QTest::newRow("big decimal") << "numeric(38,9)" << texto(QStringLiteral("12345678901234567890.123456789")) << 1;
    // The final zero is part of the value as the server gave it, so a conversion that normalizes
    // the number would already fail here.
    QTest::newRow("tiny negative decimal")
        << "DECIMAL(65,30)" << texto(QStringLiteral("-0.000000000000000000000000000010")) << 1;
    // Microseconds are finer than the milliseconds a QDateTime holds, another reason for dates and
    // times to travel as text.
    QTest::newRow("timestamp with zone") << "timestamp with time zone"
                                         << texto(QStringLiteral("2026-12-18 09:30:01.123456-03")) << 1;
    QTest::newRow("time with zone") << "time with time zone" << texto(QStringLiteral("23:59:59.999999+05:30")) << 1;
    QTest::newRow("date") << "date" << texto(QStringLiteral("0001-01-01")) << 1;
    // The length is given because a QByteArray made from a plain literal would end at the first
    // NUL. The literal is split so that "ab" is not read as part of the escape: 00 FF 00 61 62 FF
    // FE makes the 7 bytes.
    QTest::newRow("binary with NUL and 0xFF") << "bytea"
                                              << Valor{QByteArray("\x00\xff\x00"
                                                                  "ab\xff\xfe",
                                                                  7)}
                                              << 2;
    // An empty binary, an empty text and NULL look alike once written carelessly. These three rows
    // expect the kinds 2, 1 and 0.
    QTest::newRow("empty binary") << "BLOB" << Valor{QByteArray("")} << 2;
    QTest::newRow("empty text") << "TEXT" << texto(QString(QLatin1String(""))) << 1;
    QTest::newRow("NULL") << "TEXT" << Valor{} << 0;
}

void TestResguardo::roundTrip()
{
    QFETCH(QString, tipo);
    QFETCH(Valor, valor);
    QFETCH(int, clase);
    // The variant's index is the kind. Checking it before anything is written separates a wrong
    // choice made by valorDelServidor from a fault of the writer or the reader.
    QCOMPARE(int(valor.index()), clase);

    // The value beside a NULL, an empty text and an empty binary, each in a
    // row of its own, so that none of them can stand for another.
    journal::TablaResguardada t{QStringLiteral("CARATULA_BULTOS"),
                                {{QStringLiteral("ID"), QStringLiteral("integer")},
                                 {QStringLiteral("VALOR"), tipo},
                                 {QStringLiteral("OTRO"), QStringLiteral("bytea")}},
                                {}};
    t.filas << journal::Fila{QStringLiteral("1"), valor, Valor{}};
    t.filas << journal::Fila{QStringLiteral("2"), Valor{}, Valor{QByteArray()}};
    // The last cell puts the value, whatever its kind, in a column declared bytea, and the row
    // before put bytes there too. A value's kind must come from the value itself, not from the
    // column's type.
    t.filas << journal::Fila{QStringLiteral("3"), Valor{QString()}, valor};
    const journal::TablaResguardada segunda = tablaDePrueba(QStringLiteral("ITEMS_ITEMS"), 2);

    QByteArray sha256;
    const QString archivo = escribirCerrado({t, segunda}, &sha256);
    QVERIFY(!archivo.isEmpty());
    const QByteArray bytes = leer(archivo);
    // The writer's digest is the lower-case hexadecimal SHA-256 of all the bytes, final line feed
    // included.
    QCOMPARE(sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());

    // Every line is valid UTF-8 and JSON, whatever the values.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(bytes);
    // The decoder is stateless, so a sequence cut off at the very end counts as an error too
    // instead of being held for a later call.
    QVERIFY(!utf8.hasError());
    QVERIFY(bytes.endsWith('\n'));
    // Without its final line feed the file splits into exactly its lines, with no empty piece at
    // the end: the header, two tables and the closing line make 4.
    const QList<QByteArray> lineas = bytes.chopped(1).split('\n');
    QCOMPARE(lineas.size(), 4);
    for (const QByteArray &l : lineas) {
        QJsonParseError pe;
        QVERIFY(QJsonDocument::fromJson(l, &pe).isObject());
    }

    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.isEmpty(), qPrintable(leido.problema));
    QVERIFY(!leido.incompleto);
    // The id is made inside escribirCerrado and not returned, so the expected header borrows the
    // one read back. This line therefore compares all the other fields.
    QCOMPARE(leido.encabezado, encabezado(leido.encabezado.ejecucion));
    QCOMPARE(leido.tablas.size(), 2);
    QCOMPARE(leido.tablas.at(0).tabla, t.tabla);
    QCOMPARE(leido.tablas.at(0).columnas, t.columnas);
    QCOMPARE(leido.tablas.at(0).filas.size(), t.filas.size());
    // Compared cell by cell, not as a whole table, so that a failure names the row and column and
    // shows both values in hexadecimal.
    for (qsizetype f = 0; f < t.filas.size(); ++f)
        for (qsizetype c = 0; c < t.columnas.size(); ++c) {
            const Valor &esperado = t.filas.at(f).at(c);
            const Valor &obtenido = leido.tablas.at(0).filas.at(f).at(c);
            QVERIFY2(obtenido == esperado, qPrintable(QStringLiteral("fila %1, columna %2: %3, se esperaba %4")
                                                          .arg(f)
                                                          .arg(c)
                                                          .arg(describir(obtenido), describir(esperado))));
        }
    QCOMPARE(leido.tablas.at(1), segunda);
}

// The same odd text is put in each place that takes free text: the header's despacho and base, a
// table's name, a column's name and type, and a cell. Its D800 stays half a character, because the
// next unit, DB40, is the first half of U+E0041 and not the second half D800 would need.
void TestResguardo::oddTextsStayExactAndNeverRaw()
{
    // The number as typed, and names as an engine may give them: controls,
    // NUL, half a character, bidirectional overrides, a BOM.
    const QString raro = QStringLiteral("12345\x00\x1b[2J\u202E\u2066x\uFEFF\u0085") + QChar(char16_t(0xD800)) +
                         QStringLiteral("\U000E0041\U0001F600");
    const QString ejecucion = QUuid::createUuid().toString(QUuid::WithoutBraces);
    journal::EncabezadoResguardo e = encabezado(ejecucion);
    e.despacho = raro;
    e.base = journal::BaseDatos{QStringLiteral("QODBC"), QStringLiteral("DRIVER={MariaDB Unicode};DATABASE=") + raro};
    // The quote and backslash in the column's name have to be escaped for JSON to hold at all, and
    // the second row has the controls for which JSON has short escapes.
    const journal::TablaResguardada t{QStringLiteral("TABLA ") + raro,
                                      {{QStringLiteral("COL\"\\") + raro, QStringLiteral("tipo ") + raro}},
                                      {{Valor{raro}}, {Valor{QStringLiteral("\r\n\t\b\f")}}}};
    const QString archivo = QDir(carpeta()).filePath(journal::nombreResguardo(ejecucion));
    journal::Resguardo r(archivo);
    QCOMPARE(r.abrir(e), QString());
    QCOMPARE(r.agregarTabla(t), QString());
    QByteArray sha256;
    QCOMPARE(r.cerrar(&sha256), QString());

    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.isEmpty(), qPrintable(leido.problema));
    QCOMPARE(leido.encabezado, e);
    QCOMPARE(leido.tablas.size(), 1);
    QVERIFY(leido.tablas.first() == t);
    // Nothing that moves or hides text on a terminal is in the file raw:
    // the file is valid UTF-8 with each such character as its escape.
    const QByteArray bytes = leer(archivo);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString texto = utf8.decode(bytes);
    QVERIFY(!utf8.hasError());
    // Code points are compared, not UTF-16 units, so a character outside the BMP is judged as one.
    // The line feed is exempt because it separates the file's lines; one inside a value must be
    // escaped.
    for (const char32_t c : texto.toUcs4())
        QVERIFY2(c == U'\n' || !journal::seEscapa(c), qPrintable(QString::number(uint(c), 16)));
}

void TestResguardo::notPrivate_data()
{
    QTest::addColumn<QString>("forma");
    QTest::newRow("a link to a file of the user's") << "enlace";
    QTest::newRow("a file others can read") << "0644";
    QTest::newRow("a file with a second name") << "dos-nombres";
    QTest::newRow("the folder a link") << "carpeta-enlace";
    QTest::newRow("a FIFO, which no one writes to") << "fifo";
}

// Each form leads to a well-formed file or a pipe, so only how the path is made can be the reason
// for a refusal. The reader and the writer are both tried on it.
void TestResguardo::notPrivate()
{
    QFETCH(QString, forma);
    // A closed file of the user's own, elsewhere, is what each form leads to.
    QByteArray sha256;
    const QString original = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_CARATULA"), 1)}, &sha256);
    QVERIFY(!original.isEmpty());
    const QString otra = m_tmp->filePath(QStringLiteral("otra"));
    QVERIFY(QDir().mkpath(otra));
    // Moved out of the journal's folder, which stays in place, so that the links made below lead
    // elsewhere.
    QVERIFY(QFile::rename(original, otra + QStringLiteral("/original.jsonl")));
    const QString destino = otra + QStringLiteral("/original.jsonl");
    const QByteArray antes = leer(destino);

    QString archivo = QDir(carpeta()).filePath(nuevoNombre());
    if (forma == QLatin1String("enlace")) {
        QVERIFY(QFile::link(destino, archivo));
    } else if (forma == QLatin1String("0644")) {
        QVERIFY(QFile::copy(destino, archivo));
        QVERIFY(::chmod(QFile::encodeName(archivo).constData(), 0644) == 0);
    } else if (forma == QLatin1String("dos-nombres")) {
        // A hard link: the file keeps its mode and is no symbolic link, so only its count of 2
        // names gives it away.
        QVERIFY(::link(QFile::encodeName(destino).constData(), QFile::encodeName(archivo).constData()) == 0);
    } else if (forma == QLatin1String("fifo")) {
        // Mode 0600 belongs to the owner alone, so the permissions cannot be what gets it refused.
        QVERIFY(::mkfifo(QFile::encodeName(archivo).constData(), 0600) == 0);
    } else {
        // Here the file itself is private and has one name. Only the folder in its path is a link.
        const QString enlace = m_tmp->filePath(QStringLiteral("enlace"));
        QVERIFY(QFile::link(otra, enlace));
        archivo = enlace + QStringLiteral("/original.jsonl");
    }
    // A FIFO is not read here: that would wait for a writer.
    const bool fifo = forma == QLatin1String("fifo");
    const QByteArray enArchivo = fifo ? QByteArray() : leer(archivo);
    QElapsedTimer reloj;
    // Started before the read, so the limit of one second below covers the reader and the writer
    // together. It is shorter than the 2 s the writer gives a lock, and opening a FIFO in the
    // blocking way would not return at all.
    reloj.start();

    // The digest passed is the right one for the file's contents, so a mismatch cannot be what the
    // reader complains of.
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.contains(QStringLiteral("no es privado")), qPrintable(leido.problema));
    QVERIFY(leido.tablas.isEmpty());

    // Nor is anything written there, the file left as it was.
    journal::Resguardo r(archivo);
    const QString causa = r.abrir(encabezado(QStringLiteral("x")));
    QVERIFY2(!causa.isEmpty(), qPrintable(forma));
    // Refused at once, never waited on.
    QVERIFY2(reloj.elapsed() < 1000, qPrintable(QString::number(reloj.elapsed())));
    QCOMPARE(leer(destino), antes);
    // The pipe must still be there and still not be a regular file: the writer may neither remove
    // it nor put a file in its place.
    if (fifo)
        QVERIFY(QFileInfo(archivo).exists() && !QFileInfo(archivo).isFile());
    else
        QCOMPARE(leer(archivo), enArchivo);
    // The writer must not tighten the mode to make the file usable; it refuses and leaves it
    // readable by others.
    if (forma == QLatin1String("0644"))
        QCOMPARE(QFileInfo(archivo).permissions() & QFile::ReadOther, QFile::ReadOther);
}

void TestResguardo::lockHeldByAnotherProcess_data()
{
    QTest::addColumn<bool>("liberado");
    QTest::newRow("held throughout, the holder stopped") << false;
    QTest::newRow("released during the wait") << true;
}

// The helper takes the lock and is then stopped, so it keeps the lock but cannot react. The
// writer's wait is measured with the lock held to the end, and with the holder killed after 400
// ms.
void TestResguardo::lockHeldByAnotherProcess()
{
    QFETCH(bool, liberado);
    QVERIFY(QDir().mkpath(carpeta()));
    // mkpath leaves the mode to the umask, while the journal asks for a folder closed to others.
    QVERIFY(::chmod(QFile::encodeName(carpeta()).constData(), 0700) == 0);
    const QString archivo = QDir(carpeta()).filePath(nuevoNombre());
    std::unique_ptr<QProcess> holder = iniciarAyudante(entorno(), {QStringLiteral("bloquear"), archivo}, "bloqueado");
    QVERIFY(holder);
    QCOMPARE(::kill(pid_t(holder->processId()), SIGSTOP), 0);
    // The timer fires only while events are processed, and no event loop runs here. It depends on
    // the processEvents call in the callback given to abrir.
    if (liberado)
        QTimer::singleShot(400, [&] { matar(*holder); });

    int vueltas = 0;
    QElapsedTimer reloj;
    reloj.start();
    journal::Resguardo r(archivo);
    // abrir calls back again and again while it waits for the lock. The count shows that the
    // caller gets its turns, which is what would keep an interface alive in the meantime.
    const QString causa = r.abrir(encabezado(QStringLiteral("y")), [&] {
        ++vueltas;
        QCoreApplication::processEvents();
    });
    const qint64 espera = reloj.elapsed();
    // Killed only after the time is taken, so that ending the holder neither shortens nor
    // lengthens the wait measured.
    if (!liberado)
        matar(*holder);

    QVERIFY(vueltas > 0);
    QVERIFY2(espera < 4000, qPrintable(QString::number(espera)));
    // Released after about 0.4 s, the lock is taken within the same call. Closing with no tables
    // is allowed and gives a whole file that the reader accepts.
    if (liberado) {
        QCOMPARE(causa, QString());
        QByteArray sha256;
        QCOMPARE(r.cerrar(&sha256), QString());
        QVERIFY(journal::leerResguardo(archivo, sha256).problema.isEmpty());
    } else {
        QVERIFY2(causa.contains(QStringLiteral("bloqueado por otro proceso tras esperar 2 s")), qPrintable(causa));
        // 100 ms of slack under the 2 s, for timers that round down.
        QVERIFY2(espera >= 1900, qPrintable(QString::number(espera)));
        QCOMPARE(leer(archivo), QByteArray());
        // The lock taken, whatever held the file is not mixed into.
        QCOMPARE(r.agregarTabla(tablaDePrueba(QStringLiteral("ITEMS_ITEMS"), 1)), causa);
    }
}

// The helper writes 4 tables, reports and is killed before closing the file. The reader must
// answer what was written whole and say that the file is incomplete, which is a different answer
// from a damaged one.
void TestResguardo::killedWriter()
{
    std::unique_ptr<QProcess> p = iniciarAyudante(
        entorno(), {QStringLiteral("resguardo"), QStringLiteral("4"), QStringLiteral("matar")}, "abierto");
    QVERIFY(p);
    matar(*p);
    // Shows that the helper died by the signal. Had it ended by itself, the file might have been
    // closed and the test would prove nothing.
    QCOMPARE(p->exitStatus(), QProcess::CrashExit);

    const QStringList nombres = QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files);
    QCOMPARE(nombres.size(), 1);
    QVERIFY(journal::esNombreDeResguardo(nombres.first()));
    const QString archivo = QDir(carpeta()).filePath(nombres.first());
    // With the owner's read and write bits masked out nothing may be left: no access for the group
    // or others, and no execute bit. Qt reports the owner's bits a second time as the user's, so
    // both pairs are removed.
    QCOMPARE(QFileInfo(archivo).permissions() &
                 ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFileDevice::Permissions());

    // Read without a digest, as a killed run never came to record one. Only the missing closing
    // line tells that the file is not whole.
    journal::ResguardoLeido leido = journal::leerResguardo(archivo);
    QVERIFY(leido.incompleto);
    QVERIFY2(leido.problema.contains(QStringLiteral("incompleto")), qPrintable(leido.problema));
    QCOMPARE(leido.tablas.size(), 4);
    QCOMPARE(leido.encabezado.despacho, QStringLiteral("12345ABCD123456Z"));
    QVERIFY(nombres.first().contains(leido.encabezado.ejecucion));

    // A torn last line, as a crash of the system leaves it: the tables
    // written whole before it are still answered.
    QByteArray bytes = leer(archivo);
    // There is no closing line, so the 20 bytes come off the last table's line. That table is lost
    // and the 3 before it remain.
    QVERIFY(escribirTodo(archivo, bytes.left(bytes.size() - 20)));
    leido = journal::leerResguardo(archivo);
    QVERIFY(leido.incompleto);
    QCOMPARE(leido.tablas.size(), 3);

    // The journal shows the run as one that never ended.
    const QList<journal::Leido> registros = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(registros.size(), 1);
    QCOMPARE(registros.first().registro.ejecucion, leido.encabezado.ejecucion);
    QCOMPARE(registros.first().registro.resultado, journal::Resultado::Interrumpido);
}

// Opening fails on a file that has contents, and the writer then stays failed: adding a table
// answers the same cause, and closing answers a cause and gives no digest.
void TestResguardo::writerRefusesAFileWithData()
{
    // A file of the user's own, private, that already holds another run's
    // lines: nothing is added to it, nor is it cut.
    QByteArray sha256;
    const QString archivo = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 2)}, &sha256);
    QVERIFY(!archivo.isEmpty());
    const QByteArray antes = leer(archivo);
    journal::Resguardo r(archivo);
    const QString causa = r.abrir(encabezado(QStringLiteral("otra")));
    QVERIFY2(causa.contains(QStringLiteral("ya tiene datos")), qPrintable(causa));
    QCOMPARE(r.agregarTabla(tablaDePrueba(QStringLiteral("ITEMS_ITEMS"), 1)), causa);
    QByteArray otra;
    QVERIFY(!r.cerrar(&otra).isEmpty());
    QVERIFY(otra.isEmpty());
    QCOMPARE(leer(archivo), antes);
    // The earlier run's file still matches its own digest, so a refused writer has not cost that
    // run its archive.
    QVERIFY(journal::leerResguardo(archivo, sha256).problema.isEmpty());
}

void TestResguardo::writeFailureReachesTheWarning()
{
    QVERIFY(QDir().mkpath(carpeta()));
    QVERIFY(::chmod(QFile::encodeName(carpeta()).constData(), 0700) == 0);
    // The file's name comes from the run's id, so the run has to exist before its place can be
    // taken, and this has to happen before the first rows are handed over.
    journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("12345ABCD123456Z"));
    // The run's file name taken beforehand by a file others can read.
    const QString archivo = QDir(carpeta()).filePath(journal::nombreResguardo(run.registro().ejecucion));
    // Left empty on purpose: with contents the file could be refused for those, and not for its
    // permissions.
    QVERIFY(escribirTodo(archivo, QByteArray()));
    QVERIFY(::chmod(QFile::encodeName(archivo).constData(), 0644) == 0);
    run.validacion(true);
    run.filasBorradas(tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 2));
    run.filasBorradas(tablaDePrueba(QStringLiteral("CARATULA_CARATULA"), 1));
    run.borrado(true);
    run.volverAProcesar(false);
    // terminar answers an empty text when all went well, as recordCarriesTheDigest checks. Here it
    // must name the file and the reason.
    const QString aviso = run.terminar();
    QVERIFY2(aviso.contains(QStringLiteral("No se pudo guardar el resguardo de las filas borradas «%1»").arg(archivo)),
             qPrintable(aviso));
    QVERIFY2(aviso.contains(QStringLiteral("otros usuarios tienen acceso al archivo")), qPrintable(aviso));
    QCOMPARE(leer(archivo), QByteArray());
    m_diario.esperarAsentados();
    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const std::optional<journal::ResguardoRegistrado> &g = leidos.first().registro.resguardo;
    QVERIFY(g);
    QCOMPARE(g->archivo, QFileInfo(archivo).fileName());
    // The record keeps the file's name and the cause but no digest, so a later reader knows that
    // an archive was meant and why it cannot be relied on.
    QCOMPARE(g->sha256, QString());
    QVERIFY2(g->causa.contains(QStringLiteral("otros usuarios tienen acceso")), qPrintable(g->causa));
    // The removal itself is recorded as it went.
    QCOMPARE(leidos.first().registro.resultado, journal::Resultado::Borrado);
}

// The state folder is served by a mirror that can be made to stop answering. A run that is already
// open must still end in bounded time and tell the user that the rows were not kept.
void TestResguardo::folderStalledMidRun()
{
    const QString debajo = m_tmp->filePath(QStringLiteral("state-real"));
    QVERIFY(QDir().mkpath(debajo + QStringLiteral("/tarquelvimostan")));
    QCOMPARE(::chmod(QFile::encodeName(debajo + QStringLiteral("/tarquelvimostan")).constData(), 0700), 0);
    tqvtest::StalledMirror espejo(debajo, state());
    if (!espejo.ok())
        TQV_UNAVAILABLE(espejo.error());
    // The run opens with the folder answering, and its rows come once the
    // folder's server has stopped.
    std::unique_ptr<QProcess> p =
        iniciarAyudante(tqvtest::sinChequeoDeFugasAlSalir(entorno()),
                        {QStringLiteral("resguardo"), QStringLiteral("3"), QStringLiteral("esperar")}, "abierto", true);
    QVERIFY(p);
    espejo.stop();
    QElapsedTimer reloj;
    reloj.start();
    // The helper waits for a line on its input before handing over the rows. Sending it only after
    // the stop makes sure the writing meets a folder that does not answer.
    p->write("\n");
    p->closeWriteChannel();
    const bool termino = p->waitForFinished(30000);
    const qint64 tardo = reloj.elapsed();
    // Resumed before any check, since a failed check returns at once and would leave the folder
    // stalled. A helper stuck on the folder can also be killed and reaped after this.
    espejo.resume();
    if (!termino) {
        p->kill();
        p->waitForFinished();
    }
    QVERIFY2(termino, "the run did not end");
    // One bound for the file's first write, one for the record, one for
    // the end's flush: never a wait without end.
    QVERIFY2(tardo < 15000, qPrintable(QString::number(tardo)));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    // The helper ends in an orderly way and answers 1 for an archive that failed; with nothing to
    // report it answers 0, as in retentionZeroWritesNone.
    QCOMPARE(p->exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p->readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("No se pudo guardar el resguardo de las filas borradas")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("no respondió dentro del límite de 3 s")), qPrintable(err));
}

void TestResguardo::damaged_data()
{
    QTest::addColumn<QString>("dano");
    QTest::newRow("a table's line missing") << "sin-tabla";
    QTest::newRow("a line that is not JSON") << "no-json";
    QTest::newRow("a line after the closing one") << "tras-cierre";
    QTest::newRow("a row longer than its columns") << "fila-larga";
    QTest::newRow("empty") << "vacio";
}

void TestResguardo::damaged()
{
    QFETCH(QString, dano);
    QByteArray sha256;
    // Three tables make 5 lines: the header at 0, the tables at 1 to 3, the closing line at 4. The
    // changes below go by these positions.
    const QString archivo = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 2),
                                             tablaDePrueba(QStringLiteral("ITEMS_ITEMS"), 2),
                                             tablaDePrueba(QStringLiteral("CARATULA_CARATULA"), 1)},
                                            &sha256);
    QVERIFY(!archivo.isEmpty());
    QList<QByteArray> lineas = leer(archivo).chopped(1).split('\n');
    QCOMPARE(lineas.size(), 5);
    // Taking out the second table leaves lines that are each good JSON, so the reader has to
    // notice the gap itself. The other cases cut that line to 30 bytes, repeat a table after the
    // closing line, or give the first row a third cell for its two columns.
    if (dano == QLatin1String("sin-tabla"))
        lineas.removeAt(2);
    else if (dano == QLatin1String("no-json"))
        lineas[2] = lineas.at(2).left(30);
    else if (dano == QLatin1String("tras-cierre"))
        lineas << lineas.at(1);
    else if (dano == QLatin1String("fila-larga"))
        lineas[1].replace("\"nota 0\"]", "\"nota 0\",null]");
    else
        lineas.clear();
    // The final line feed is put back so that only the intended damage differs. With no lines at
    // all the file has zero bytes, not a lone line feed.
    QVERIFY(escribirTodo(archivo, lineas.isEmpty() ? QByteArray() : lineas.join('\n') + '\n'));

    // Read as a run that left no digest: the damage itself must show.
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo);
    QVERIFY2(leido.problema.contains(QStringLiteral("dañado")), qPrintable(leido.problema));
    // Damage is not taken for an interrupted run. There the tables written whole are answered;
    // here none are, since none can be relied on.
    QVERIFY(!leido.incompleto);
    QVERIFY(leido.tablas.isEmpty());
}

void TestResguardo::digestMismatch_data()
{
    QTest::addColumn<QString>("donde");
    QTest::newRow("in the header") << "header";
    QTest::newRow("in a row's value") << "row";
    QTest::newRow("the last line feed") << "end";
}

void TestResguardo::digestMismatch()
{
    QFETCH(QString, donde);
    QByteArray sha256;
    const QString archivo = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 3)}, &sha256);
    QVERIFY(!archivo.isEmpty());
    // The untouched file has to pass first, so that the failure below can only come from the byte
    // changed.
    QVERIFY(journal::leerResguardo(archivo, sha256).problema.isEmpty());
    QByteArray bytes = leer(archivo);
    // In the header the 4 of 12345 becomes a 5, and in the row "nota 1" becomes "nota 2", so both
    // stay valid JSON with believable values. The third case turns the final line feed into a
    // space.
    const qsizetype at = donde == QLatin1String("header") ? bytes.indexOf("12345ABCD123456Z") + 3
                         : donde == QLatin1String("row")  ? bytes.indexOf("nota 1") + 5
                                                          : bytes.size() - 1;
    // One byte, the file still well formed where it can be.
    bytes[at] = donde == QLatin1String("end") ? ' ' : char(bytes.at(at) + 1);
    QVERIFY(escribirTodo(archivo, bytes));
    // Keeps the file private, so that the reader gets as far as the digest and does not refuse it
    // for its mode.
    QVERIFY(::chmod(QFile::encodeName(archivo).constData(), 0600) == 0);

    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.contains(QStringLiteral("huella SHA-256")), qPrintable(leido.problema));
    // Even when the lines could still be parsed, nothing read from them is passed on.
    QVERIFY(leido.tablas.isEmpty());
}

void TestResguardo::recordCarriesTheDigest()
{
    QString ejecucion;
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("12345ABCD123456Z"));
        // Copied because the run is destroyed at the end of this block, before the record is read.
        ejecucion = run.registro().ejecucion;
        run.validacion(true);
        run.filasBorradas(tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 2));
        run.filasBorradas(tablaDePrueba(QStringLiteral("CARATULA_CARATULA"), 1));
        run.borrado(true);
        run.volverAProcesar(false);
        QCOMPARE(run.terminar(), QString());
    }
    m_diario.esperarAsentados();
    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const journal::Registro &r = leidos.first().registro;
    QVERIFY(r.resguardo);
    QCOMPARE(r.resguardo->archivo, journal::nombreResguardo(ejecucion));
    QCOMPARE(r.resguardo->causa, QString());
    const QString archivo = QDir(carpeta()).filePath(r.resguardo->archivo);
    // Computed again from the bytes on disk, so the record is checked against the file itself and
    // not against what the writer claimed.
    QCOMPARE(r.resguardo->sha256.toLatin1(),
             QCryptographicHash::hash(leer(archivo), QCryptographicHash::Sha256).toHex());
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, r.resguardo->sha256.toLatin1());
    QVERIFY2(leido.problema.isEmpty(), qPrintable(leido.problema));
    QCOMPARE(leido.tablas.size(), 2);
    QCOMPARE(leido.encabezado.ejecucion, ejecucion);
    // The file's header and the journal's record must give the same start, so that either can be
    // matched with the other.
    QCOMPARE(leido.encabezado.inicio, r.inicio);

    // A record without rows, like those of earlier versions, has no such
    // field and reads back without one.
    journal::Registro sin = r;
    sin.resguardo.reset();
    const QByteArray linea = journal::aJson(sin);
    QVERIFY(!linea.contains("resguardo"));
    const std::optional<journal::Registro> vuelta = journal::desdeJson(linea);
    QVERIFY(vuelta);
    QVERIFY(!vuelta->resguardo);
    // With the field present, its name, digest and cause survive being written and read again.
    QCOMPARE(journal::desdeJson(journal::aJson(r))->resguardo, r.resguardo);
    // --diario names the file and its digest.
    QVERIFY2(
        journal::bloque(r).contains(
            QStringLiteral("  Resguardo:          %1 (SHA-256 %2)\n").arg(r.resguardo->archivo, r.resguardo->sha256)),
        qPrintable(journal::bloque(r)));
    QVERIFY(!journal::bloque(sin).contains(QStringLiteral("Resguardo")));
}

// Files with ages around the limit of 90 days are set beside others that look old enough but must
// stay. Only a private regular file with an archive's name may go, and each one that goes leaves a
// line in the journal.
void TestResguardo::retentionRemovesOldFiles()
{
    QByteArray sha256;
    const auto cerrado = [&] {
        const QString a = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 1)}, &sha256);
        return QFileInfo(a).fileName();
    };
    const QString viejo = cerrado();
    const QString otroViejo = cerrado();
    const QString reciente = cerrado();
    const QString ajeno = cerrado();
    const QDir dir(carpeta());
    // 91 and 400 days are past the limit and 89 is within it. No file sits at exactly 90, so this
    // test does not settle that case.
    QVERIFY(envejecer(dir.filePath(viejo), 91));
    QVERIFY(envejecer(dir.filePath(otroViejo), 400));
    QVERIFY(envejecer(dir.filePath(reciente), 89));
    // Old enough to go, but readable by others, so it is left in place and reported.
    QVERIFY(::chmod(QFile::encodeName(dir.filePath(ajeno)).constData(), 0644) == 0);
    QVERIFY(envejecer(dir.filePath(ajeno), 200));
    // Old files of other names, and an old link of an archive's name to a
    // file elsewhere, stay.
    const QStringList otros{QStringLiteral("diario-2020-01.jsonl"), QStringLiteral("resguardo-viejo.jsonl"),
                            QStringLiteral("notas.txt")};
    for (const QString &o : otros) {
        QVERIFY(escribirTodo(dir.filePath(o), "\n"));
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(o)).constData(), 0600) == 0);
        QVERIFY(envejecer(dir.filePath(o), 500));
    }
    // Old and private itself, so if the clean-up followed the link it would find nothing to object
    // to and could remove a file outside the folder.
    const QString fuera = m_tmp->filePath(QStringLiteral("fuera.jsonl"));
    QVERIFY(escribirTodo(fuera, "x\n"));
    QVERIFY(::chmod(QFile::encodeName(fuera).constData(), 0600) == 0);
    QVERIFY(envejecer(fuera, 500));
    const QString enlace = nuevoNombre();
    QVERIFY(QFile::link(fuera, dir.filePath(enlace)));
    QVERIFY(envejecer(dir.filePath(enlace), 500));

    QList<journal::ResguardoEliminado> eliminados;
    const QStringList problemas =
        journal::eliminarResguardosViejos(carpeta(), 90, QDateTime::currentDateTime(), &eliminados);

    QStringList quitados;
    for (const journal::ResguardoEliminado &e : eliminados)
        quitados << e.archivo;
    // The oldest comes first: the one of 400 days before the one of 91.
    QCOMPARE(quitados, (QStringList{otroViejo, viejo}));
    QVERIFY(!dir.exists(viejo));
    QVERIFY(!dir.exists(otroViejo));
    QVERIFY(dir.exists(reciente));
    QVERIFY(dir.exists(ajeno));
    for (const QString &o : otros)
        QVERIFY2(dir.exists(o), qPrintable(o));
    QVERIFY(QFileInfo(dir.filePath(enlace)).isSymLink());
    QVERIFY(QFile::exists(fuera));
    // The ones left for not being private are named.
    QCOMPARE(problemas.size(), 2);
    QVERIFY(problemas.join(QLatin1Char('\n')).contains(ajeno));
    QVERIFY(problemas.join(QLatin1Char('\n')).contains(enlace));

    // Each removal is a line of the month's journal, which the reader passes
    // over without taking it for a damaged record.
    const QString diario = dir.filePath(QFileInfo(journal::archivoDelMes(QDateTime::currentDateTime())).fileName());
    const QList<QByteArray> lineas = leer(diario).chopped(1).split('\n');
    // Two files removed, two lines. The files left in place are reported to the caller and not
    // written to the journal.
    QCOMPARE(lineas.size(), 2);
    QStringList enDiario;
    for (const QByteArray &l : lineas) {
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        QCOMPARE(o.value(QLatin1String("tipo")).toString(), QStringLiteral("resguardo_eliminado"));
        QCOMPARE(o.value(QLatin1String("dias")).toInt(), 90);
        QVERIFY(o.value(QLatin1String("motivo")).toString().contains(QStringLiteral("90 días")));
        enDiario << o.value(QLatin1String("archivo")).toString();
    }
    // One line for each file removed.
    enDiario.sort();
    quitados.sort();
    QCOMPARE(enDiario, quitados);
    QStringList notas;
    QVERIFY(journal::ultimosRegistros(5, carpeta(), &notas).isEmpty());
    QCOMPARE(notas, QStringList());

    // 0 keeps none: the recent one goes too.
    QVERIFY(journal::eliminarResguardosViejos(carpeta(), 0, QDateTime::currentDateTime(), &eliminados).size() == 2);
    QVERIFY(!dir.exists(reciente));
}

// A null array means that no settings file is written at all, which is not the same as a value of
// 0. The last column is the number of days the program must arrive at.
void TestResguardo::retentionSetting_data()
{
    QTest::addColumn<QByteArray>("sistema");
    QTest::addColumn<QByteArray>("usuario");
    QTest::addColumn<int>("dias");
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << 90;
    QTest::newRow("set by IT") << QByteArray("7") << QByteArray() << 7;
    QTest::newRow("0 by IT") << QByteArray("0") << QByteArray() << 0;
    QTest::newRow("a user's value ignored") << QByteArray() << QByteArray("0") << 90;
    QTest::newRow("a user's value under IT's") << QByteArray("30") << QByteArray("1") << 30;
    // Text or a negative number falls back to 90 and not to 0, since 0 would mean keeping no
    // archive.
    QTest::newRow("not a number") << QByteArray("noventa") << QByteArray() << 90;
    QTest::newRow("negative") << QByteArray("-5") << QByteArray() << 90;
}

void TestResguardo::retentionSetting()
{
    QFETCH(QByteArray, sistema);
    QFETCH(QByteArray, usuario);
    QFETCH(int, dias);
    // The same file is written into either folder: the one standing for the machine's settings or
    // the one for the user's. For 7 it holds the [General] group and the key set to 7.
    const auto guardar = [&](const QString &folder, const QByteArray &valor) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(escribirTodo(folder + QStringLiteral("/TARQUELVIMOSTAN.conf"),
                             "[General]\n" + QByteArray(journal::claveDiasResguardo) + '=' + valor + '\n'));
    };
    if (!sistema.isNull())
        guardar(m_tmp->filePath(QStringLiteral("sistema")), sistema);
    if (!usuario.isNull())
        guardar(m_tmp->filePath(QStringLiteral("config")), usuario);
    // Another process: Qt keeps the settings it read per process.
    QProcess p;
    p.setProcessEnvironment(entorno());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("dias-resguardo")});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray::number(dias));
}

// With 0 days the rows are not written at all, instead of being written and removed later. This
// counts as a normal run: the helper answers 0.
void TestResguardo::retentionZeroWritesNone()
{
    QVERIFY(QDir().mkpath(m_tmp->filePath(QStringLiteral("sistema"))));
    QVERIFY(
        escribirTodo(m_tmp->filePath(QStringLiteral("sistema/TARQUELVIMOSTAN.conf")), "[General]\nRESGUARDO_DIAS=0\n"));
    QProcess p;
    p.setProcessEnvironment(entorno());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("resguardo"), QStringLiteral("3")});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files), QStringList());
    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const std::optional<journal::ResguardoRegistrado> &g = leidos.first().registro.resguardo;
    // The record still has its entry, with neither name nor digest but with the cause, so the
    // absence of a file is explained to whoever reads the journal.
    QVERIFY(g);
    QCOMPARE(g->archivo, QString());
    QCOMPARE(g->sha256, QString());
    QVERIFY2(g->causa.contains(QStringLiteral("0 días")), qPrintable(g->causa));
}

void TestResguardo::startRemovesByTheMachinesSetting()
{
    QVERIFY(QDir().mkpath(m_tmp->filePath(QStringLiteral("sistema"))));
    QVERIFY(escribirTodo(m_tmp->filePath(QStringLiteral("sistema/TARQUELVIMOSTAN.conf")),
                         "[General]\nRESGUARDO_DIAS=30\n"));
    QByteArray sha256;
    const QString viejo = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 1)}, &sha256);
    const QString reciente = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 1)}, &sha256);
    // With 31 and 29 days around the machine's 30, this also shows that the setting was read:
    // under the default of 90 both files would stay.
    QVERIFY(envejecer(viejo, 31));
    QVERIFY(envejecer(reciente, 29));
    // The program's start, in a process of its own.
    QProcess p;
    p.setProcessEnvironment(entorno());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("limpiar")});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(!QFile::exists(viejo));
    QVERIFY(QFile::exists(reciente));
    const QString diario =
        QDir(carpeta()).filePath(QFileInfo(journal::archivoDelMes(QDateTime::currentDateTime())).fileName());
    // The whole journal file is parsed as one object. A second line would make that fail, so this
    // also requires exactly one removal to be recorded.
    const QJsonObject o = QJsonDocument::fromJson(leer(diario).trimmed()).object();
    QCOMPARE(o.value(QLatin1String("archivo")).toString(), QFileInfo(viejo).fileName());
    QCOMPARE(o.value(QLatin1String("dias")).toInt(), 30);
}

// The line in the journal is a condition for the removal. When it cannot be written the file
// stays, and the problem answered names both the file and the reason.
void TestResguardo::noRemovalWithoutItsRecord()
{
    QByteArray sha256;
    const QString viejo = escribirCerrado({tablaDePrueba(QStringLiteral("CARATULA_BULTOS"), 1)}, &sha256);
    QVERIFY(envejecer(viejo, 100));
    // The month's journal file is one the journal refuses to write to.
    const QString diario =
        QDir(carpeta()).filePath(QFileInfo(journal::archivoDelMes(QDateTime::currentDateTime())).fileName());
    // Empty and readable by others, which the journal refuses as it does for its other files. The
    // refusal comes before the archive is touched.
    QVERIFY(escribirTodo(diario, QByteArray()));
    QVERIFY(::chmod(QFile::encodeName(diario).constData(), 0644) == 0);
    QList<journal::ResguardoEliminado> eliminados;
    const QStringList problemas =
        journal::eliminarResguardosViejos(carpeta(), 90, QDateTime::currentDateTime(), &eliminados);
    QVERIFY(eliminados.isEmpty());
    QVERIFY(QFile::exists(viejo));
    QCOMPARE(leer(viejo).isEmpty(), false);
    QCOMPARE(problemas.size(), 1);
    QVERIFY2(problemas.first().contains(QFileInfo(viejo).fileName()) &&
                 problemas.first().contains(QStringLiteral("otros usuarios tienen acceso")),
             qPrintable(problemas.first()));
    QVERIFY(journal::leerResguardo(viejo, sha256).problema.isEmpty());
}

// The clean-up is killed part of the way through. Whatever moment the kill falls on, no file may
// be gone without a line that says so.
void TestResguardo::cleanUpKilledMidway()
{
    // Many old files, so that the kill comes while they are being removed.
    QVERIFY(QDir().mkpath(carpeta()));
    QVERIFY(::chmod(QFile::encodeName(carpeta()).constData(), 0700) == 0);
    QSet<QString> antes;
    for (int i = 0; i < 3000; ++i) {
        const QString nombre = nuevoNombre();
        const QString ruta = QDir(carpeta()).filePath(nombre);
        // Empty files are enough, since the clean-up goes by name, mode and age. Opening them
        // directly sets the mode at creation, and O_EXCL makes a repeated name fail instead of
        // passing unnoticed.
        const int fd = ::open(QFile::encodeName(ruta).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        QVERIFY(envejecer(ruta, 200));
        antes.insert(nombre);
    }
    QProcess p;
    p.setProcessEnvironment(entorno());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TQV_JOURNAL_HELPER), {QStringLiteral("limpiar")});
    QVERIFY(p.waitForStarted(30000));
    // Once some are gone, the kill.
    QElapsedTimer reloj;
    reloj.start();
    // Waits until 100 or more files are gone, or 30 s have passed, looking every millisecond so
    // that the kill comes well before the remaining 2900 are removed.
    while (QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files).size() > 2900 &&
           reloj.elapsed() < 30000)
        QThread::msleep(1);
    matar(p);
    const QStringList despues = QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files);
    // Both checks are needed for the test to mean something: the kill must come after the first
    // removal and before the last.
    QVERIFY2(despues.size() < 3000, "nothing was removed before the kill");
    QVERIFY2(!despues.isEmpty(), "the clean-up ended before the kill");

    // Every file gone has its line; a line may name one that is still there.
    const QString diario =
        QDir(carpeta()).filePath(QFileInfo(journal::archivoDelMes(QDateTime::currentDateTime())).fileName());
    QSet<QString> anotados;
    for (const QByteArray &l : leer(diario).split('\n')) {
        if (l.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        // A line cut by the kill would not parse and would give an empty object, so this also
        // requires each line to have been written whole.
        QVERIFY2(!o.isEmpty(), l.constData());
        anotados.insert(o.value(QLatin1String("archivo")).toString());
    }
    const QSet<QString> quedan(despues.cbegin(), despues.cend());
    for (const QString &nombre : std::as_const(antes))
        if (!quedan.contains(nombre))
            QVERIFY2(anotados.contains(nombre), qPrintable(nombre));
    // The line is written before its file is removed, so a kill between the two leaves one line
    // too many. With 110 files gone there may be 110 names noted or 111, but no more.
    QVERIFY(anotados.size() - (antes.size() - quedan.size()) <= 1);
}

// Gives the tests an application object without a display, which the timer, the event processing
// and the child processes need. The class is declared in this source file, so its moc output has
// to be included after it.
QTEST_GUILESS_MAIN(TestResguardo)
#include "tst_resguardo.moc"
