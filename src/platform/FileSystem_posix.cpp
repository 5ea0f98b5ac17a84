#include "platform/FileSystem.h"

#include "automation/Automation.h"

#include <QtCore/QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform
{
namespace
{

[[noreturn]] void fail(int err, const QString &what, const QString &path)
{
    throw automation::AutomationError(
        err, QStringLiteral("%1 «%2»: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

// A source that is not a regular file (a folder, a FIFO, a device, a
// socket) is refused before any byte of it is read.
[[noreturn]] void notARegularFile(mode_t mode, const QString &path)
{
    const char *kind = S_ISDIR(mode)    ? "una carpeta"
                       : S_ISFIFO(mode) ? "una tubería con nombre (FIFO)"
                       : S_ISCHR(mode)  ? "un dispositivo de caracteres"
                       : S_ISBLK(mode)  ? "un dispositivo de bloques"
                       : S_ISSOCK(mode) ? "un socket"
                                        : "de un tipo desconocido";
    throw automation::AutomationError(
        S_ISDIR(mode) ? EISDIR : EINVAL,
        QStringLiteral("No se puede leer el archivo «%1»: no es un archivo regular, es %2")
            .arg(path, QString::fromUtf8(kind)));
}

// Closes a descriptor when its scope ends (which also lets go of its lock),
// and removes the temporary file's name unless the copy got as far as
// renaming it. A nameless temporary file has no name to remove: the system
// frees it with its last descriptor, even when the process is killed. The
// name goes after the descriptor, so that no file system keeps a file that
// is still open under a hidden name of its own (FUSE's ".fuse_hidden").
struct TemporaryCopy {
    int fd = -1;
    QByteArray path;
    bool keep = false;
    ~TemporaryCopy()
    {
        if (fd >= 0)
            ::close(fd);
        if (!keep && !path.isEmpty())
            ::unlink(path.constData());
    }
};

// The name a copy takes in the destination's folder until it is whole: a
// hidden name ending in ".part", never taken for a return file.
const char partSuffix[] = ".part";
constexpr int maxRandomDigits = 13; // a 64-bit number in base 36

QByteArray temporaryNameFor(const QByteArray &destination)
{
    static std::mt19937_64 rng{std::random_device{}()};
    const qsizetype slash = destination.lastIndexOf('/');
    const QByteArray folder = destination.left(slash + 1);
    const QByteArray name = destination.mid(slash + 1);
    return folder + '.' + name + '.' + QByteArray::number(quint64(rng()), 36) + partSuffix;
}

// Whether a name is one that temporaryNameFor gives for the file name of:
// ".<of>.<random>.part".
bool isTemporaryName(const QByteArray &name, const QByteArray &of)
{
    if (name.size() < 1 + 1 + 1 + 1 + qsizetype(sizeof partSuffix - 1) || !name.startsWith('.') ||
        !name.endsWith(partSuffix))
        return false;
    const QByteArray middle = name.mid(1, name.size() - 1 - qsizetype(sizeof partSuffix - 1));
    const qsizetype dot = middle.lastIndexOf('.');
    if (dot < 1 || middle.size() - dot - 1 < 1 || middle.size() - dot - 1 > maxRandomDigits)
        return false;
    if (middle.left(dot) != of)
        return false;
    for (qsizetype i = dot + 1; i < middle.size(); ++i) {
        const char c = middle[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A copy holds an exclusive lock on its temporary file for as long as it
// works on it, so that a temporary file nobody holds is known to be left
// over from a copy that died (killed, or the machine went down) before it
// could remove it. Such files are removed from the destination's folder
// before each copy: only those made for the destination's own name (another
// program's ".<name>.<n>.part" in a shared folder is none of ours, nor is
// the leftover of another dispatch's file), only regular files (no
// link is followed) owned by this user, and only once our lock on the file
// is granted and the name still leads to the very file locked. A file
// system that grants no locks keeps its leftovers rather than risk the
// files of a copy still under way.
void removeStaleTemporaries(const QByteArray &folder, const QByteArray &name)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    const uid_t self = ::geteuid();
    while (const dirent *entry = ::readdir(dir)) {
        if (!isTemporaryName(QByteArray(entry->d_name), name))
            continue;
        struct stat named;
        if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != self)
            continue;
        // Writable or readable, as its bits allow: a lock needs an open
        // descriptor of either kind.
        const int openFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = ::openat(dirFd, entry->d_name, O_RDONLY | openFlags);
        if (fd < 0 && errno == EACCES)
            fd = ::openat(dirFd, entry->d_name, O_WRONLY | openFlags);
        if (fd < 0)
            continue;
        struct stat opened, now;
        const bool stale = ::fstat(fd, &opened) == 0 && sameFile(opened, named) &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, opened);
        // Closed before the name goes (see TemporaryCopy). No copy takes the
        // file up again in between: a copy only ever works on a file it has
        // just created under a new random name.
        ::close(fd);
        if (stale)
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Whether a failed O_TMPFILE open means only that this file system, or this
// kernel, makes no nameless files: then the copy takes a named one.
bool namelessUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// A named temporary file in the destination's folder, created by this copy
// and locked by it.
void openNamedTemporary(TemporaryCopy &out, const QByteArray &dst, const QString &destination)
{
    for (int attempt = 0;; ++attempt) {
        const QByteArray tmp = temporaryNameFor(dst);
        // Readable by its owner only until it takes the source's bits.
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST || attempt > 8)
                fail(errno, QStringLiteral("No se puede escribir en"), destination);
            continue;
        }
        // Between the creation and the lock another copy may have taken the
        // new file for a leftover: a lock held by someone else, or a name
        // that no longer leads to this file, means it did, and the copy
        // starts over under a new name. A file system without locks gives
        // none to anyone, and the file is kept as it is.
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const bool lockRefused = !locked && errno == EWOULDBLOCK;
        struct stat opened, named;
        const bool stillOurs = !lockRefused && ::fstat(fd, &opened) == 0 && ::lstat(tmp.constData(), &named) == 0 &&
                               sameFile(opened, named);
        if (stillOurs) {
            out.fd = fd;
            out.path = tmp;
            return;
        }
        ::close(fd);
        if (attempt > 8)
            fail(EEXIST, QStringLiteral("No se puede escribir en"), destination);
    }
}

// Gives the nameless file a temporary name beside the destination, once it
// is whole and on disk. A link never replaces a name, so the file takes a
// new name of its own here and is renamed onto the destination after.
void nameTemporary(TemporaryCopy &out, const QByteArray &dst, const QString &destination)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(out.fd);
    for (int attempt = 0;; ++attempt) {
        const QByteArray tmp = temporaryNameFor(dst);
        int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, tmp.constData(), AT_SYMLINK_FOLLOW);
        // Without /proc the descriptor is linked directly, which older
        // kernels allow only to a privileged process.
        if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            linked = ::linkat(out.fd, "", AT_FDCWD, tmp.constData(), AT_EMPTY_PATH);
        if (linked == 0) {
            out.path = tmp;
            return;
        }
        if (errno != EEXIST || attempt > 8)
            fail(errno, QStringLiteral("No se puede escribir en"), destination);
    }
}

// The name under which the folder open at dirFd lists the entry that the
// name `asked` finds: `asked` itself when the folder lists it so, or else a
// name that differs from it only in its letters' case, as a file system that
// ignores case finds. Empty when the folder lists neither. Only names are
// compared, never what they lead to: a FUSE file system may give one file a
// different inode number under each spelling of its name.
QByteArray listedName(int dirFd, const QByteArray &asked)
{
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (listFd < 0)
        return {};
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return {};
    }
    const QString askedText = QFile::decodeName(asked);
    QByteArray found;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == asked) {
            found = name;
            break;
        }
        if (found.isEmpty() && QFile::decodeName(name).compare(askedText, Qt::CaseInsensitive) == 0)
            found = name;
    }
    ::closedir(dir);
    return found;
}

