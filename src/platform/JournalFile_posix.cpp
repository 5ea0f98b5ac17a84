#include "platform/JournalFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform
{
namespace
{

using Clock = std::chrono::steady_clock;

QString systemCause(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString octal(mode_t mode) { return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0')); }

// A descriptor closed when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

void removeFolders(const QStringList &made)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it)
        ::rmdir(QFile::encodeName(*it).constData());
}

// Creates the folder and its missing parents, each 0700; the folders it made
// are listed in made, parents first.
QString makeFolders(const QString &folder, QStringList &made)
{
    QStringList missing;
    QString p = folder;
    struct stat st {
    };
    while (::stat(QFile::encodeName(p).constData(), &st) != 0) {
        if (errno != ENOENT)
            return QStringLiteral("no se puede consultar la carpeta «%1»: %2").arg(p, systemCause(errno));
        missing.prepend(p);
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            break;
        p = parent;
    }
    if ((missing.isEmpty() || p != missing.first()) && !S_ISDIR(st.st_mode))
        return QStringLiteral("«%1» no es una carpeta").arg(p);
    for (const QString &f : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(f).constData(), 0700) == 0)
            made << f;
        else if (errno != EEXIST)
            return QStringLiteral("no se pudo crear la carpeta «%1»: %2").arg(f, systemCause(errno));
    }
    return {};
}

// Opens the journal's folder itself, never a link to it, and checks it on the
// descriptor: a folder of the user's own. Group and other bits are taken
// away when narrow is set (the writer), left as they are otherwise (the
// reader); the owner's own bits stay as they are.
QString openFolder(const QString &folder, Descriptor &fd, bool narrow = true)
{
    fd.reset(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        struct stat link {
        };
        // O_DIRECTORY answers a link to a folder as not a folder.
        if (errno == ENOTDIR && ::lstat(QFile::encodeName(folder).constData(), &link) == 0 && S_ISLNK(link.st_mode))
            return QStringLiteral("«%1» es un enlace simbólico, no una carpeta").arg(folder);
        if (errno == ENOTDIR)
            return QStringLiteral("«%1» no es una carpeta").arg(folder);
        if (errno == ELOOP)
            return QStringLiteral("«%1» es un enlace simbólico, no una carpeta").arg(folder);
        return QStringLiteral("no se puede abrir la carpeta «%1»: %2").arg(folder, systemCause(errno));
    }
    struct stat st {
    };
    if (::fstat(fd.get(), &st) != 0)
        return QStringLiteral("no se puede consultar la carpeta «%1»: %2").arg(folder, systemCause(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("«%1» no es una carpeta").arg(folder);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("la carpeta «%1» no es del usuario").arg(folder);
    if (narrow && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        return QStringLiteral("no se pudo cerrar la carpeta «%1» a los demás usuarios: %2")
            .arg(folder, systemCause(errno));
    return {};
}

// Whether the open file is one that only the user can read: a regular file of
// the user's own, with one name and no group or other bits. Answers why not.
QString privateFile(int fd, struct stat &st)
{
    if (::fstat(fd, &st) != 0)
        return systemCause(errno);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("no es un archivo común");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("el archivo no es del usuario");
    if (st.st_nlink != 1)
        return QStringLiteral("el archivo tiene más de un nombre (%1 enlaces)").arg(qulonglong(st.st_nlink));
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("otros usuarios tienen acceso al archivo (permisos %1)").arg(octal(st.st_mode));
    return {};
}

// Takes the file's exclusive lock, trying until the deadline.
QString lock(int fd, Clock::time_point deadline, std::chrono::milliseconds wait,
             const std::function<void()> &whileWaiting)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return systemCause(errno);
        if (Clock::now() >= deadline)
            return QStringLiteral("el archivo sigue bloqueado por otro proceso tras esperar %1 s")
                .arg(double(wait.count()) / 1000.0, 0, 'g', 3);
        if (whileWaiting)
            whileWaiting();
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20),
                                                              std::max<Clock::duration>(deadline - Clock::now(), {})));
    }
}

