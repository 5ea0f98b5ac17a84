// Return-file copies that fail half-way: no space left in the destination, a
// read-only destination, a destination folder that does not exist, a
// destination name taken by a folder, a source that disappears between the
// test and the copy, a source replaced by a FIFO or by a link to a device
// after the test. Each ends in the report in the log, leaves no temporary
// or partial file in the destination, and changes nothing else in the
// operator's folders; nothing waits for a FIFO's writer. A real removal on a
// SQLite database runs first, through the window.
//
// And copies that die in their middle, killed in a process of their own:
// on a file system that makes nameless files nothing of the copy is ever
// seen in the destination; on one that does not (a FUSE mirror) the copy's
// leftover is removed by the next copy, while the temporary file of a copy
// still under way, even stopped, is kept.
#include "automation/AutomationRegistry.h"
#include "automation/FileSystemObject.h"
#include "journal/Registro.h"
#include "platform/FileSystemWait.h"
#include "removal/Mod_Main.h"
#include "support/CopyHangGuard.h"
#include "support/EveryPump.h"
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"
#include "widgets/TextBox.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace tqvtest;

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

QString nombre(const char *letra) { return QLatin1String(letra) + numeroDeEjemplo + QStringLiteral(".RET"); }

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

// Where the destination of the cases with a copy in its own process lies.
enum class Dest {
    Tmpfs,           // makes nameless files
    NoNamelessFiles, // a FUSE mirror, which makes none, as network and FAT file systems
};

// A FUSE mirror (bindfs) of a folder of the test's own, unmounted when it
// goes out of scope. Needs root.
class Mirror
{
public:
    Mirror(const QString &under, const QString &point)
    {
        const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
        if (bindfs.isEmpty()) {
            m_error = QStringLiteral("bindfs is not installed (scripts/install-deps --pruebas installs it)");
            return;
        }
        QDir().mkpath(under);
        QDir().mkpath(point);
        QProcess p;
        p.start(bindfs, {under, point});
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            m_error = QStringLiteral("bindfs: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return;
        }
        m_point = QFile::encodeName(point);
    }
    ~Mirror()
    {
        if (!m_point.isEmpty())
            ::umount2(m_point.constData(), MNT_DETACH);
    }
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }

private:
    QByteArray m_point;
    QString m_error;
};

// A FAT file system in an image file, mounted through FUSE (fusefat), and
// unmounted when it goes out of scope: it finds a name whatever the case of
// its letters, as a Windows desk's disks and shares do. Needs root.
class FatMount
{
public:
    FatMount(const QString &image, const QString &point)
    {
        const QStringList sbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
        QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"));
        if (mkfs.isEmpty())
            mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"), sbin);
        const QString fusefat = QStandardPaths::findExecutable(QStringLiteral("fusefat"));
        if (mkfs.isEmpty() || fusefat.isEmpty()) {
            m_error = QStringLiteral("dosfstools or fusefat is not installed (scripts/install-deps --pruebas "
                                     "installs them)");
            return;
        }
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(64) << 20)) {
            m_error = QStringLiteral("cannot make the image ") + image;
            return;
        }
        file.close();
        QDir().mkpath(point);
        for (const auto &[program, arguments] :
             {std::pair{mkfs, QStringList{image}},
              std::pair{fusefat, QStringList{QStringLiteral("-o"), QStringLiteral("rw+"), image, point}}}) {
            QProcess p;
            p.start(program, arguments);
            if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
                m_error = program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAllStandardError());
                return;
            }
        }
        m_point = QFile::encodeName(point);
        // The mount must really ignore case, or these cases try nothing.
        const QString probe = point + QStringLiteral("/Probe.RET");
        if (!writeAll(probe, "x") || !QFile::exists(point + QStringLiteral("/pROBE.ret")) || !QFile::remove(probe))
            m_error = QStringLiteral("the FAT mount does not ignore case");
    }
    ~FatMount()
    {
        if (!m_point.isEmpty())
            ::umount2(m_point.constData(), MNT_DETACH);
    }
    FatMount(const FatMount &) = delete;
    FatMount &operator=(const FatMount &) = delete;
    const QString &error() const { return m_error; }

private:
    QByteArray m_point;
    QString m_error;
};

// The destination's file system, mounted on `destino`.
struct DestinationFs {
    std::unique_ptr<Tmpfs> tmpfs;
    std::unique_ptr<Mirror> mirror;
    QString error;
};

DestinationFs mountDestination(Dest dest, const QString &destino, const QString &scratch)
{
    DestinationFs d;
    if (dest == Dest::Tmpfs) {
        d.tmpfs = std::make_unique<Tmpfs>(destino, qint64(2) << 30);
        d.error = d.tmpfs->error();
        return d;
    }
    d.mirror = std::make_unique<Mirror>(scratch, destino);
    d.error = d.mirror->error();
    if (d.error.isEmpty()) {
        // The mirror must really make no nameless files, or the named path
        // is not what these cases try.
        const int fd = ::open(QFile::encodeName(destino).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            d.error = QStringLiteral("the FUSE mirror makes nameless files on this system");
        }
    }
    return d;
}

// A return file of `size` bytes that takes no room in the source folder: a
// hole between marked first and last bytes.
bool writeSparse(const QString &path, qint64 size, char mark)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(&mark, 1) != 1 || !f.resize(size) || !f.seek(size - 1) ||
        f.write(&mark, 1) != 1)
        return false;
    return true;
}

QByteArray sha1Of(const QString &path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha1);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        return "<unreadable>";
    return h.result().toHex();
}

qint64 freeBytes(const QString &folder)
{
    struct statvfs s;
    return ::statvfs(QFile::encodeName(folder).constData(), &s) == 0 ? qint64(s.f_bavail) * qint64(s.f_frsize) : -1;
}