// The folder part of a path and its last component.
std::pair<QByteArray, QByteArray> splitPath(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return {slash < 0 ? QByteArray(".") : path.left(slash + 1), path.mid(slash + 1)};
}

// Whether another program holds the file open for writing, as far as Linux
// tells: a read lease is granted only while nobody has the file open for
// writing, and is let go at once. The system grants one only to the file's
// owner (or a process with CAP_LEASE) on a local file system; elsewhere
// nothing is known, and only the size and time comparison around the read
// stands. Should a writer open the file in the instant the lease is held,
// the notice comes as SIGURG, which a process ignores unless it asks for it.
bool heldForWriting(int fd)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

bool sameContents(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

[[noreturn]] void notWhole(const QString &path, const char *why)
{
    throw automation::AutomationError(
        EBUSY, QStringLiteral("No se puede leer el archivo «%1»: %2").arg(path, QString::fromUtf8(why)));
}

// Opens a file to lock it, readable or writable as its bits allow, without
// following a link and without waiting.
int openToLock(int dirFd, const char *name)
{
    const int openFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dirFd, name, O_RDONLY | openFlags);
    if (fd < 0 && errno == EACCES)
        fd = ::openat(dirFd, name, O_WRONLY | openFlags);
    return fd;
}

} // namespace