// Opens the journal file in the folder for append and locks it. A writer
// that created the file and then failed removes it again; a writer that
// opened it meanwhile sees, once it holds the lock, that the name leads
// elsewhere and opens again.
QString openLocked(int folder, const QByteArray &name, Clock::time_point deadline, std::chrono::milliseconds wait,
                   const std::function<void()> &whileWaiting, Descriptor &fd, bool &created, struct stat &st)
{
    // O_NONBLOCK: a FIFO in the journal's place must not hold the open.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 16; ++attempt) {
        created = false;
        fd.reset(::openat(folder, name.constData(), flags));
        if (fd.get() < 0 && errno == ENOENT) {
            fd.reset(::openat(folder, name.constData(), flags | O_CREAT | O_EXCL, 0600));
            if (fd.get() < 0 && errno == EEXIST)
                continue;
            created = fd.get() >= 0;
        }
        if (fd.get() < 0) {
            if (errno == ELOOP)
                return QStringLiteral("es un enlace simbólico, no un archivo común");
            if (errno == ENXIO)
                return QStringLiteral("no es un archivo común");
            return systemCause(errno);
        }
        // Someone else's file is not even locked. A file this call created
        // is removed again only under its lock: without it, another writer
        // may be writing to it.
        QString why = privateFile(fd.get(), st);
        if (why.isEmpty())
            why = lock(fd.get(), deadline, wait, whileWaiting);
        if (!why.isEmpty()) {
            created = false;
            return why;
        }
        struct stat named {
        };
        if (::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            // Checked again under the lock: what is written to is what was checked.
            why = privateFile(fd.get(), st);
            if (!why.isEmpty() && created)
                ::unlinkat(folder, name.constData(), 0);
            return why;
        }
    }
    fd.reset();
    return QStringLiteral("el archivo cambia mientras se lo abre");
}

} // namespace

QString appendPrivateLine(const QString &file, const QByteArray &line, std::chrono::milliseconds lockWait,
                          const std::function<void()> &whileWaiting, std::function<QString()> *flush)
{
    const Clock::time_point deadline = Clock::now() + lockWait;
    const QFileInfo info(file);
    const QString folder = QDir::cleanPath(info.absolutePath());
    QStringList made;
    QString why = makeFolders(folder, made);
    Descriptor dir;
    if (why.isEmpty())
        why = openFolder(folder, dir);
    if (!why.isEmpty()) {
        removeFolders(made);
        return why;
    }
    const QByteArray name = QFile::encodeName(info.fileName());
    Descriptor fd;
    bool created = false;
    struct stat st {
    };
    why = openLocked(dir.get(), name, deadline, lockWait, whileWaiting, fd, created, st);
    if (why.isEmpty()) {
        const QByteArray data = line + '\n';
        ssize_t n;
        while ((n = ::write(fd.get(), data.constData(), size_t(data.size()))) < 0 && errno == EINTR) {
        }
        if (n < 0)
            why = systemCause(errno);
        else if (n != data.size())
            why = QStringLiteral("se escribieron %1 de %2 bytes").arg(n).arg(data.size());
        else if (const int later = flush ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1; later >= 0) {
            // The flush of any descriptor of the file takes the file's data
            // to the disk; this one outlives the lock, which it would share
            // if the lock were not let go of here.
            ::flock(fd.get(), LOCK_UN);
            *flush = [copy = std::make_shared<Descriptor>(later)] {
                if (::fsync(copy->get()) != 0)
                    return QStringLiteral("no se pudo asentar en el disco: ") + systemCause(errno);
                copy->reset();
                return QString();
            };
        } else if (::fsync(fd.get()) != 0)
            why = QStringLiteral("no se pudo asentar en el disco: ") + systemCause(errno);
        // A line that is not wholly on disk is taken out again: the file
        // holds whole lines only. The lock keeps other writers out.
        if (!why.isEmpty() && n > 0 && ::ftruncate(fd.get(), st.st_size) != 0)
            why += QStringLiteral("; la línea a medias no se pudo quitar del archivo: ") + systemCause(errno);
        if (!why.isEmpty() && created)
            ::unlinkat(dir.get(), name.constData(), 0);
    }
    fd.reset();
    if (!why.isEmpty())
        removeFolders(made);
    return why;
}

QString checkPrivateFolder(const QString &folder)
{
    Descriptor dir;
    return openFolder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()), dir, false);
}