// The bytes a process has written so far, from /proc/<pid>/io.
qint64 bytesWritten(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Starts the copy of the dispatch in a child and stops it (SIGSTOP) once it
// has written `bytes`, in the middle of its C file. False when it never got
// that far.
bool startAndStopMidCopy(QProcess &child, const QString &despacho, const QString &origen, const QString &destino,
                         qint64 bytes)
{
    // At the lowest priority, so that the watch below gets the processor
    // whenever it wants it and stops the copy close to the mark even on a
    // busy machine.
    child.setChildProcessModifier([] { [[maybe_unused]] const int r = ::setpriority(PRIO_PROCESS, 0, 19); });
    child.start(QStringLiteral(TQV_COPY_CHILD), {despacho, origen, destino});
    if (!child.waitForStarted(30000))
        return false;
    const qint64 pid = child.processId();
    QElapsedTimer clock;
    clock.start();
    while (bytesWritten(pid) < bytes) {
        if (child.state() != QProcess::Running || clock.elapsed() > 60000)
            return false;
        ::usleep(500);
    }
    if (::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    while (processState(pid) != 't' && processState(pid) != 'T') {
        if (clock.elapsed() > 60000)
            return false;
        ::usleep(500);
    }
    return true;
}

const QString otroNumero = QStringLiteral("99999ZZZZ999999Y");

QString nombreDe(const char *letra, const QString &numeroDe) { return QLatin1String(letra) + numeroDe + ".RET"; }

bool isOurTemporary(const QString &name, const QString &of)
{
    return name.startsWith(QLatin1Char('.') + of + QLatin1Char('.')) && name.endsWith(QLatin1String(".part"));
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
    void killedMidCopy_data();
    void killedMidCopy();
    void leftoversRemoved_data();
    void leftoversRemoved();
    void copyUnderWayKept_data();
    void copyUnderWayKept();
    void caseInsensitiveSource_data();
    void caseInsensitiveSource();
    void sourceHeldForWriting_data();
    void sourceHeldForWriting();
    void sourceChangedWhileRead_data();
    void sourceChangedWhileRead();
    void stalledFolder_data();
    void stalledFolder();
    void exitsWithTheCopyStuck_data();
    void exitsWithTheCopyStuck();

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
    QTest::addColumn<bool>("faultAtI");   // the fault strikes the I file, once the C copy is whole

    // The destination file system holds 256 KiB.
    QTest::newRow("no space for the C file") << Fault::NoSpace << false << 1 << 1 << false << false;
    QTest::newRow("no space for the I file") << Fault::NoSpace << false << 0 << 1 << false << true;
    QTest::newRow("no space, older files kept") << Fault::NoSpace << true << 1 << 1 << true << false;
    QTest::newRow("read-only destination") << Fault::ReadOnly << false << 0 << 0 << false << false;
    QTest::newRow("read-only, older files kept") << Fault::ReadOnly << true << 0 << 0 << true << false;
    QTest::newRow("destination folder missing") << Fault::FolderMissing << false << 0 << 0 << false << false;
    QTest::newRow("I name taken by a folder") << Fault::NameTaken << false << 0 << 0 << false << true;
    QTest::newRow("I name taken by a folder, older C kept") << Fault::NameTaken << false << 0 << 0 << true << true;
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
    QFETCH(bool, faultAtI);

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
        if (fault != Fault::NameTaken)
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
    f.fill(numeroDeEjemplo, origenTexto, destino);
    // Right after both files were found, the I file goes away or is swapped
    // (the C file for FifoForC): the C file is then copied whole to its
    // temporary file before the I copy meets the fault.
    std::optional<SwapAfterTests> swapC;
    if (fault == Fault::FifoForC)
        swapC.emplace([&] { swapIn(fault, srcC); });
    else if (fault == Fault::SourceVanishes)
        swapC.emplace([&] { QFile::remove(srcI); });
    else if (fault == Fault::FifoForI || fault == Fault::DevZeroForI)
        swapC.emplace([&] { swapIn(fault, srcI); });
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
        path = destino + (faultAtI ? nombre("I") : nombre("C"));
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
    // Neither file is handed back, whichever fails: the log names no source.
    QString expected = logBorrado(numeroDeEjemplo, 1);
    expected += crlf + QStringLiteral("Error %1 (%2 «%3»: %4)").arg(errorNumber).arg(what, path, reason) + crlf +
                QStringLiteral("in procedure ") + (ind ? QStringLiteral("CopiarRetIND") : QStringLiteral("CopiarRet")) +
                QStringLiteral(" of Módulo Mod_Main - 0Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);

    // The destination holds what it held, even when the fault struck the I
    // file after the C file was whole: no new C beside an older I, no
    // temporary or partial file.
    QCOMPARE(entries(destino), destinoAntes);
    QCOMPARE(readFile(destino + nombre("C")), olderFiles ? QByteArray("older C") : QByteArray("<missing>"));
    if (olderFiles && fault != Fault::NameTaken)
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

void TestFaultFiles::killedMidCopy_data()
{
    QTest::addColumn<Dest>("dest");
    QTest::addColumn<bool>("olderFiles");
    QTest::addColumn<bool>("inI"); // killed in the I copy, once the C copy is whole
    QTest::newRow("tmpfs") << Dest::Tmpfs << false << false;
    QTest::newRow("tmpfs, older files kept") << Dest::Tmpfs << true << false;
    QTest::newRow("no nameless files") << Dest::NoNamelessFiles << false << false;
    QTest::newRow("no nameless files, older files kept") << Dest::NoNamelessFiles << true << false;
    QTest::newRow("tmpfs, in the I copy, older files kept") << Dest::Tmpfs << true << true;
    QTest::newRow("no nameless files, in the I copy") << Dest::NoNamelessFiles << false << true;
    QTest::newRow("no nameless files, in the I copy, older files kept") << Dest::NoNamelessFiles << true << true;
}

void TestFaultFiles::killedMidCopy()
{
    // kill -9 in the middle of a 512 MiB C file, or of a 512 MiB I file once
    // the C file is whole under its temporary name, then the next copy.
    // Neither new file is ever seen under its final name: no new C beside an
    // older I.
    FAULTS_REQUIRE_ROOT("mounts the destination's file system, a tmpfs or a FUSE mirror");
    QFETCH(Dest, dest);
    QFETCH(bool, olderFiles);
    QFETCH(bool, inI);
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    const char *big = inI ? "I" : "C";
    const char *small = inI ? "C" : "I";
    const QByteArray smallBytes = QByteArray(small) + " return file";
    QVERIFY(writeSparse(origen + nombre(big), qint64(512) << 20, big[0]));
    QVERIFY(writeAll(origen + nombre(small), smallBytes));
    const DestinationFs fs = mountDestination(dest, destino, m_tmp->filePath(QStringLiteral("debajo")));
    if (!fs.error.isEmpty())
        TQV_UNAVAILABLE(fs.error);
    if (olderFiles) {
        QVERIFY(writeAll(destino + nombre("C"), "older C"));
        QVERIFY(writeAll(destino + nombre("I"), "older I"));
    }
    const QStringList before = entries(destino);
    const qint64 freeBefore = freeBytes(destino);

    QProcess child;
    QVERIFY2(startAndStopMidCopy(child, numeroDeEjemplo, origen, destino, qint64(64) << 20),
             "the copy did not get under way");
    qInfo("stopped, then killed, after %lld MiB of 512 written", bytesWritten(child.processId()) >> 20);
    const QStringList during = entries(destino);
    if (dest == Dest::Tmpfs) {
        // The data is written, under no name at all.
        QCOMPARE(during, before);
        QVERIFY(freeBefore - freeBytes(destino) >= (qint64(64) << 20));
    } else {
        // The big file's temporary file, and the whole C file's before it.
        QCOMPARE(during.size(), before.size() + (inI ? 2 : 1));
        QStringList extra = during;
        for (const QString &e : before)
            extra.removeOne(e);
        QVERIFY2(isOurTemporary(extra.value(0), nombre("C")), qPrintable(extra.value(0)));
        if (inI)
            QVERIFY2(isOurTemporary(extra.value(1), nombre("I")), qPrintable(extra.value(1)));
    }
    child.kill(); // SIGKILL, stopped as it is
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    if (dest == Dest::Tmpfs) {
        QCOMPARE(entries(destino), before);
        // And the room it took is given back.
        QVERIFY(freeBytes(destino) >= freeBefore - (qint64(1) << 20));
    } else {
        QCOMPARE(entries(destino), during); // until the next copy
    }
    QCOMPARE(readFile(destino + nombre("C")), olderFiles ? QByteArray("older C") : QByteArray("<missing>"));
    QCOMPARE(readFile(destino + nombre("I")), olderFiles ? QByteArray("older I") : QByteArray("<missing>"));

    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::CopiarRet(numeroDeEjemplo, origen, destino, log, nullptr));
    QCOMPARE(log.text(), origen + nombre("C") + origen + nombre("I"));
    QCOMPARE(entries(destino), QStringList({nombre("C"), nombre("I")}));
    QCOMPARE(sha1Of(destino + nombre(big)), sha1Of(origen + nombre(big)));
    QCOMPARE(readAll(destino + nombre(small)), smallBytes);
}

void TestFaultFiles::leftoversRemoved_data()
{
    QTest::addColumn<Dest>("dest");
    QTest::newRow("tmpfs") << Dest::Tmpfs;
    QTest::newRow("no nameless files") << Dest::NoNamelessFiles;
}

void TestFaultFiles::leftoversRemoved()
{
    // What a copy clears before it starts: the temporary files that a copy
    // to the very names it writes left and no copy holds. Nothing else,
    // whatever its name.
    FAULTS_REQUIRE_ROOT("mounts the destination's file system and plants a file of another user");
    QFETCH(Dest, dest);
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(writeAll(origen + nombre("C"), "C return file"));
    QVERIFY(writeAll(origen + nombre("I"), "I return file"));
    const DestinationFs fs = mountDestination(dest, destino, m_tmp->filePath(QStringLiteral("debajo")));
    if (!fs.error.isEmpty())
        TQV_UNAVAILABLE(fs.error);

    enum Kind { Ours, Locked, OtherUser, Link, Folder, Unlike };
    struct Plant {
        QString name;
        Kind kind;
    };
    const QString c = nombre("C");
    const QList<Plant> plants = {
        {QLatin1Char('.') + c + QStringLiteral(".k3j9x0a.part"), Ours},
        {QLatin1Char('.') + nombre("I") + QStringLiteral(".0.part"), Ours},
        {QLatin1Char('.') + c + QStringLiteral(".3w5e11264sgsf.part"), Ours}, // the largest random part
        {QLatin1Char('.') + c + QStringLiteral(".zz.part"), Locked},
        {QLatin1Char('.') + c + QStringLiteral(".abc.part"), OtherUser},
        {QLatin1Char('.') + c + QStringLiteral(".lnk.part"), Link},
        {QLatin1Char('.') + c + QStringLiteral(".dir.part"), Folder},
        {c + QStringLiteral(".abc.part"), Unlike},                               // not hidden
        {QLatin1Char('.') + c + QStringLiteral(".part"), Unlike},                // no random part
        {QLatin1Char('.') + c + QStringLiteral(".ABC.part"), Unlike},            // capitals
        {QLatin1Char('.') + c + QStringLiteral(".abc.partial"), Unlike},         // another ending
        {QLatin1Char('.') + c + QStringLiteral(".0123456789abcd.part"), Unlike}, // longer than any random part
        {QStringLiteral("..abc.part"), Unlike},                                  // no name before it
        // Another dispatch's leftover, and another program's in a shared
        // folder, are none of this copy's business.
        {QLatin1Char('.') + nombreDe("I", otroNumero) + QStringLiteral(".0.part"), Unlike},
        {QStringLiteral(".informe final.docx.1.part"), Unlike},
        {QLatin1Char('.') + nombre("C").toLower() + QStringLiteral(".k3j9x0a.part"), Unlike},
    };
    const QString linkTarget = m_tmp->filePath(QStringLiteral("destino del enlace"));
    QVERIFY(writeAll(linkTarget, "kept"));
    QProcess holder; // holds the lock of the Locked file, stopped
    for (const Plant &p : plants) {
        const QString path = destino + p.name;
        const QByteArray native = QFile::encodeName(path);
        switch (p.kind) {
        case Ours:
        case Locked:
        case Unlike:
            QVERIFY(writeAll(path, "leftover"));
            break;
        case OtherUser:
            QVERIFY(writeAll(path, "leftover"));
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
            break;
        case Link:
            QCOMPARE(::symlink(QFile::encodeName(linkTarget).constData(), native.constData()), 0);
            break;
        case Folder:
            QVERIFY(QDir().mkpath(path));
            break;
        }
        if (p.kind == Locked) {
            holder.start(QStringLiteral("flock"), {QStringLiteral("-x"), path, QStringLiteral("cat")});
            QVERIFY(holder.waitForStarted());
            // Held once our own try is refused.
            QElapsedTimer waited;
            waited.start();
            for (;;) {
                const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
                QVERIFY(fd >= 0);
                const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                ::close(fd);
                if (refused)
                    break;
                QVERIFY(holder.state() == QProcess::Running && waited.elapsed() < 30000);
                QTest::qWait(10);
            }
            QCOMPARE(::kill(pid_t(holder.processId()), SIGSTOP), 0);
        }
    }

    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::CopiarRet(numeroDeEjemplo, origen, destino, log, nullptr));
    QStringList expected = {nombre("C"), nombre("I")};
    for (const Plant &p : plants)
        if (p.kind != Ours)
            expected << p.name;
    expected.sort();
    QCOMPARE(entries(destino), expected);
    QCOMPARE(readAll(linkTarget), QByteArray("kept"));
    QCOMPARE(readAll(destino + nombre("C")), QByteArray("C return file"));

    ::kill(pid_t(holder.processId()), SIGCONT);
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30000));
}

