// Return-file copies that fail half-way: no space left in the destination, a
// read-only destination, a destination folder that does not exist, a
// destination name taken by a folder, a source that disappears between the
// test and the copy, a source replaced by a FIFO or by a link to a device
// after the test. Each ends in the report in the log, leaves no temporary
// or partial file in the destination, and changes nothing else in the
// operator's folders; nothing waits for a FIFO's writer. A real removal on a
// SQLite database runs first, through the window.
#include "platform/AutomationRegistry.h"
#include "platform/FileSystemObject.h"
#include "support/CopyHangGuard.h"
#include "support/EveryPump.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace faults;

namespace
{

enum class Fault {
    NoSpace,
    ReadOnly,
    FolderMissing,
    NameTaken,
    SourceVanishes,
    FifoForI,    // the I file becomes a FIFO between the two copies
    DevZeroForI, // the I file becomes a link to /dev/zero between the two copies
    FifoForC,    // the C file becomes a FIFO right after both were found
};

QString nombre(const char *letra) { return QLatin1String(letra) + numero + QStringLiteral(".RET"); }

// Puts a FIFO, or a link to /dev/zero, where a source file was.
void swapIn(Fault fault, const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    QFile::remove(path);
    if (fault == Fault::DevZeroForI)
        QCOMPARE(::symlink("/dev/zero", p.constData()), 0);
    else
        QCOMPARE(::mkfifo(p.constData(), 0644), 0);
}

// The real file-system object, which runs a step of the test's own right
// after the second existence test has answered: the moment between the
// tests and the first copy.
class AfterBothTests final : public automation::Object
{
public:
    explicit AfterBothTests(std::function<void()> step) : m_step(std::move(step)) {}
    automation::Value call(const QString &member, const QVariantList &args) override
    {
        automation::Value v = m_real->call(member, args);
        if (++m_calls == 2)
            m_step();
        return v;
    }

private:
    automation::ObjectPtr m_real = automation::createFileSystemObject();
    std::function<void()> m_step;
    int m_calls = 0;
};

// Registers AfterBothTests under the file-system object's ProgID while it
// lives, and the real object again afterwards.
struct SwapAfterTests {
    explicit SwapAfterTests(std::function<void()> step)
    {
        automation::registerFactory(QString::fromLatin1(automation::fileSystemObjectProgId),
                                    [step] { return std::make_unique<AfterBothTests>(step); });
    }
    ~SwapAfterTests()
    {
        automation::registerFactory(QString::fromLatin1(automation::fileSystemObjectProgId),
                                    &automation::createFileSystemObject);
    }
};

bool swapped(Fault fault)
{
    return fault == Fault::FifoForI || fault == Fault::DevZeroForI || fault == Fault::FifoForC;
}

} // namespace

class TestFaultFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void copyFails_data();
    void copyFails();

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<ClearanceDb> m_db;
};

void TestFaultFiles::init()
{
    const QString why = prepareScene(QStringLiteral("tqv-files"), m_tmp, m_db);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestFaultFiles::cleanup()
{
    m_db.reset();
    m_tmp.reset();
}

void TestFaultFiles::copyFails_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("ind");
    QTest::addColumn<int>("sizeC");
    QTest::addColumn<int>("sizeI");
    QTest::addColumn<bool>("olderFiles"); // older files of the same names wait in the destination
    QTest::addColumn<bool>("copiedC");    // the C copy goes through before the fault

    // The destination file system holds 256 KiB.
    QTest::newRow("no space for the C file") << Fault::NoSpace << false << 1 << 1 << false << false;
    QTest::newRow("no space for the I file") << Fault::NoSpace << false << 0 << 1 << false << true;
    QTest::newRow("no space, older files kept") << Fault::NoSpace << true << 1 << 1 << true << false;
    QTest::newRow("read-only destination") << Fault::ReadOnly << false << 0 << 0 << false << false;
    QTest::newRow("read-only, older files kept") << Fault::ReadOnly << true << 0 << 0 << true << false;
    QTest::newRow("destination folder missing") << Fault::FolderMissing << false << 0 << 0 << false << false;
    QTest::newRow("I name taken by a folder") << Fault::NameTaken << false << 0 << 0 << false << true;
    QTest::newRow("source gone before the I copy") << Fault::SourceVanishes << false << 0 << 0 << false << true;
    QTest::newRow("IND source gone before the I copy") << Fault::SourceVanishes << true << 1 << 0 << true << true;
    QTest::newRow("I a FIFO by the I copy") << Fault::FifoForI << false << 0 << 0 << false << true;
    QTest::newRow("IND: I a FIFO by the I copy, older files kept") << Fault::FifoForI << true << 0 << 1 << true << true;
    QTest::newRow("I a link to /dev/zero by the I copy") << Fault::DevZeroForI << false << 0 << 0 << false << true;
    QTest::newRow("C a FIFO after the existence tests") << Fault::FifoForC << false << 0 << 0 << false << false;
    QTest::newRow("IND: C a FIFO after the existence tests, older files kept")
        << Fault::FifoForC << true << 1 << 0 << true << false;
}

