// The parameter file's reader on Windows.
#include "CopiaEnMemoria.h"
#include "Errores.h"
#include "Parametros.h"
#include "ParametrosSistema.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

using automation::AutomationError;

namespace qvx
{

QString archivoDeParametros()
{
    // QSettings parses a file once per process and keeps what it read, and
    // asking QSettings where a scope's file lies parses that file too: so the
    // paths are formed here.
    QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (path.isEmpty()) {
        const QString own = QStringLiteral("/Corvalith/QvxMain.ini");
        // Where Windows programs keep such files: the user's roaming
        // %APPDATA%, which follows the operator from desk to desk, then
        // %ProgramData%, one file for every user of the desk. (Qt's
        // configuration folder on Windows is the local, not the roaming,
        // one.)
        const QString appData = qEnvironmentVariable("APPDATA");
        QString programData = qEnvironmentVariable("ProgramData");
        if (programData.isEmpty())
            programData = QStringLiteral("C:\\ProgramData");
        const QString user = appData.isEmpty() ? QString() : QDir::toNativeSeparators(appData + own);
        const QString system = QDir::toNativeSeparators(programData + own);
        path = !user.isEmpty() && (QFileInfo(user).isFile() || !QFileInfo(system).isFile()) ? user : system;
    }
    return path;
}

struct CopiaDeTrabajo::Datos {
    Datos(const QByteArray &content) : copy(content, QStringLiteral("QvxMain.ini")) {}
    CopiaEnMemoria copy;
};

// On Windows no file can be both deleted when its last handle closes and
// opened by QSettings, whose file opens never share deletion: so the copy is
// in memory, under a path of its own.
CopiaDeTrabajo::CopiaDeTrabajo(const QByteArray &content, const QString &path) : d(std::make_unique<Datos>(content))
{
    if (!d->copy.ok())
        throw AutomationError(ErrParameterFile,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»: no se pudo hacer su "
                                             "copia de trabajo en memoria")
                                  .arg(path));
    m_ruta = d->copy.path();
}

CopiaDeTrabajo::~CopiaDeTrabajo() = default;

} // namespace qvx