void TestFaultFiles::copyUnderWayKept_data() { leftoversRemoved_data(); }

void TestFaultFiles::copyUnderWayKept()
{
    // A copy of one dispatch stopped in its middle while another dispatch's
    // copy goes through into the same folder: the second takes nothing of
    // the first for a leftover, and the first, let go, ends whole.
    FAULTS_REQUIRE_ROOT("mounts the destination's file system, a tmpfs or a FUSE mirror");
    QFETCH(Dest, dest);
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(writeSparse(origen + nombre("C"), qint64(256) << 20, 'C'));
    QVERIFY(writeAll(origen + nombre("I"), "I return file"));
    QVERIFY(writeAll(origen + nombreDe("C", otroNumero), "the other C"));
    QVERIFY(writeAll(origen + nombreDe("I", otroNumero), "the other I"));
    const DestinationFs fs = mountDestination(dest, destino, m_tmp->filePath(QStringLiteral("debajo")));
    if (!fs.error.isEmpty())
        TQV_UNAVAILABLE(fs.error);

    QProcess child;
    QVERIFY2(startAndStopMidCopy(child, numeroDeEjemplo, origen, destino, qint64(32) << 20),
             "the copy did not get under way");
    const QStringList during = entries(destino);
    QCOMPARE(during.size(), dest == Dest::Tmpfs ? 0 : 1);

    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::CopiarRet(otroNumero, origen, destino, log, nullptr));
    QStringList expected = during + QStringList{nombreDe("C", otroNumero), nombreDe("I", otroNumero)};
    expected.sort();
    QCOMPARE(entries(destino), expected);

    QCOMPARE(::kill(pid_t(child.processId()), SIGCONT), 0);
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), origen + nombre("C") + origen + nombre("I"));
    QCOMPARE(child.exitCode(), 0);
    expected = {nombre("C"), nombre("I"), nombreDe("C", otroNumero), nombreDe("I", otroNumero)};
    expected.sort();
    QCOMPARE(entries(destino), expected);
    QCOMPARE(sha1Of(destino + nombre("C")), sha1Of(origen + nombre("C")));
}

