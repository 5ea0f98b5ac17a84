// The parameter file's reader on Linux and other POSIX systems.
#include "Errores.h"
#include "Parametros.h"
#include "ParametrosSistema.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QTimeZone>

#include <atomic>

using automation::AutomationError;

namespace qvx
{
namespace
{
#ifdef Q_OS_LINUX
// Each load's nameless copy gets a modification time of its own (see below).
std::atomic<qint64> loads{0};
#endif
} // namespace

QString archivoDeParametros()
{
    // QSettings parses a file once per process and keeps what it read, and
    // asking QSettings where a scope's file lies parses that file too: so the
    // paths are formed here.
    QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (path.isEmpty()) {
        const QString own = QStringLiteral("/Corvalith/QvxMain.ini");
        const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + own;
        const QString system = QLibraryInfo::path(QLibraryInfo::SettingsPath) + own;
        path = QFileInfo(user).isFile() || !QFileInfo(system).isFile() ? user : system;
    }
    return path;
}

struct CopiaDeTrabajo::Datos {
    QTemporaryFile copy{QDir::tempPath() + QStringLiteral("/qvxmain-parametros-XXXXXX.ini")};
};

// On Linux the copy is a file with no name, reached through its descriptor,
// which disappears with the process however it ends. Its path repeats from
// one load to the next, so each copy gets a modification time of its own,
// which makes QSettings read it again. Elsewhere, or where the temporary
// folder cannot hold a nameless file, the copy has a name and is removed as
// soon as it is read.
CopiaDeTrabajo::CopiaDeTrabajo(const QByteArray &content, const QString &path) : d(std::make_unique<Datos>())
{
    QTemporaryFile &copy = d->copy;
    const auto copyFailed = [&](const QString &why) {
        return AutomationError(ErrParameterFile,
                               QStringLiteral("No se puede leer el archivo de parámetros «%1»: no se pudo hacer su "
                                              "copia de trabajo en la carpeta temporal «%2» (%3)")
                                   .arg(path, QDir::tempPath(), why));
    };
    if (!copy.open())
        throw copyFailed(copy.errorString());
    if (copy.write(content) != content.size() || !copy.flush())
        throw copyFailed(copy.errorString());
#ifdef Q_OS_LINUX
    if (!copy.exists()) {
        m_ruta = QStringLiteral("/proc/self/fd/%1").arg(copy.handle());
        if (!copy.setFileTime(QDateTime::fromSecsSinceEpoch(++loads, Qt::UTC), QFileDevice::FileModificationTime))
            throw copyFailed(copy.errorString());
    }
#endif
    if (m_ruta.isEmpty())
        m_ruta = copy.fileName();
}

CopiaDeTrabajo::~CopiaDeTrabajo()
{
    if (d->copy.exists())
        d->copy.remove();
}

} // namespace qvx
