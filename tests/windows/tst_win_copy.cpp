// The return files' copy on Windows, through the program's own copy and
// real files: what is not a file of data (a folder, the NUL and COM1
// devices) and a file another process holds are refused with
// nothing written; a read-only destination stays as it was; letters past
// ASCII and paths past MAX_PATH copy whole; a copying process ended by
// TerminateProcess leaves no temporary file and the old destination whole.
#include "automation/Automation.h"
#include "platform/FileSystem.h"
#include "removal/Mod_Main.h"
#include "support/Files.h"
#include "widgets/TextBox.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cstdio>
#include <cstring>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

using namespace tqvtest;

namespace
{

const QByteArray viejo = "contenido anterior del destino\r\n";
const QString nombre = QStringLiteral("C12345ABCD123456Z.RET");

QString helper() { return QCoreApplication::applicationDirPath() + QStringLiteral("/tqv_win_helper.exe"); }

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A second process that holds something and says so on its first line.
struct Holder {
    QProcess process;
    bool start(const QStringList &arguments, const QByteArray &said)
    {
        process.start(helper(), arguments);
        if (!process.waitForStarted(30000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!process.canReadLine() && t.elapsed() < 60000 && process.state() == QProcess::Running)
            process.waitForReadyRead(200);
        return process.readLine().trimmed() == said;
    }
    ~Holder()
    {
        process.kill();
        process.waitForFinished(30000);
    }
};

} // namespace

class TestWinCopy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void sourceNotAFile_data();
    void sourceNotAFile();
    void sourceHeldByAnotherProcess_data();
    void sourceHeldByAnotherProcess();
    void readOnlyDestination();
    void paths_data();
    void paths();
    void terminatedMidCopy();
    void nameCase_data();
    void nameCase();
    void sourceOpenForWriting();
    void pairKeptWhenIIsHeld();
    void terminatedInTheICopy();
    void numberNotAFileName_data();
    void numberNotAFileName();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_destino; // a folder holding only the old destination file
    QString destinoFile() const { return m_destino + QLatin1Char('/') + nombre; }
    // The destination folder as a copy that was refused must leave it.
    void verifyUntouched();
};

void TestWinCopy::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_destino = m_dir->filePath(QStringLiteral("destino"));
    QVERIFY(QDir().mkpath(m_destino));
    QVERIFY(writeAll(destinoFile(), viejo));
}

void TestWinCopy::verifyUntouched()
{
    QCOMPARE(entries(m_destino), QStringList{nombre});
    QCOMPARE(readFile(destinoFile()), viejo);
}

void TestWinCopy::sourceNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("number");
    QTest::newRow("carpeta") << "carpeta" << 336; // ERROR_DIRECTORY_NOT_SUPPORTED
    QTest::newRow("NUL") << "NUL" << int(ERROR_NOT_SUPPORTED);
    QTest::newRow("COM1") << "COM1" << int(ERROR_NOT_SUPPORTED);
}

void TestWinCopy::sourceNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(int, number);
    QString source = kind;
    if (kind == QLatin1String("carpeta")) {
        source = m_dir->filePath(nombre);
        QVERIFY(QDir().mkpath(source));
    }
    QVERIFY(!platform::fileExists(source));

    QElapsedTimer clock;
    clock.start();
    std::optional<automation::AutomationError> error;
    try {
        platform::copyFile(source, destinoFile());
    } catch (const automation::AutomationError &e) {
        error = e;
    }
    QVERIFY2(clock.elapsed() < 10000, "the copy waited on what is not a file");
    QVERIFY(error);
    if (kind == QLatin1String("COM1") && !error->description().contains(QStringLiteral("dispositivo"))) {
        // A desk without the port cannot open it at all: refused all the same.
        QVERIFY2(error->description().startsWith(QStringLiteral("No se puede leer el archivo «COM1»: ")),
                 qPrintable(error->description()));
    } else {
        QCOMPARE(error->number(), number);
        const QString what =
            kind == QLatin1String("carpeta") ? QStringLiteral("una carpeta") : QStringLiteral("un dispositivo");
        QCOMPARE(error->description(),
                 QStringLiteral("No se puede leer el archivo «%1»: no es un archivo regular, es %2").arg(source, what));
    }
    verifyUntouched();
}