void TestFaultFiles::caseInsensitiveSource_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("storedC"); // the names the source files are stored under
    QTest::addColumn<QString>("storedI");
    QTest::addColumn<QString>("renameCTo"); // what the C file is renamed to after the existence tests
    QTest::addColumn<bool>("destOnFat");
    QTest::addColumn<QString>("outcome"); // copied, missing C and I, missing I, error

    const QString small = numeroDeEjemplo.toLower();
    const QString capitalC = nombre("C"), capitalI = nombre("I");
    QTest::newRow("small-letter number, capital files")
        << small << capitalC << capitalI << QString() << false << "missing C and I";
    QTest::newRow("small-letter number, capital files, IND")
        << small << capitalC << capitalI << QString() << false << "IND missing C and I";
    QTest::newRow("capital number, small-letter files")
        << numeroDeEjemplo << nombreDe("C", small) << nombreDe("I", small) << QString() << false << "missing C and I";
    QTest::newRow("only the I file of another number")
        << numeroDeEjemplo << capitalC << QStringLiteral("I12345ABCd123456Z.RET") << QString() << false << "missing I";
    QTest::newRow("letter and extension in small letters")
        << numeroDeEjemplo << QStringLiteral("c12345ABCD123456Z.ret") << QStringLiteral("i12345ABCD123456Z.Ret")
        << QString() << false << "copied";
    QTest::newRow("exact names, destination on FAT too, older files replaced")
        << numeroDeEjemplo << capitalC << capitalI << QString() << true << "copied";
    QTest::newRow("renamed to another number's letters after the tests")
        << small << nombreDe("C", small) << nombreDe("I", small) << capitalC << false << "error";
}