void TestFaultFiles::copyFails()
{
    // Acts on the log line by line while the removal runs.
    const tqvtest::EveryPump everyPump;
    QFETCH(Fault, fault);
    QFETCH(bool, ind);
    QFETCH(int, sizeC);
    QFETCH(int, sizeI);
    QFETCH(bool, olderFiles);
    QFETCH(bool, copiedC);

    // Sizes: 0 a small file, 1 a file of 1 MiB, more than the full file
    // system takes. The bytes differ from file to file.
    const auto contents = [](const char *letra, int size) {
        QByteArray b = QByteArray(letra) + " return file\r\n";
        const int want = size ? (1 << 20) : 3000;
        for (int i = 0; b.size() < want; ++i)
            b += char(i * 131 + letra[0]);
        return b;
    };
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    // With IND the operator's source folder text names a folder "...IND/"
    // whose files are read from the folder without those letters.
    const QString origenTexto = ind ? m_tmp->filePath(QStringLiteral("origenIND/")) : origen;
    const QString srcC = origen + nombre("C"), srcI = origen + nombre("I");
    QVERIFY(writeAll(srcC, contents("C", sizeC)));
    QVERIFY(writeAll(srcI, contents("I", sizeI)));

    std::unique_ptr<Tmpfs> fs;
    if (fault == Fault::NoSpace || fault == Fault::ReadOnly) {
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the destination, full or read-only; permission bits do not "
                            "stop root from writing");
        fs = std::make_unique<Tmpfs>(destino, 256 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
    } else if (fault == Fault::FolderMissing) {
        destino = m_tmp->filePath(QStringLiteral("no-such-folder/"));
    } else if (fault == Fault::NameTaken) {
        QVERIFY(QDir().mkpath(destino + nombre("I")));
        QVERIFY(writeAll(destino + nombre("I") + QStringLiteral("/inside"), "kept"));
    } else {
        QVERIFY(QDir().mkpath(destino));
    }
    if (olderFiles) {
        QVERIFY(writeAll(destino + nombre("C"), "older C"));
        QVERIFY(writeAll(destino + nombre("I"), "older I"));
    }
    if (fault == Fault::ReadOnly)
        QVERIFY2(fs->makeReadOnly(), qPrintable(fs->error()));
    const QStringList destinoAntes = entries(destino);
    QStringList origenDespues = entries(origen);
    if (fault == Fault::SourceVanishes)
        origenDespues.removeOne(nombre("I"));

    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numero, origenTexto, destino);
    if (fault == Fault::SourceVanishes || fault == Fault::FifoForI || fault == Fault::DevZeroForI) {
        // The C path reaches the log between the two copies, long after both
        // files were found: the I file goes away, or is swapped, right then.
        QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&, fault] {
            if (!f.logText().endsWith(srcC))
                return;
            if (fault == Fault::SourceVanishes)
                QFile::remove(srcI);
            else
                swapIn(fault, srcI);
        });
    }
    std::optional<SwapAfterTests> swapC;
    if (fault == Fault::FifoForC)
        swapC.emplace([&] { swapIn(fault, srcC); });
    bool hung = false;
    {
        // A copy that waited for the FIFO's writer would hang the window.
        const CopyHangGuard guard(swapped(fault) ? QStringList{fault == Fault::FifoForC ? srcC : srcI} : QStringList{});
        QTest::mouseClick(ind ? f.borrarIND : f.borrar, Qt::LeftButton);
        hung = guard.fired();
    }
    swapC.reset();
    QVERIFY2(!hung, "the copy waited for a writer of the FIFO");

    int errorNumber = 0;
    QString what, path, reason;
    switch (fault) {
    case Fault::NoSpace:
        errorNumber = ENOSPC;
        what = QStringLiteral("No se puede escribir en");
        path = destino + (copiedC ? nombre("I") : nombre("C"));
        break;
    case Fault::ReadOnly:
        errorNumber = EROFS;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("C");
        break;
    case Fault::FolderMissing:
        errorNumber = ENOENT;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("C");
        break;
    case Fault::NameTaken:
        errorNumber = EISDIR;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("I");
        break;
    case Fault::SourceVanishes:
        errorNumber = ENOENT;
        what = QStringLiteral("No se puede leer el archivo");
        path = srcI;
        break;
    case Fault::FifoForI:
    case Fault::DevZeroForI:
    case Fault::FifoForC:
        errorNumber = EINVAL;
        what = QStringLiteral("No se puede leer el archivo");
        path = fault == Fault::FifoForC ? srcC : srcI;
        reason = QStringLiteral("no es un archivo regular, es ") +
                 (fault == Fault::DevZeroForI ? QStringLiteral("un dispositivo de caracteres")
                                              : QStringLiteral("una tubería con nombre (FIFO)"));
        break;
    }
    if (reason.isEmpty())
        reason = QString::fromLocal8Bit(std::strerror(errorNumber));
    QString expected = logBorrado(numero, 1);
    if (copiedC)
        expected += srcC;
    expected += crlf + QStringLiteral("Error %1 (%2 «%3»: %4)").arg(errorNumber).arg(what, path, reason) + crlf +
                QStringLiteral("in procedure ") + (ind ? QStringLiteral("CopiarRetIND") : QStringLiteral("CopiarRet")) +
                QStringLiteral(" of Módulo Mod_Main - 0Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);

    // The destination holds what it held, plus the C file when its copy went
    // through; no temporary or partial file.
    QStringList destinoDespues = destinoAntes;
    if (copiedC && !destinoDespues.contains(nombre("C")))
        destinoDespues << nombre("C");
    destinoDespues.sort();
    QCOMPARE(entries(destino), destinoDespues);
    if (copiedC)
        QCOMPARE(readAll(destino + nombre("C")), contents("C", sizeC));
    else if (olderFiles)
        QCOMPARE(readAll(destino + nombre("C")), QByteArray("older C"));
    if (olderFiles)
        QCOMPARE(readAll(destino + nombre("I")), QByteArray("older I"));
    if (fault == Fault::NameTaken)
        QCOMPARE(entries(destino + nombre("I")), QStringList{QStringLiteral("inside")});
    // The source files are never changed.
    QCOMPARE(entries(origen), origenDespues);
    // (A swapped-in FIFO is not read here: that would wait for a writer.)
    if (fault != Fault::FifoForC)
        QCOMPARE(readAll(srcC), contents("C", sizeC));
    if (fault != Fault::SourceVanishes && !swapped(fault))
        QCOMPARE(readAll(srcI), contents("I", sizeI));
    if (swapped(fault)) {
        const QString swappedPath = fault == Fault::FifoForC ? srcC : srcI;
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(swappedPath).constData(), &st), 0);
        QVERIFY(fault == Fault::DevZeroForI ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
    }
    // The folder boxes keep the operator's texts; the store was not touched.
    QCOMPARE(f.origen->text(), origenTexto);
    QCOMPARE(f.destino->text(), destino);
    QVERIFY(!QFile::exists(storeFile(m_tmp->filePath(QStringLiteral("home")))));
    QVERIFY(f.w.isVisible() && f.borrar->isEnabled());
}

QTEST_MAIN(TestFaultFiles)
#include "tst_fault_files.moc"
