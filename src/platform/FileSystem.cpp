#include "platform/FileSystem.h"

#include "platform/Automation.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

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

// Closes a descriptor when its scope ends, and removes the temporary file
// unless the copy got as far as renaming it.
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

QByteArray temporaryNameFor(const QByteArray &destination)
{
    // A hidden name ending in ".part": never taken for a return file.
    static std::mt19937_64 rng{std::random_device{}()};
    const qsizetype slash = destination.lastIndexOf('/');
    const QByteArray folder = destination.left(slash + 1);
    const QByteArray name = destination.mid(slash + 1);
    return folder + '.' + name + '.' + QByteArray::number(quint64(rng()), 36) + ".part";
}

} // namespace

bool fileExists(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void copyFile(const QString &source, const QString &destination)
{
    const QByteArray src = QFile::encodeName(source);
    const QByteArray dst = QFile::encodeName(destination);

    // Opened without blocking, so that a FIFO (or a name swapped for one
    // after the existence test) answers at once instead of waiting for a
    // writer, and checked on the open descriptor, so that what is checked is
    // what is read. A symbolic link is followed; what it leads to must be a
    // regular file too. Nothing is read before the check.
    const int in = ::open(src.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

    TemporaryCopy out;
    for (int attempt = 0; out.fd < 0; ++attempt) {
        const QByteArray tmp = temporaryNameFor(dst);
        // Readable by its owner only until it takes the source's bits below.
        out.fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out.fd >= 0)
            out.path = tmp;
        else if (errno != EEXIST || attempt > 8)
            fail(errno, QStringLiteral("No se puede escribir en"), destination);
    }

    char buffer[1 << 16];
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
    }
    // The handed-over file is as readable as the source, no more: a return
    // file kept from other users stays so in the pickup folder. Set
    // explicitly, since the creation mode is cut by the umask.
    if (::fchmod(out.fd, st.st_mode & 0777) != 0)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
    // The data must be on disk before the name appears, or a crash could
    // leave an empty file under the final name.
    if (::fsync(out.fd) != 0)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
    if (::rename(out.path.constData(), dst.constData()) != 0)
        fail(errno, QStringLiteral("No se puede escribir en"), destination);
    out.keep = true;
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