void TestWinCopy::sourceHeldByAnotherProcess_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<int>("number");
    QTest::newRow("abierto sin compartir") << "retener" << QByteArray("retenido") << int(ERROR_SHARING_VIOLATION);
    // Wine does not hold a read to another process's byte-range lock, so the
    // case of a locked range (ERROR_LOCK_VIOLATION) cannot be made here.
}

void TestWinCopy::sourceHeldByAnotherProcess()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, said);
    QFETCH(int, number);
    const QString source = m_dir->filePath(QStringLiteral("origen.RET"));
    QVERIFY(writeAll(source, randomBytes(1 << 20)));
    Holder holder;
    QVERIFY2(holder.start({how, source}, said), holder.process.readAllStandardError().constData());

    std::optional<automation::AutomationError> error;
    try {
        platform::copyFile(source, destinoFile());
    } catch (const automation::AutomationError &e) {
        error = e;
    }
    QVERIFY(error);
    QCOMPARE(error->number(), number);
    QVERIFY2(error->description().startsWith(QStringLiteral("No se puede leer el archivo «%1»: ").arg(source)),
             qPrintable(error->description()));
    verifyUntouched();
}

// A destination marked read-only is not replaced, and the copy made beside
// it goes again.
void TestWinCopy::readOnlyDestination()
{
    const QString source = m_dir->filePath(QStringLiteral("origen.RET"));
    QVERIFY(writeAll(source, randomBytes(4096)));
    QVERIFY(
        ::SetFileAttributesW(QDir::toNativeSeparators(destinoFile()).toStdWString().c_str(), FILE_ATTRIBUTE_READONLY));
    const auto writable = qScopeGuard([this] {
        ::SetFileAttributesW(QDir::toNativeSeparators(destinoFile()).toStdWString().c_str(), FILE_ATTRIBUTE_NORMAL);
    });
    std::optional<automation::AutomationError> error;
    try {
        platform::copyFile(source, destinoFile());
    } catch (const automation::AutomationError &e) {
        error = e;
    }
    QVERIFY(error);
    QCOMPARE(error->number(), int(ERROR_ACCESS_DENIED));
    QVERIFY2(error->description().startsWith(QStringLiteral("No se puede escribir en «%1»: ").arg(destinoFile())),
             qPrintable(error->description()));
    verifyUntouched();
}

void TestWinCopy::paths_data()
{
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::newRow("letras") << QStringLiteral("Año ñandú/Peña — ü€") << QStringLiteral("Devolución «Güemes»");
    // Five levels of 60 letters: past MAX_PATH, under the temporary folder.
    QString largo;
    for (int i = 0; i < 5; ++i)
        largo += QLatin1Char('/') + QString(60, QLatin1Char(char('a' + i)));
    QTest::newRow("largo") << QStringLiteral("origen") + largo << QStringLiteral("destino") + largo;
    QTest::newRow("largo con letras") << QStringLiteral("ñ") + largo << QStringLiteral("ü") + largo + largo;
}

void TestWinCopy::paths()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    const QString from = m_dir->filePath(origen);
    const QString to = m_dir->filePath(destino);
    QVERIFY(QDir().mkpath(from));
    QVERIFY(QDir().mkpath(to));
    const QString source = from + QStringLiteral("/I12345ABCD123456Z.RET");
    const QString target = to + QStringLiteral("/I12345ABCD123456Z.RET");
    QVERIFY(target.size() > 260 || !destino.contains(QLatin1Char('/')));
    const QByteArray bytes = randomBytes(300 * 1024 + 12);
    QVERIFY(writeAll(source, bytes));
    QVERIFY(platform::fileExists(source));
    try {
        platform::copyFile(source, target);
        // Once more onto the copy: the older file is replaced.
        QVERIFY(writeAll(source, bytes + "fin"));
        platform::copyFile(source, target);
    } catch (const automation::AutomationError &e) {
        QFAIL(qPrintable(QStringLiteral("%1 %2").arg(e.number()).arg(e.description())));
    }
    QCOMPARE(readFile(target), bytes + "fin");
    QCOMPARE(entries(to), QStringList{QStringLiteral("I12345ABCD123456Z.RET")});
    QCOMPARE(readFile(source), bytes + "fin");
}