struct PendingCopy::State {
    QString source, destination, stored;
    QByteArray dst;
    TemporaryCopy out;
    bool nameless = false;

    // Gives a nameless copy its temporary name beside the destination.
    void name()
    {
        if (nameless && out.path.isEmpty())
            nameTemporary(out, dst, destination);
    }
    // Renamed while still open, so that the lock keeps the whole file from
    // being taken for a leftover until it stands under its final name.
    void place()
    {
        if (::rename(out.path.constData(), dst.constData()) != 0)
            fail(errno, QStringLiteral("No se puede escribir en"), destination);
        out.keep = true;
    }
};

bool fileExists(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString storedName(const QString &path)
{
    if (path.isEmpty())
        return {};
    const auto [folder, name] = splitPath(QFile::encodeName(path));
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dirFd < 0)
        return {};
    const QByteArray found = listedName(dirFd, name);
    ::close(dirFd);
    return QFile::decodeName(found);
}

PendingCopy::PendingCopy(const QString &source, const QString &destination) : d(std::make_unique<State>())
{
    d->source = source;
    d->destination = destination;
    const QByteArray src = QFile::encodeName(source);
    d->dst = QFile::encodeName(destination);

    // The source is opened under the name its folder lists it by, which on a
    // file system that ignores case may differ from the name asked for in its
    // letters' case, so that the name of the bytes read is known. After the
    // open the folder must still list that very name for the very file
    // opened: what is checked is what is copied.
    const auto [srcFolder, srcName] = splitPath(src);
    const int dirFd = ::open(srcFolder.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dirFd < 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);
    const TemporaryCopy folderHandle{dirFd, {}, true};
    // Only what the file system itself finds under the name asked for: on
    // one that heeds case, a name that differs in its letters is another.
    struct stat asked;
    if (::fstatat(dirFd, srcName.constData(), &asked, 0) != 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);
    QByteArray listed = listedName(dirFd, srcName);
    if (listed.isEmpty())
        listed = srcName;

    // Opened without blocking, so that a FIFO (or a name swapped for one
    // after the existence test) answers at once instead of waiting for a
    // writer, and checked on the open descriptor, so that what is checked is
    // what is read. A symbolic link is followed; what it leads to must be a
    // regular file too. Nothing is read before the check.
    const int in = ::openat(dirFd, listed.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);
    TemporaryCopy input{in, {}, true};

    struct stat st;
    if (::fstat(in, &st) != 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);
    if (!S_ISREG(st.st_mode))
        notARegularFile(st.st_mode, source);
    // Reads of a regular file never wait anyway; the flag goes so that
    // nothing later depends on it.
    const int flags = ::fcntl(in, F_GETFL);
    if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);

    struct stat named;
    if (listedName(dirFd, listed) != listed || ::fstatat(dirFd, listed.constData(), &named, 0) != 0 ||
        !sameFile(named, st))
        notWhole(source, "su nombre cambió mientras se abría");
    d->stored = QFile::decodeName(listed);
    if (heldForWriting(in))
        notWhole(source, "otro programa lo tiene abierto para escribir");

    // The copy is made as a file without a name in the destination's folder
    // where the file system allows it: a copy cut short, even by a kill or a
    // power cut, then leaves nothing behind. Elsewhere it is a named
    // temporary file, locked while the copy works on it, and the leftovers
    // of copies that died are cleared first.
    const auto [folder, dstName] = splitPath(d->dst);
    removeStaleTemporaries(folder, dstName);
    TemporaryCopy &out = d->out;
    out.fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    d->nameless = out.fd >= 0;
    if (d->nameless) {
        // Held until the rename, for the moment when the file has a name.
        ::flock(out.fd, LOCK_EX | LOCK_NB);
    } else {
        if (!namelessUnsupported(errno))
            fail(errno, QStringLiteral("No se puede escribir en"), destination);
        openNamedTemporary(out, d->dst, destination);
    }

    char buffer[1 << 16];
    qint64 copied = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, QStringLiteral("No se puede leer el archivo"), source);
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno, QStringLiteral("No se puede escribir en"), destination);
            }
            done += w;
        }
        copied += n;
    }
    // A file that grew, shrank or was written while it was read is not the
    // whole of anything: another program is still at work on it.
    struct stat after;
    if (::fstat(in, &after) != 0)
        fail(errno, QStringLiteral("No se puede leer el archivo"), source);
    if (!sameContents(st, after) || copied != qint64(st.st_size))
        notWhole(source, "cambió mientras se leía (su tamaño o su fecha de modificación)");
    if (heldForWriting(in))
        notWhole(source, "otro programa lo tiene abierto para escribir");

    // The handed-over file is as readable as the source, no more: a return
    // file kept from other users stays so in the pickup folder. Set
    // explicitly, since the creation mode is cut by the umask. A file system
    // that keeps no permission bits at all (FAT through FUSE) has none to set.
    if (::fchmod(out.fd, st.st_mode & 0777) != 0 && errno != ENOSYS && errno != EOPNOTSUPP)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
    // The data must be on disk before the name appears, or a crash could
    // leave an empty file under the final name.
    if (::fsync(out.fd) != 0)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
}

