// The return files' copy on Windows, through the program's own copy and
// real files: what is not a file of data (a folder, the NUL and COM1
// devices) and a file another process holds are refused with
// nothing written; a read-only destination stays as it was; letters past
// ASCII and paths past MAX_PATH copy whole; a copying process ended by
// TerminateProcess leaves no temporary file and the old destination whole.
#include "automation/Automation.h"
#include "platform/FileSystem.h"
#include "support/Files.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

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

QTEST_GUILESS_MAIN(TestWinCopy)
#include "tst_win_copy.moc"