void TestFaultFiles::caseInsensitiveSource()
{
    // On a file system that ignores case the name of one dispatch's file
    // finds another's: typing the number in small letters deletes nothing
    // (the keys are in capitals) and must then hand back nothing either.
    FAULTS_REQUIRE_ROOT("mounts a FAT image through FUSE");
    QFETCH(QString, typed);
    QFETCH(QString, storedC);
    QFETCH(QString, storedI);
    QFETCH(QString, renameCTo);
    QFETCH(bool, destOnFat);
    QFETCH(QString, outcome);
    const bool ind = outcome.startsWith(QLatin1String("IND"));
    const QString fat = m_tmp->filePath(QStringLiteral("fat"));
    const FatMount mount(m_tmp->filePath(QStringLiteral("fat.img")), fat);
    if (!mount.error().isEmpty())
        TQV_UNAVAILABLE(mount.error());
    const QString origen = fat + QStringLiteral("/origen/");
    const QString origenTexto = ind ? fat + QStringLiteral("/origenIND/") : origen;
    const QString destino = destOnFat ? fat + QStringLiteral("/destino/") : m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(QDir().mkpath(destino));
    QVERIFY(writeAll(origen + storedC, "C de " + storedC.toUtf8()));
    QVERIFY(writeAll(origen + storedI, "I de " + storedI.toUtf8()));
    if (destOnFat) {
        QVERIFY(writeAll(destino + nombreDe("C", typed), "older C"));
        QVERIFY(writeAll(destino + nombreDe("I", typed), "older I"));
    }
    const QStringList destinoAntes = entries(destino);
    const QString askedC = origen + nombreDe("C", typed), askedI = origen + nombreDe("I", typed);
    // The file system itself finds both files under the asked names.
    QVERIFY(QFile::exists(askedC) && QFile::exists(askedI));

    std::optional<SwapAfterTests> rename;
    if (!renameCTo.isEmpty())
        // (QFile refuses a name that the file system already finds.)
        rename.emplace([&] {
            QCOMPARE(::rename(QFile::encodeName(origen + storedC).constData(),
                              QFile::encodeName(origen + renameCTo).constData()),
                     0);
        });
    MessageBoxRecorder boxes;
    Window f;
    f.fill(typed, origenTexto, destino);
    QTest::mouseClick(ind ? f.borrarIND : f.borrar, Qt::LeftButton);
    rename.reset();

    // The keys are in capitals: a small-letter number deletes no row.
    QString expected = logBorrado(typed, typed == numeroDeEjemplo ? 1 : 0);
    const QString procedimiento = ind ? QStringLiteral("CopiarRetIND") : QStringLiteral("CopiarRet");
    if (outcome == QLatin1String("copied")) {
        expected += askedC + askedI;
    } else if (outcome.endsWith(QLatin1String("missing C and I"))) {
        expected += crlf + QStringLiteral("No se encontró el archivo de origen: ") + askedC + crlf +
                    QStringLiteral("No se encontró el archivo de origen: ") + askedI + crlf;
    } else if (outcome == QLatin1String("missing I")) {
        expected += crlf + QStringLiteral("No se encontró el archivo de origen: ") + askedI + crlf;
    } else {
        expected += crlf +
                    QStringLiteral("Error 53 (No se encontró el archivo «%1»: en su carpeta se llama «%2», que es de "
                                   "otro despacho)")
                        .arg(askedC, renameCTo) +
                    crlf + QStringLiteral("in procedure ") + procedimiento + QStringLiteral(" of Módulo Mod_Main - 0");
    }
    expected += QStringLiteral("Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);
    if (outcome == QLatin1String("copied")) {
        QCOMPARE(readAll(destino + nombreDe("C", typed)), "C de " + storedC.toUtf8());
        QCOMPARE(readAll(destino + nombreDe("I", typed)), "I de " + storedI.toUtf8());
        QCOMPARE(entries(destino), QStringList({nombreDe("C", typed), nombreDe("I", typed)}));
    } else {
        QCOMPARE(entries(destino), destinoAntes);
    }
}

namespace
{

// A second process that holds the file open for writing, sharing reads, and
// writes 64 KiB to it every 10 ms when `slowly` (a return file still being
// written); it says "listo" once the file is open.
bool startWriter(QProcess &writer, const QString &path, bool slowly)
{
    const QString script = slowly ? QStringLiteral("exec 3>>\"$0\"; echo listo; "
                                                   "while :; do head -c 65536 /dev/zero >&3; sleep 0.01; done")
                                  : QStringLiteral("exec 3>>\"$0\"; echo listo; exec sleep 600");
    writer.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, path});
    return writer.waitForStarted(30000) && writer.waitForReadyRead(30000) &&
           writer.readLine().trimmed() == QByteArray("listo");
}

} // namespace

void TestFaultFiles::sourceHeldForWriting_data()
{
    QTest::addColumn<bool>("slowly");
    QTest::addColumn<QString>("which");
    QTest::newRow("C written slowly by another program") << true << "C";
    QTest::newRow("I held open for writing, idle") << false << "I";
}