PendingCopy::~PendingCopy() = default;

const QString &PendingCopy::sourceStoredName() const { return d->stored; }
const QString &PendingCopy::destination() const { return d->destination; }

void PendingCopy::commit()
{
    d->name();
    d->place();
}

void commitPair(PendingCopy &first, PendingCopy &second)
{
    PendingCopy::State &a = *first.d;
    PendingCopy::State &b = *second.d;
    a.name();
    b.name();

    // The first destination's older file is set aside under a hidden name of
    // our form, locked so that no other copy takes it for a leftover, until
    // the second file is in place too. A folder in the way stays where it
    // is: the rename onto it fails below, with nothing changed.
    TemporaryCopy older;
    older.keep = true;
    struct stat old;
    if (::lstat(a.dst.constData(), &old) == 0 && !S_ISDIR(old.st_mode)) {
        const QByteArray aside = temporaryNameFor(a.dst);
        older.fd = openToLock(AT_FDCWD, a.dst.constData());
        if (older.fd >= 0)
            ::flock(older.fd, LOCK_EX | LOCK_NB);
        if (::rename(a.dst.constData(), aside.constData()) != 0)
            fail(errno, QStringLiteral("No se puede escribir en"), a.destination);
        older.path = aside;
    }
    bool firstPlaced = false;
    try {
        a.place();
        firstPlaced = true;
        b.place();
    } catch (...) {
        // The older file goes back onto its name, replacing the new one; with
        // no older file the new one goes.
        if (!older.path.isEmpty())
            ::rename(older.path.constData(), a.dst.constData());
        else if (firstPlaced)
            ::unlink(a.dst.constData());
        throw;
    }
    if (!older.path.isEmpty())
        ::unlink(older.path.constData());
}

void copyFile(const QString &source, const QString &destination)
{
    PendingCopy copy(source, destination);
    copy.commit();
}

SmallFile readSmallFile(const QString &path, qint64 maxBytes)
{
    SmallFile file;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        file.kind = errno == ENOENT ? SmallFile::Kind::Missing : SmallFile::Kind::Other;
        return file;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        file.kind = SmallFile::Kind::Other;
        return file;
    }
    file.kind = SmallFile::Kind::Regular;
    file.data.resize(qsizetype(qMax<qint64>(0, maxBytes)));
    qsizetype got = 0;
    while (got < file.data.size()) {
        const ssize_t n = ::read(fd, file.data.data() + got, size_t(file.data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    file.data.truncate(got);
    ::close(fd);
    return file;
}

} // namespace platform