// The copy is ended by TerminateProcess while its temporary file is there:
// the system closes the file, which was marked to go with its handle, and
// the destination is the old file.
void TestWinCopy::terminatedMidCopy()
{
    const QString source = m_dir->filePath(QStringLiteral("grande.RET"));
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray block = randomBytes(1 << 20);
        for (int i = 0; i < 384; ++i)
            QCOMPARE(f.write(block), block.size());
    }
    QProcess copy;
    copy.start(helper(), {QStringLiteral("copiar"), source, destinoFile()});
    QVERIFY(copy.waitForStarted(30000));
    QElapsedTimer clock;
    clock.start();
    QString temporary;
    // Killed once data reaches the temporary file, which the copy writes only
    // after marking it to go with its handle. A kill in the instant between
    // the file's creation and that mark would leave it to the next copy into
    // the folder, which removes what is left of that name form.
    while (temporary.isEmpty() && clock.elapsed() < 120000 && copy.state() == QProcess::Running) {
        for (const QString &e : entries(m_destino))
            if (e.endsWith(QLatin1String(".part")) && QFileInfo(m_destino + QLatin1Char('/') + e).size() > 0)
                temporary = e;
        if (temporary.isEmpty())
            QTest::qSleep(2);
    }
    QVERIFY2(!temporary.isEmpty(), "the copy's temporary file never appeared");
    QVERIFY(temporary.startsWith(QLatin1Char('.') + nombre + QLatin1Char('.')));
    copy.kill();
    QVERIFY(copy.waitForFinished(30000));
    QVERIFY2(copy.exitStatus() == QProcess::CrashExit && !copy.readAllStandardOutput().contains("copiado"),
             "the copy ended before it was killed: the source is too small for this machine");
    // The system closes the killed process's handles once it is gone, which
    // on a loaded machine takes a while under Wine.
    QTRY_COMPARE_WITH_TIMEOUT(entries(m_destino), QStringList{nombre}, 60000);
    QCOMPARE(readFile(destinoFile()), viejo);
    // A later copy goes through.
    QProcess again;
    again.start(helper(), {QStringLiteral("copiar"), source, destinoFile()});
    QVERIFY(again.waitForFinished(120000));
    QCOMPARE(again.exitCode(), 0);
    QCOMPARE(entries(m_destino), QStringList{nombre});
    QFile a(source), b(destinoFile());
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCryptographicHash ha(QCryptographicHash::Sha256), hb(QCryptographicHash::Sha256);
    QVERIFY(ha.addData(&a) && hb.addData(&b));
    QCOMPARE(hb.result(), ha.result());
}

// NTFS finds a file under any case of its name's letters: a number typed in
// small letters finds another dispatch's files, which are not handed back.
// The letter and the extension may be in any case.
void TestWinCopy::nameCase_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("storedC"); // the names the files are stored under
    QTest::addColumn<QString>("storedI");
    QTest::addColumn<bool>("copied");
    QTest::newRow("exact names") << "12345ABCD123456X"
                                 << "C12345ABCD123456X.RET"
                                 << "I12345ABCD123456X.RET" << true;
    QTest::newRow("letter and extension in small letters") << "12345ABCD123456X"
                                                           << "c12345ABCD123456X.ret"
                                                           << "i12345ABCD123456X.Ret" << true;
    QTest::newRow("small-letter number, capital files") << "12345abcd123456x"
                                                        << "C12345ABCD123456X.RET"
                                                        << "I12345ABCD123456X.RET" << false;
    QTest::newRow("capital number, small-letter files") << "12345ABCD123456X"
                                                        << "C12345abcd123456x.RET"
                                                        << "I12345abcd123456x.RET" << false;
    QTest::newRow("only the I file of another number") << "12345ABCD123456X"
                                                       << "C12345ABCD123456X.RET"
                                                       << "I12345ABCd123456X.RET" << false;
}

