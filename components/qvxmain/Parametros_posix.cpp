// The parameter file's reader on Linux and other POSIX systems.
#include "Errores.h"
#include "Parametros.h"
#include "ParametrosSistema.h"

#include <QtCore/QFile>
#include <QtCore/QLibraryInfo>
#include <QtCore/QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using automation::AutomationError;

namespace qvx
{
namespace
{

// What a file of this mode is, in the words of the messages; empty for a
// regular file.
QString queEs(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("es una carpeta, no un archivo");
    if (S_ISFIFO(mode))
        return QStringLiteral("es una tubería con nombre (FIFO), no un archivo común");
    if (S_ISSOCK(mode))
        return QStringLiteral("es un socket, no un archivo común");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("es un dispositivo, no un archivo común");
    return QStringLiteral("no es un archivo común");
}

AutomationError noEsUnArchivo(const QString &path, const QString &what)
{
    return AutomationError(ErrParameterFile,
                           QStringLiteral("El archivo de parámetros «%1» del componente QvxMain %2").arg(path, what));
}

AutomationError noSePuedeLeer(const QString &path, int error)
{
    return AutomationError(ErrParameterFile, QStringLiteral("No se puede leer el archivo de parámetros «%1»: %2")
                                                 .arg(path, QString::fromLocal8Bit(::strerror(error))));
}

// The system-wide file, one for every user of the machine.
QString archivoDelSistema()
{
    return QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/Corvalith/QvxMain.ini");
}

// Why what fd holds could have been written by another user than root
// (its owner, or a group or other write bit, which an access list's entry
// for another user sets too), or empty; what names it.
QString quienLoPuedeCambiar(const struct stat &st, const QString &what)
{
    if (st.st_uid != 0)
        return QStringLiteral("%1 es del usuario %2, no de root").arg(what, QString::number(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 lo puede modificar %2 (permisos %3)")
            .arg(what, st.st_mode & S_IWOTH ? QStringLiteral("cualquier usuario") : QStringLiteral("su grupo"),
                 QString::number(st.st_mode & 07777, 8));
    return {};
}

AutomationError noSeUsa(const QString &path, const QString &why)
{
    return AutomationError(ErrParameterFile,
                           QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no se usa: %2. El "
                                          "archivo para todos los usuarios del equipo se usa solo si él y su carpeta "
                                          "son de root y ningún otro usuario puede modificarlos")
                               .arg(path, why));
}

} // namespace

QStringList archivosCandidatos()
{
    // QSettings' own lookup of a scope's file parses that file: so the
    // paths are formed here.
    const QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (!path.isEmpty())
        return {path};
    const QString own = QStringLiteral("/Corvalith/QvxMain.ini");
    return {QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + own, archivoDelSistema()};
}

QByteArray leerBytes(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // A look at the path first spares opening a device, which can have
    // effects of its own (a tape rewinds); what decides is the look at the
    // descriptor below, since the path may name something else by then.
    struct stat st {
    };
    if (::stat(name.constData(), &st) == 0 && !queEs(st.st_mode).isEmpty())
        throw noEsUnArchivo(path, queEs(st.st_mode));

    // The system-wide file is taken only when it and its folder are root's
    // and no one else may write to them; the file is opened in the folder
    // that was judged. The per-user file and QVXMAIN_INI are the user's own
    // choice.
    struct Carpeta {
        int fd = -1;
        ~Carpeta()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } carpeta;
    const bool delSistema = qEnvironmentVariableIsEmpty("QVXMAIN_INI") && path == archivoDelSistema();
    if (delSistema) {
        const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
        do
            carpeta.fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (carpeta.fd < 0 && errno == EINTR);
        if (carpeta.fd < 0 && errno == ENOENT)
            throw noExiste(path);
        if (carpeta.fd < 0)
            throw noSePuedeLeer(path, errno);
        struct stat dir {
        };
        if (::fstat(carpeta.fd, &dir) != 0)
            throw noSePuedeLeer(path, errno);
        const QString why = quienLoPuedeCambiar(dir, QStringLiteral("la carpeta «%1»").arg(folder));
        if (!why.isEmpty())
            throw noSeUsa(path, why);
    }

    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    do
        fd = delSistema ? ::openat(carpeta.fd, "QvxMain.ini", flags) : ::open(name.constData(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            throw noExiste(path);
        throw noSePuedeLeer(path, errno);
    }
    struct Cierre {
        int fd;
        ~Cierre() { ::close(fd); }
    } cierre{fd};

    if (::fstat(fd, &st) != 0)
        throw noSePuedeLeer(path, errno);
    const QString what = queEs(st.st_mode);
    if (!what.isEmpty())
        throw noEsUnArchivo(path, what);
    if (delSistema) {
        const QString why = quienLoPuedeCambiar(st, QStringLiteral("el archivo"));
        if (!why.isEmpty())
            throw noSeUsa(path, why);
    }
    if (st.st_size > tamanoMaximo)
        throw AutomationError(ErrParameterFile,
                              QStringLiteral("El archivo de parámetros «%1» del componente QvxMain ocupa %2 bytes, "
                                             "más de los %3 que lee: no es un archivo de parámetros")
                                  .arg(path, QString::number(qint64(st.st_size)), QString::number(tamanoMaximo)));
    // A regular file: reads wait as they always do (the load's limit bounds
    // them), not fail for a share that answers late.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0)
        throw noSePuedeLeer(path, errno);

    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw noSePuedeLeer(path, errno);
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // The file may grow while it is read.
        if (bytes.size() > tamanoMaximo)
            throw AutomationError(ErrParameterFile,
                                  QStringLiteral("El archivo de parámetros «%1» del componente QvxMain ocupa más de "
                                                 "los %2 bytes que lee: no es un archivo de parámetros")
                                      .arg(path, QString::number(tamanoMaximo)));
    }
    return bytes;
}

} // namespace qvx