void TestFaultFiles::sourceHeldForWriting()
{
    // Another program still writes the return file: it is not whole, and is
    // not handed back at whatever length it has reached.
    QFETCH(bool, slowly);
    QFETCH(QString, which);
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(QDir().mkpath(destino));
    QVERIFY(writeAll(origen + nombre("C"), QByteArray(3 << 20, 'C')));
    QVERIFY(writeAll(origen + nombre("I"), QByteArray(3 << 20, 'I')));
    const QString held = origen + nombre(qPrintable(which));
    QProcess writer;
    QVERIFY2(startWriter(writer, held, slowly), writer.readAllStandardError().constData());
    const auto stop = qScopeGuard([&] {
        writer.kill();
        writer.waitForFinished(30000);
    });
    platform::MemoryTextBox log;
    QVERIFY(!Mod_Main::CopiarRet(numeroDeEjemplo, origen, destino, log, nullptr));
    QCOMPARE(log.text(),
             crlf +
                 QStringLiteral("Error %1 (No se puede leer el archivo «%2»: otro programa lo tiene abierto para "
                                "escribir)")
                     .arg(EBUSY)
                     .arg(held) +
                 crlf + QStringLiteral("in procedure CopiarRet of Módulo Mod_Main - 0"));
    QCOMPARE(entries(destino), QStringList());
}

void TestFaultFiles::sourceChangedWhileRead_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("appended to") << "append";
    QTest::newRow("rewritten in place, same size") << "rewrite";
    QTest::newRow("opened for writing by another program") << "open";
}

void TestFaultFiles::sourceChangedWhileRead()
{
    // The copy is stopped in the middle of its C file, the file changes, and
    // the copy goes on: it ends refused, with nothing handed back.
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QFETCH(QString, change);
    QVERIFY(QDir().mkpath(origen));
    QVERIFY(QDir().mkpath(destino));
    const QString srcC = origen + nombre("C");
    QVERIFY(writeSparse(srcC, qint64(512) << 20, 'C'));
    QVERIFY(writeAll(origen + nombre("I"), "I return file"));
    QVERIFY(writeAll(destino + nombre("C"), "older C"));
    QVERIFY(writeAll(destino + nombre("I"), "older I"));

    QProcess child;
    QVERIFY2(startAndStopMidCopy(child, numeroDeEjemplo, origen, destino, qint64(64) << 20),
             "the copy did not get under way");
    QProcess writer;
    const auto stop = qScopeGuard([&] {
        writer.kill();
        writer.waitForFinished(30000);
    });
    QString why = QStringLiteral("cambió mientras se leía (su tamaño o su fecha de modificación)");
    if (change == QLatin1String("open")) {
        QVERIFY(startWriter(writer, srcC, false));
        why = QStringLiteral("otro programa lo tiene abierto para escribir");
    } else {
        QFile f(srcC);
        QVERIFY(f.open(change == QLatin1String("append") ? QIODevice::Append : QIODevice::ReadWrite));
        QCOMPARE(f.write("x", 1), qint64(1));
        f.close();
    }
    QCOMPARE(::kill(pid_t(child.processId()), SIGCONT), 0);
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(),
             QStringLiteral("Error %1 (No se puede leer el archivo «%2»: %3)").arg(EBUSY).arg(srcC, why) + crlf +
                 QStringLiteral("in procedure CopiarRet of Módulo Mod_Main - 0"));
    QCOMPARE(entries(destino), QStringList({nombre("C"), nombre("I")}));
    QCOMPARE(readAll(destino + nombre("C")), QByteArray("older C"));
    QCOMPARE(readAll(destino + nombre("I")), QByteArray("older I"));
}

namespace
{

// A FUSE mirror (bindfs) whose daemon runs in the foreground as a child of
// the test, so that it can be stopped (SIGSTOP) and let go (SIGCONT): a
// stopped daemon leaves every call into the mirror waiting in the kernel, as
// a share whose server stopped answering does. Unmounted, and its daemon
// ended, when it goes out of scope. Needs root.
class StoppableMirror
{
public:
    StoppableMirror(const QString &under, const QString &point)
    {
        const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
        if (bindfs.isEmpty()) {
            m_error = QStringLiteral("bindfs is not installed (scripts/install-deps --pruebas installs it)");
            return;
        }
        QDir().mkpath(under);
        QDir().mkpath(point);
        struct stat before;
        ::stat(QFile::encodeName(point).constData(), &before);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start(bindfs, {QStringLiteral("-f"), under, point});
        if (!m_daemon.waitForStarted(30000)) {
            m_error = QStringLiteral("bindfs did not start");
            return;
        }
        m_point = QFile::encodeName(point);
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            struct stat now;
            if (::stat(m_point.constData(), &now) == 0 && now.st_dev != before.st_dev)
                break;
            if (m_daemon.state() != QProcess::Running || clock.elapsed() > 30000) {
                m_error = QStringLiteral("bindfs did not mount ") + point;
                return;
            }
            QTest::qWait(10);
        }
    }
    ~StoppableMirror()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        resume();
        if (!m_point.isEmpty())
            ::umount2(m_point.constData(), MNT_DETACH);
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(30000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(30000);
        }
    }
    StoppableMirror(const StoppableMirror &) = delete;
    StoppableMirror &operator=(const StoppableMirror &) = delete;
    const QString &error() const { return m_error; }

    bool stop()
    {
        const bool stopped = ::kill(pid_t(m_daemon.processId()), SIGSTOP) == 0;
        while (stopped && processState(m_daemon.processId()) != 'T' && processState(m_daemon.processId()) != 't')
            ::usleep(500);
        return stopped;
    }
    void resume() { ::kill(pid_t(m_daemon.processId()), SIGCONT); }

private:
    QProcess m_daemon;
    QByteArray m_point;
    QString m_error;
};

// The number of threads of this process.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Lets a stopped daemon go after `after`, whatever the test is doing: a copy
// that waits in the kernel without a limit, on the window's thread, then
// ends, and the case fails on its timings instead of hanging.
class ResumeLater
{
public:
    ResumeLater(StoppableMirror &mirror, std::chrono::seconds after)
        : m_thread([this, &mirror, after] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, after, [this] { return m_done; }))
                  mirror.resume();
          })
    {
    }
    ~ResumeLater()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    ResumeLater(const ResumeLater &) = delete;
    ResumeLater &operator=(const ResumeLater &) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