QString openPrivateFileForReading(const QString &file, QFile &out, bool *notPrivate)
{
    if (notPrivate)
        *notPrivate = false;
    const QFileInfo info(file);
    Descriptor dir;
    QString why = openFolder(QDir::cleanPath(info.absolutePath()), dir, false);
    if (!why.isEmpty()) {
        if (notPrivate)
            *notPrivate = true;
        return why;
    }
    // O_NONBLOCK: a FIFO in the file's place must not hold the open.
    Descriptor fd(::openat(dir.get(), QFile::encodeName(info.fileName()).constData(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        if (notPrivate)
            *notPrivate = err == ELOOP || err == ENXIO;
        if (err == ELOOP)
            return QStringLiteral("es un enlace simbólico, no un archivo común");
        if (err == ENXIO)
            return QStringLiteral("no es un archivo común");
        return systemCause(err);
    }
    struct stat st {
    };
    why = privateFile(fd.get(), st);
    if (!why.isEmpty()) {
        if (notPrivate)
            *notPrivate = true;
        return why;
    }
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (!out.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return out.errorString();
    fd.release();
    return {};
}

// --- PrivateFileWriter -------------------------------------------------------

struct PrivateFileWriter::State {
    Descriptor fd;
};

PrivateFileWriter::PrivateFileWriter() = default;
PrivateFileWriter::~PrivateFileWriter() = default;

bool PrivateFileWriter::isOpen() const { return m_state != nullptr; }

void PrivateFileWriter::close() { m_state.reset(); }

QString PrivateFileWriter::open(const QString &file, std::chrono::milliseconds lockWait,
                                const std::function<void()> &whileWaiting)
{
    close();
    const Clock::time_point deadline = Clock::now() + lockWait;
    const QFileInfo info(file);
    const QString folder = QDir::cleanPath(info.absolutePath());
    QStringList made;
    QString why = makeFolders(folder, made);
    Descriptor dir;
    if (why.isEmpty())
        why = openFolder(folder, dir);
    if (!why.isEmpty()) {
        removeFolders(made);
        return why;
    }
    const QByteArray name = QFile::encodeName(info.fileName());
    auto state = std::make_unique<State>();
    bool created = false;
    struct stat st {
    };
    why = openLocked(dir.get(), name, deadline, lockWait, whileWaiting, state->fd, created, st);
    // Written once, by its one run: data already there is another's.
    if (why.isEmpty() && st.st_size != 0)
        why = QStringLiteral("el archivo ya tiene datos de otra escritura");
    if (!why.isEmpty()) {
        if (created)
            ::unlinkat(dir.get(), name.constData(), 0);
        state.reset();
        removeFolders(made);
        return why;
    }
    m_state = std::move(state);
    return {};
}

QString PrivateFileWriter::append(const QByteArray &data)
{
    if (!m_state)
        return QStringLiteral("el archivo no está abierto");
    const int fd = m_state->fd.get();
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return systemCause(errno);
    ssize_t n;
    while ((n = ::write(fd, data.constData(), size_t(data.size()))) < 0 && errno == EINTR) {
    }
    QString why;
    if (n < 0)
        why = systemCause(errno);
    else if (n != data.size())
        why = QStringLiteral("se escribieron %1 de %2 bytes").arg(n).arg(data.size());
    if (!why.isEmpty() && n > 0 && ::ftruncate(fd, st.st_size) != 0)
        why += QStringLiteral("; lo escrito a medias no se pudo quitar del archivo: ") + systemCause(errno);
    return why;
}

QString PrivateFileWriter::flush()
{
    if (!m_state)
        return QStringLiteral("el archivo no está abierto");
    if (::fsync(m_state->fd.get()) != 0)
        return QStringLiteral("no se pudo asentar en el disco: ") + systemCause(errno);
    return {};
}

// --- Removing old files ------------------------------------------------------

QList<RemovedPrivateFile> removeOldPrivateFiles(const QString &folder,
                                                const std::function<bool(const QString &name)> &ownName,
                                                const QDateTime &before, QStringList *refused,
                                                const std::function<bool(const RemovedPrivateFile &file)> &approve)
{
    QList<RemovedPrivateFile> out;
    Descriptor dir;
    if (const QString why = openFolder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()), dir, false);
        !why.isEmpty()) {
        if (refused)
            *refused << why;
        return out;
    }
    // The listing runs on a descriptor of its own, of the folder checked.
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        if (refused)
            *refused << QStringLiteral("no se puede leer la carpeta «%1»: %2").arg(folder, systemCause(errno));
        return out;
    }
    const qint64 limit = before.toMSecsSinceEpoch();
    while (const dirent *e = ::readdir(entries)) {
        const QByteArray raw(e->d_name);
        const QString name = QFile::decodeName(raw);
        if (raw == "." || raw == ".." || !ownName(name))
            continue;
        Descriptor fd(::openat(dir.get(), raw.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) {
            const int err = errno;
            if (refused && err != ENOENT)
                *refused << name + QStringLiteral(": ") +
                                (err == ELOOP   ? QStringLiteral("es un enlace simbólico, no un archivo común")
                                 : err == ENXIO ? QStringLiteral("no es un archivo común")
                                                : systemCause(err));
            continue;
        }
        struct stat st {
        };
        if (const QString why = privateFile(fd.get(), st); !why.isEmpty()) {
            if (refused)
                *refused << name + QStringLiteral(": ") + why;
            continue;
        }
        const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (modified >= limit)
            continue;
        // A writer still holding it is left to end; a later start sees it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Only the file checked goes: the name must still lead to it.
        struct stat named {
        };
        if (::fstatat(dir.get(), raw.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            continue;
        const RemovedPrivateFile file{name, QDateTime::fromMSecsSinceEpoch(modified)};
        if (approve && !approve(file))
            continue;
        if (::unlinkat(dir.get(), raw.constData(), 0) == 0)
            out << file;
        else if (refused)
            *refused << name + QStringLiteral(": ") + systemCause(errno);
    }
    ::closedir(entries);
    std::sort(out.begin(), out.end(),
              [](const RemovedPrivateFile &a, const RemovedPrivateFile &b) { return a.modified < b.modified; });
    return out;
}

} // namespace platform
