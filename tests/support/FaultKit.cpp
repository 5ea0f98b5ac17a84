/*
 * Builds a case's scene, provokes faults in the system around it, and reads the process's own
 * resource use from /proc. The three guard classes change system state in their constructors and
 * take it back in their destructors, each keeping a member that says whether there is something to
 * undo. Constructors report failure through ok(), so a caller checks that before relying on the
 * fault. Dropped capabilities concern one thread, whereas a mount is seen by the whole process.
 */
#include "support/FaultKit.h"

#include "removal/Mod_Main.h"
#include "support/ScratchFolder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tqvtest
{

bool isRoot() { return ::geteuid() == 0; }

QString prepareScene(const QString &prefix, std::unique_ptr<QTemporaryDir> &tmp, std::unique_ptr<ClearanceDb> &db)
{
    tmp = scratchFolder(prefix);
    if (!tmp->isValid())
        return tmp->errorString();
    // Process-wide, and it reaches only QSettings objects created afterwards, so callers prepare
    // the scene before creating theirs.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp->filePath(QStringLiteral("home")));
    db = std::make_unique<ClearanceDb>(Engine::SQLite);
    if (!db->ok())
        return db->error();
    QString error;
    if (!db->seed(numeroDeEjemplo, 1, &error))
        return error;
    return {};
}

// --- Tmpfs ---------------------------------------------------------------

Tmpfs::Tmpfs(const QString &mountPoint, qint64 sizeBytes) : m_point(QFile::encodeName(mountPoint))
{
    QDir().mkpath(mountPoint);
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (::mount("tqv-faults", m_point.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        m_error = QStringLiteral("mount tmpfs on %1: %2").arg(mountPoint, QString::fromLocal8Bit(std::strerror(errno)));
    else
        m_mounted = true;
}

Tmpfs::~Tmpfs()
{
    // MNT_DETACH takes the mount out of the tree even while files on it are still open.
    if (m_mounted)
        ::umount2(m_point.constData(), MNT_DETACH);
}

bool Tmpfs::makeReadOnly()
{
    // A remount replaces the mount's flags, so NOSUID and NODEV are repeated to keep them. It
    // fails while a file there is open for writing.
    if (::mount(nullptr, m_point.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        m_error = QStringLiteral("remount read-only: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

bool Tmpfs::fill(const QString &fileName)
{
    QFile f(QFile::decodeName(m_point) + QLatin1Char('/') + fileName);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'x');
    // QFile buffers writes, so only the flush after each block reveals that the file system is
    // full.
    while (f.write(block) == block.size() && f.flush()) {
    }
    // The last partial page too: write byte by byte until the system refuses.
    while (f.write("x", 1) == 1 && f.flush()) {
    }
    return true;
}

// --- NoFileOverride ------------------------------------------------------

namespace
{
// Capabilities 1 and 2 give the mask 6; both lie below 32, hence in data[0].
constexpr quint32 overrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    // Version 3 passes 64 bits in two structures, and pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}
} // namespace

NoFileOverride::NoFileOverride()
{
    if (!isRoot())
        return;
    __user_cap_data_struct data[2] = {};
    m_ok = capabilities(data, false);
    if (!m_ok)
        return;
    // Only the effective set is cleared; the permitted set keeps the bits, which lets the
    // destructor raise them again.
    data[0].effective &= ~overrideBits;
    m_ok = capabilities(data, true);
    m_dropped = m_ok;
}

NoFileOverride::~NoFileOverride()
{
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] = {};
    if (capabilities(data, false)) {
        // The kernel refuses effective bits that are not permitted, so the mask is cut to the
        // permitted ones.
        data[0].effective |= overrideBits & data[0].permitted;
        capabilities(data, true);
    }
}

// --- the process itself --------------------------------------------------

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    // The second field counts resident pages: 1200 pages of 4096 bytes give 4915200.
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

int openDescriptors()
{
    // The listing itself holds one descriptor while it runs; it is counted
    // every time alike.
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

StalledMirror::StalledMirror(const QString &under, const QString &point) : m_process(std::make_unique<QProcess>())
{
    const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
    if (bindfs.isEmpty() || !isRoot()) {
        m_error = QStringLiteral("needs root and bindfs (scripts/install-deps --pruebas installs it)");
        return;
    }
    QDir().mkpath(under);
    QDir().mkpath(point);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(bindfs, {QStringLiteral("-f"), under, point});
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("bindfs: ") + m_process->errorString();
        return;
    }
    // Set before the wait because mounted() searches for it, and kept on a timeout so that the
    // destructor still detaches a late mount.
    m_point = point;
    // At most 500 waits of 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && !mounted(); ++i)
        QThread::msleep(20);
    if (!mounted())
        m_error = QStringLiteral("bindfs did not mount: ") + QString::fromLocal8Bit(m_process->readAll());
}

StalledMirror::~StalledMirror()
{
    // The daemon must run again to answer requests still waiting on the mirror.
    resume();
    if (!m_point.isEmpty())
        ::umount2(QFile::encodeName(m_point).constData(), MNT_DETACH);
    m_process->kill();
    m_process->waitForFinished(5000);
}

void StalledMirror::stop()
{
    // The id is 0 when nothing runs, and kill() with 0 would signal the test's whole process
    // group.
    if (m_process->processId() > 0)
        ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void StalledMirror::resume()
{
    if (m_process->processId() > 0)
        ::kill(pid_t(m_process->processId()), SIGCONT);
}

bool StalledMirror::mounted() const
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    // The surrounding spaces match a whole field, so /tmp/a is not found in /tmp/ab.
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(" " + QFile::encodeName(m_point) + " ");
}

} // namespace tqvtest