void TestFaultFiles::stalledFolder_data()
{
    QTest::addColumn<QString>("stalled"); // "origen" or "destino"
    QTest::addColumn<bool>("midCopy");    // stopped once the copy writes, not before the click
    QTest::addColumn<bool>("ind");
    QTest::addColumn<bool>("closed"); // the window closed by the frame during the wait
    QTest::newRow("source folder stopped before the copy") << "origen" << false << false << false;
    QTest::newRow("source folder stopped before the copy, IND") << "origen" << false << true << false;
    QTest::newRow("source folder stopped, window closed meanwhile") << "origen" << false << false << true;
    QTest::newRow("destination folder stopped before the copy") << "destino" << false << false << false;
    QTest::newRow("destination folder stopped in the middle of the copy") << "destino" << true << false << false;
}

void TestFaultFiles::stalledFolder()
{
    // A share that stops answering after the nineteen statements ran: the
    // copy is given up on within its limit, with the error in the log naming
    // the folder, the journal records the copy as failed, the window keeps
    // painting meanwhile, and the copy left behind, once the share answers
    // again, puts nothing in place and leaves no temporary file.
    FAULTS_REQUIRE_ROOT("mounts a FUSE mirror and stops its daemon");
    QFETCH(QString, stalled);
    QFETCH(bool, midCopy);
    QFETCH(bool, ind);
    QFETCH(bool, closed);
    const bool atSource = stalled == QLatin1String("origen");
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    const QString debajo = m_tmp->filePath(QStringLiteral("debajo/"));
    const QString origenTexto = ind ? m_tmp->filePath(QStringLiteral("origenIND/")) : origen;
    StoppableMirror share(debajo, atSource ? origen : destino);
    if (!share.error().isEmpty())
        TQV_UNAVAILABLE(share.error());
    QVERIFY(QDir().mkpath(atSource ? destino : origen));
    const QString srcFolder = atSource ? debajo : origen; // written to without the mirror
    const QString dstFolder = atSource ? destino : debajo;
    if (midCopy)
        QVERIFY(writeSparse(srcFolder + nombre("C"), qint64(64) << 20, 'C'));
    else
        QVERIFY(writeAll(srcFolder + nombre("C"), "C return file"));
    QVERIFY(writeAll(srcFolder + nombre("I"), "I return file"));
    QVERIFY(writeAll(dstFolder + nombre("C"), "older C"));
    QVERIFY(writeAll(dstFolder + nombre("I"), "older I"));
    const QStringList destinoAntes = entries(dstFolder);
    const QString state = m_tmp->filePath(QStringLiteral("state"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    const auto unsetState = qScopeGuard([] { qunsetenv("XDG_STATE_HOME"); });

    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, origenTexto, destino);
    // While the command runs: a timer that asks for a repaint, the paints
    // that reach the window, and, in the middle of the copy, the stop of the
    // destination's daemon once the copy has written its first MiB.
    int ticks = 0, paints = 0;
    bool stoppedMidCopy = false;
    struct PaintCounter : QObject {
        int *count;
        explicit PaintCounter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter(&paints);
    f.log->viewport()->installEventFilter(&counter);
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        f.log->viewport()->update();
        // Well into the wait: the close waits for the end of the command.
        if (closed && ticks == int(platform::fileWaitLimit().count() / 20 * 3 / 4))
            f.w.close();
    });
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (stoppedMidCopy)
            return;
        for (const QFileInfo &i : QDir(dstFolder).entryInfoList(QDir::Files | QDir::Hidden))
            if (isOurTemporary(i.fileName(), nombre("C")) && i.size() > (1 << 20)) {
                stoppedMidCopy = share.stop();
                return;
            }
    });
    const int threadsBefore = threadCount();
    if (!midCopy)
        QVERIFY(share.stop());
    QElapsedTimer clock;
    qint64 took = 0;
    int ticksBefore = 0, paintsBefore = 0;
    {
        const ResumeLater valve(share, std::chrono::seconds(40));
        timer.start();
        if (midCopy)
            watch.start();
        clock.start();
        QTest::mouseClick(ind ? f.borrarIND : f.borrar, Qt::LeftButton);
        took = clock.elapsed();
        timer.stop();
        watch.stop();
        ticksBefore = ticks;
        paintsBefore = paints;
    }
    if (midCopy)
        QVERIFY2(stoppedMidCopy, "the copy was never caught in its middle");

    // Given up within the limit and a margin, not held by the stalled share.
    const qint64 limit = platform::fileWaitLimit().count();
    QVERIFY2(took >= limit - 200 && took < limit + 5000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    // The window kept its timers and its paints going during the wait.
    QVERIFY2(ticksBefore > int(limit / 20 / 2), qPrintable(QStringLiteral("%1 timer ticks").arg(ticksBefore)));
    QVERIFY2(paintsBefore > int(limit / 20 / 4), qPrintable(QStringLiteral("%1 paints").arg(paintsBefore)));

    const QString procedimiento = ind ? QStringLiteral("CopiarRetIND") : QStringLiteral("CopiarRet");
    const QString carpeta = atSource ? origen : destino;
    const QString expected =
        logBorrado(numeroDeEjemplo, 1) + crlf +
        QStringLiteral("Error %1 (La carpeta «%2» no respondió: la copia de los archivos de retorno no avanzó en 10 s "
                       "y se dejó de esperar)")
            .arg(ETIMEDOUT)
            .arg(carpeta) +
        crlf + QStringLiteral("in procedure ") + procedimiento +
        QStringLiteral(" of Módulo Mod_Main - 0Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);
    QVERIFY(f.borrar->isEnabled());
    QCOMPARE(f.w.isVisible(), !closed);

    // The journal: deleted, the copy failed with that error; not a command
    // that ended before saying how it went.
    const QString journalFolder = state + QStringLiteral("/tarquelvimostan");
    const QStringList files =
        QDir(journalFolder).entryList({QStringLiteral("diario-*.jsonl")}, QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 1);
    QList<journal::Registro> records;
    for (const QByteArray &line : readAll(QDir(journalFolder).filePath(files.first())).split('\n'))
        if (const std::optional<journal::Registro> r = journal::desdeJson(line); r && !r->soloApertura)
            records << *r;
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().resultado, journal::Resultado::CopiaFallida);
    QVERIFY(records.first().errorCopia);
    QCOMPARE(records.first().errorCopia->numero, ETIMEDOUT);
    QVERIFY(records.first().errorCopia->descripcion.contains(carpeta));
    QCOMPARE(records.first().borrado, std::optional<bool>(true));

    // Let go: the copy left behind goes on, meets its given-up state before
    // any rename, and ends, its temporary file removed.
    share.resume();
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore, 60000);
    QCOMPARE(entries(dstFolder), destinoAntes);
    QCOMPARE(readAll(dstFolder + nombre("C")), QByteArray("older C"));
    QCOMPARE(readAll(dstFolder + nombre("I")), QByteArray("older I"));
}