void TestWinCopy::nameCase()
{
    QFETCH(QString, typed);
    QFETCH(QString, storedC);
    QFETCH(QString, storedI);
    QFETCH(bool, copied);
    const QString origen = m_dir->filePath(QStringLiteral("origen")) + QLatin1Char('/');
    const QString destino = m_dir->filePath(QStringLiteral("entrega")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(QDir().mkpath(destino));
    QVERIFY(writeAll(origen + storedC, "C de " + storedC.toUtf8()));
    QVERIFY(writeAll(origen + storedI, "I de " + storedI.toUtf8()));
    const QString askedC = origen + QStringLiteral("C") + typed + QStringLiteral(".RET");
    const QString askedI = origen + QStringLiteral("I") + typed + QStringLiteral(".RET");
    // The system itself finds both under the asked names.
    QVERIFY(platform::fileExists(askedC));
    QVERIFY(platform::fileExists(askedI));

    platform::MemoryTextBox log;
    QCOMPARE(Mod_Main::CopiarRet(typed, origen, destino, log, nullptr), copied);
    if (copied) {
        QCOMPARE(log.text(), askedC + askedI);
        QCOMPARE(readFile(destino + QStringLiteral("C") + typed + QStringLiteral(".RET")), "C de " + storedC.toUtf8());
        QCOMPARE(readFile(destino + QStringLiteral("I") + typed + QStringLiteral(".RET")), "I de " + storedI.toUtf8());
        QCOMPARE(entries(destino).size(), 2);
    } else {
        QVERIFY2(log.text().contains(QStringLiteral("No se encontró el archivo de origen: ")), qPrintable(log.text()));
        QVERIFY(!log.text().contains(QStringLiteral("Error ")));
        QCOMPARE(entries(destino), QStringList());
    }
}

// A source that another program has open for writing, sharing reads (a
// return file still being written) is refused, with nothing written.
void TestWinCopy::sourceOpenForWriting()
{
    const QString source = m_dir->filePath(QStringLiteral("escribiendose.RET"));
    QVERIFY(writeAll(source, randomBytes(1 << 20)));
    const HANDLE writer =
        ::CreateFileW(QDir::toNativeSeparators(source).toStdWString().c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(writer != INVALID_HANDLE_VALUE);
    const auto closeWriter = qScopeGuard([writer] { ::CloseHandle(writer); });
    std::optional<automation::AutomationError> error;
    try {
        platform::copyFile(source, destinoFile());
    } catch (const automation::AutomationError &e) {
        error = e;
    }
    QVERIFY(error);
    QCOMPARE(error->number(), int(ERROR_SHARING_VIOLATION));
    QCOMPARE(
        error->description(),
        QStringLiteral("No se puede leer el archivo «%1»: otro programa lo tiene abierto para escribir").arg(source));
    verifyUntouched();
}

// The pickup process holds the older I file open: the new I cannot replace
// it, and the new C does not go in place either, so the pickup folder keeps
// the older pair.
void TestWinCopy::pairKeptWhenIIsHeld()
{
    const QString numero = QStringLiteral("12345ABCD123456Z");
    const QString origen = m_dir->filePath(QStringLiteral("origen")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(origen));
    const QString destino = m_destino + QLatin1Char('/');
    const QString c = QStringLiteral("C") + numero + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + numero + QStringLiteral(".RET");
    QVERIFY(writeAll(origen + c, "nuevo C"));
    QVERIFY(writeAll(origen + i, "nuevo I"));
    QVERIFY(writeAll(destino + i, "viejo I"));
    QCOMPARE(destinoFile(), destino + c);
    {
        Holder holder;
        QVERIFY2(holder.start({QStringLiteral("retener"), destino + i}, "retenido"),
                 holder.process.readAllStandardError().constData());
        platform::MemoryTextBox log;
        QVERIFY(!Mod_Main::CopiarRet(numero, origen, destino, log, nullptr));
        QVERIFY2(log.text().startsWith(QStringLiteral("\r\nError ")), qPrintable(log.text()));
        QVERIFY2(log.text().contains(QStringLiteral("No se puede escribir en «%1»").arg(destino + i)),
                 qPrintable(log.text()));
        QVERIFY(!log.text().contains(origen + c));
    }
    QCOMPARE(readFile(destino + c), viejo);
    QCOMPARE(readFile(destino + i), QByteArray("viejo I"));
    QCOMPARE(entries(m_destino), QStringList({c, i}));
}

// The pair's copy ended by TerminateProcess while its I file is being
// copied, the C file whole under its temporary name by then: neither new
// file is seen, the older pair stays, and the next copy hands both over.
void TestWinCopy::terminatedInTheICopy()
{
    const QString numero = QStringLiteral("12345ABCD123456Z");
    const QString origen = m_dir->filePath(QStringLiteral("origen")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(origen));
    const QString destino = m_destino + QLatin1Char('/');
    const QString c = QStringLiteral("C") + numero + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + numero + QStringLiteral(".RET");
    QVERIFY(writeAll(origen + c, "nuevo C"));
    {
        QFile f(origen + i);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray block = randomBytes(1 << 20);
        for (int n = 0; n < 384; ++n)
            QCOMPARE(f.write(block), block.size());
    }
    QVERIFY(writeAll(destino + i, "viejo I"));
    const QStringList antes = entries(m_destino);

    QProcess copy;
    copy.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--copiar-par"), numero, origen, destino});
    QVERIFY(copy.waitForStarted(30000));
    QElapsedTimer clock;
    clock.start();
    bool inI = false;
    while (!inI && clock.elapsed() < 120000 && copy.state() == QProcess::Running) {
        for (const QString &e : entries(m_destino))
            if (e.startsWith(QLatin1Char('.') + i + QLatin1Char('.')) && e.endsWith(QLatin1String(".part")) &&
                QFileInfo(destino + e).size() > 0)
                inI = true;
        if (!inI)
            QTest::qSleep(2);
    }
    QVERIFY2(inI, "the I copy's temporary file never appeared");
    copy.kill();
    QVERIFY(copy.waitForFinished(30000));
    QVERIFY2(copy.exitStatus() == QProcess::CrashExit, "the copy ended before it was killed");
    QTRY_COMPARE_WITH_TIMEOUT(entries(m_destino), antes, 60000);
    QCOMPARE(readFile(destino + c), viejo);
    QCOMPARE(readFile(destino + i), QByteArray("viejo I"));

    QProcess again;
    again.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--copiar-par"), numero, origen, destino});
    QVERIFY(again.waitForFinished(120000));
    QCOMPARE(again.exitCode(), 0);
    QCOMPARE(entries(m_destino), QStringList({c, i}));
    QCOMPARE(readFile(destino + c), QByteArray("nuevo C"));
    QCOMPARE(QFileInfo(destino + i).size(), qint64(384) << 20);
}

void TestWinCopy::numberNotAFileName_data()
{
    QTest::addColumn<QString>("numero");
    QTest::addColumn<QString>("caracter");
    // Passes the number check, and on NTFS names the stream
    // "ABC000001A.RET" of the files C00001 and I00001.
    QTest::newRow("stream") << "00001:ABC000001A"
                            << ":";
    for (const char c : {'<', '>', '"', '|', '?', '*'})
        QTest::addRow("%c", c) << QStringLiteral("12345ABCD123456") + QLatin1Char(c) << QString(QLatin1Char(c));
}

void TestWinCopy::numberNotAFileName()
{
    QFETCH(QString, numero);
    QFETCH(QString, caracter);
    const QString origen = m_dir->filePath(QStringLiteral("origen")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(origen));
    for (const QString &folder : {origen, m_destino + QLatin1Char('/')}) {
        QVERIFY(writeAll(folder + QStringLiteral("C00001"), "C00001"));
        QVERIFY(writeAll(folder + QStringLiteral("I00001"), "I00001"));
    }
    platform::MemoryTextBox log;
    QVERIFY(!Mod_Main::CopiarRet(numero, origen, m_destino + QLatin1Char('/'), log, nullptr));
    QCOMPARE(log.text(), QStringLiteral("\r\nError 52 (Nombre de archivo incorrecto: el número de despacho «%1» "
                                        "contiene «%2», que no puede formar parte de un nombre de archivo)\r\n"
                                        "in procedure CopiarRet of Módulo Mod_Main - 0")
                             .arg(numero, caracter));
    QCOMPARE(entries(m_destino), QStringList({QStringLiteral("C00001"), nombre, QStringLiteral("I00001")}));
    QCOMPARE(readFile(destinoFile()), viejo);
    QCOMPARE(readFile(m_destino + QStringLiteral("/C00001")), QByteArray("C00001"));
    QCOMPARE(readFile(m_destino + QStringLiteral("/I00001")), QByteArray("I00001"));
}

// "--copiar-par <number> <source> <destination>" runs one CopiarRet in this
// process, for the case that ends it in its middle; anything else runs the
// tests.
int main(int argc, char *argv[])
{
    if (argc == 5 && std::strcmp(argv[1], "--copiar-par") == 0) {
        QCoreApplication app(argc, argv);
        const QStringList args = app.arguments();
        platform::MemoryTextBox log;
        const bool copied = Mod_Main::CopiarRet(args.at(2), args.at(3), args.at(4), log, nullptr);
        std::fprintf(stderr, "%s\n", log.text().toUtf8().constData());
        return copied ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestWinCopy tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}
#include "tst_win_copy.moc"