void TestFaultFiles::exitsWithTheCopyStuck_data()
{
    QTest::addColumn<bool>("midCopy"); // the destination stopped in the middle of the copy, not the source before it
    QTest::newRow("source folder stopped before the copy") << false;
    QTest::newRow("destination folder stopped in the middle of the copy") << true;
}

void TestFaultFiles::exitsWithTheCopyStuck()
{
    // A program whose copy is stuck in the kernel on a stopped share ends
    // its work all the same: the thread left behind is never waited for. A
    // call that the share's daemon had already taken when it stopped cannot
    // be ended by anything, a kill included: the kernel then keeps the
    // process, its main thread gone, until the share answers, and what the
    // copy leaves behind is removed by the next copy of those names.
    FAULTS_REQUIRE_ROOT("mounts a FUSE mirror and stops its daemon");
    QFETCH(bool, midCopy);
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    const QString debajo = m_tmp->filePath(QStringLiteral("debajo/"));
    StoppableMirror mirror(debajo, midCopy ? destino : origen);
    if (!mirror.error().isEmpty())
        TQV_UNAVAILABLE(mirror.error());
    const QString srcFolder = midCopy ? origen : debajo;
    const QString dstFolder = midCopy ? debajo : destino;
    QVERIFY(QDir().mkpath(midCopy ? origen : destino));
    if (midCopy)
        QVERIFY(writeSparse(srcFolder + nombre("C"), qint64(64) << 20, 'C'));
    else
        QVERIFY(writeAll(srcFolder + nombre("C"), "C return file"));
    QVERIFY(writeAll(srcFolder + nombre("I"), "I return file"));
    if (!midCopy)
        QVERIFY(mirror.stop());
    const ResumeLater valve(mirror, std::chrono::seconds(40));
    QProcess child;
    child.setProcessEnvironment(sinChequeoDeFugasAlSalir(QProcessEnvironment::systemEnvironment()));
    QElapsedTimer clock;
    clock.start();
    child.start(QStringLiteral(TQV_COPY_CHILD), {numeroDeEjemplo, origen, destino});
    QVERIFY(child.waitForStarted(30000));
    if (midCopy) {
        const auto writing = [&] {
            for (const QFileInfo &i : QDir(dstFolder).entryInfoList(QDir::Files | QDir::Hidden))
                if (isOurTemporary(i.fileName(), nombre("C")) && i.size() > (1 << 20))
                    return true;
            return false;
        };
        while (!writing()) {
            QVERIFY2(child.state() == QProcess::Running && clock.elapsed() < 30000, "the copy did not get under way");
            ::usleep(500);
        }
        QVERIFY(mirror.stop());
        clock.restart();
    }
    // The child's report, whole, and its main thread ended.
    const QString expected =
        QStringLiteral("Error %1 (La carpeta «%2» no respondió: la copia de los archivos de retorno no avanzó en "
                       "10 s y se dejó de esperar)")
            .arg(ETIMEDOUT)
            .arg(midCopy ? destino : origen) +
        crlf + QStringLiteral("in procedure CopiarRet of Módulo Mod_Main - 0");
    QByteArray out;
    const qint64 pid = child.processId();
    const auto mainThreadEnded = [&] { return child.state() == QProcess::NotRunning || processState(pid) == 'Z'; };
    while (!(out.contains("Mod_Main - 0") && mainThreadEnded())) {
        QVERIFY2(clock.elapsed() < platform::fileWaitLimit().count() + 5000,
                 qPrintable(QStringLiteral("after %1 ms: %2").arg(clock.elapsed()).arg(QString::fromUtf8(out))));
        child.waitForReadyRead(50);
        out += child.readAllStandardOutput();
    }
    QCOMPARE(QString::fromUtf8(out).trimmed(), expected);
    if (!midCopy)
        QVERIFY2(child.state() == QProcess::NotRunning || child.waitForFinished(5000),
                 "the process did not end with its copy stuck");

    mirror.resume();
    QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 1);
    // Nothing under a final name; at most the temporary file of the copy
    // that the process's end cut short.
    for (const QString &name : entries(dstFolder))
        QVERIFY2(isOurTemporary(name, nombre("C")), qPrintable(name));
    // Nothing of it stays once the next copy of the dispatch has run.
    platform::MemoryTextBox log;
    QVERIFY(Mod_Main::CopiarRet(numeroDeEjemplo, origen, destino, log, nullptr));
    QCOMPARE(entries(dstFolder), QStringList({nombre("C"), nombre("I")}));
}

QTEST_MAIN(TestFaultFiles)
#include "tst_fault_files.moc"
