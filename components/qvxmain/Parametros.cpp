#include "Parametros.h"

#include "CopiaEnMemoria.h"
#include "Errores.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QTimeZone>

#include <atomic>
#include <filesystem>
#include <system_error>

using automation::AutomationError;

namespace qvx
{
namespace
{

// A settings value as one string. QSettings reads an unquoted comma as a list
// separator; a connect option or a path may hold commas, so they are put back.
QString textValue(const QSettings &s, const QString &name)
{
    const QVariant v = s.value(name);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(',')).trimmed();
    return v.toString().trimmed();
}

// What a path that is not a regular file is, in the words of the messages;
// empty for a regular file. Reading a FIFO would wait for a writer, so the
// type is known before anything opens it.
QString notARegularFile(const QString &path, bool *missing)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path.toStdU16String(), ec);
    *missing = status.type() == std::filesystem::file_type::not_found;
    switch (status.type()) {
    case std::filesystem::file_type::regular:
        return {};
    case std::filesystem::file_type::not_found:
        return QStringLiteral("no existe");
    case std::filesystem::file_type::directory:
        return QStringLiteral("es una carpeta, no un archivo");
    case std::filesystem::file_type::fifo:
        return QStringLiteral("es una tubería con nombre (FIFO), no un archivo común");
    case std::filesystem::file_type::socket:
        return QStringLiteral("es un socket, no un archivo común");
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
        return QStringLiteral("es un dispositivo, no un archivo común");
    default:
        return ec ? QStringLiteral("no se puede examinar (%1)").arg(QString::fromStdString(ec.message()))
                  : QStringLiteral("no es un archivo común");
    }
}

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
#ifdef Q_OS_WIN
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
#else
        const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + own;
        const QString system = QLibraryInfo::path(QLibraryInfo::SettingsPath) + own;
        path = QFileInfo(user).isFile() || !QFileInfo(system).isFile() ? user : system;
#endif
    }
    return path;
}

QHash<QString, Parametros> leerParametros(const QString &path)
{
    bool missing = false;
    const QString what = notARegularFile(path, &missing);
    if (missing)
        throw AutomationError(
            ErrParameterFile,
            QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));
    if (!what.isEmpty())
        throw AutomationError(
            ErrParameterFile,
            QStringLiteral("El archivo de parámetros «%1» del componente QvxMain %2").arg(path, what));

    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        throw AutomationError(
            ErrParameterFile,
            QStringLiteral("No se puede leer el archivo de parámetros «%1»: %2").arg(path, original.errorString()));
    const QByteArray content = original.readAll();
    if (original.error() != QFileDevice::NoError)
        throw AutomationError(
            ErrParameterFile,
            QStringLiteral("No se puede leer el archivo de parámetros «%1»: %2").arg(path, original.errorString()));

#ifdef Q_OS_WIN
    // Every load must parse the file afresh, while QSettings keeps what it
    // parsed of a path for the whole process. So QSettings reads a copy, one
    // that disappears with the process however it ends. On Windows no file
    // can be both deleted when its last handle closes and opened by
    // QSettings, whose file opens never share deletion: so the copy is in
    // memory, under a path of its own.
    const CopiaEnMemoria copy(content, QStringLiteral("QvxMain.ini"));
    if (!copy.ok())
        throw AutomationError(ErrParameterFile,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»: no se pudo hacer su "
                                             "copia de trabajo en memoria")
                                  .arg(path));
    const QString copyPath = copy.path();
#else
    // Every load must parse the file afresh, while QSettings keeps what it
    // parsed of a path for the whole process. So QSettings reads a copy: on
    // Linux a file with no name, reached through its descriptor, which
    // disappears with the process however it ends. Its path repeats from one
    // load to the next, so each copy gets a modification time of its own,
    // which makes QSettings read it again.
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/qvxmain-parametros-XXXXXX.ini"));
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
    QString copyPath;
#ifdef Q_OS_LINUX
    if (!copy.exists()) {
        copyPath = QStringLiteral("/proc/self/fd/%1").arg(copy.handle());
        if (!copy.setFileTime(QDateTime::fromSecsSinceEpoch(++loads, Qt::UTC), QFileDevice::FileModificationTime))
            throw copyFailed(copy.errorString());
    }
#endif
    if (copyPath.isEmpty())
        copyPath = copy.fileName(); // a named copy, removed as soon as it is read
#endif

    QSettings settings(copyPath, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError)
        throw AutomationError(ErrParameterFile,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»").arg(path));
    if (settings.status() == QSettings::FormatError)
        throw AutomationError(ErrParameterFile,
                              QStringLiteral("El archivo de parámetros «%1» tiene un error de formato").arg(path));

    QHash<QString, Parametros> entities;
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        Parametros p;
        p.driver = textValue(settings, QStringLiteral("driver"));
        p.database = textValue(settings, QStringLiteral("database"));
        p.host = textValue(settings, QStringLiteral("host"));
        p.user = textValue(settings, QStringLiteral("user"));
        p.options = textValue(settings, QStringLiteral("options"));
        const QString port = textValue(settings, QStringLiteral("port"));
        if (!port.isEmpty()) {
            bool ok = false;
            p.port = port.toInt(&ok);
            if (!ok || p.port <= 0 || p.port > 65535)
                throw AutomationError(ErrParameterFile,
                                      QStringLiteral("El puerto «%1» de la sección [%2] del archivo de parámetros «%3» "
                                                     "no es válido")
                                          .arg(port, group, path));
        }
        // A limit is written in ASCII digits only: "+10", " 1 0" or "١٠"
        // would each be read as some number by someone, so none is guessed.
        // A key given with no value is a mistake, not the default.
        const auto timeout = [&](const char *name, int *value) {
            const QString keyName = QLatin1String(name);
            if (!settings.contains(keyName))
                return;
            const QString text = textValue(settings, keyName);
            bool ok = !text.isEmpty() && text.size() <= 6;
            for (const QChar c : text)
                ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            if (ok)
                *value = text.toInt(&ok);
            if (!ok || *value > maxTimeout)
                throw AutomationError(ErrParameterFile,
                                      QStringLiteral("El valor «%1» de la clave %2 de la sección [%3] del archivo de "
                                                     "parámetros «%4» no es válido: debe ser un número entero de "
                                                     "segundos entre 0 (sin límite) y %5, escrito solo con cifras")
                                          .arg(text, keyName, group, path)
                                          .arg(maxTimeout));
        };
        timeout("timeout_conexion", &p.timeoutConexion);
        timeout("timeout_bloqueo", &p.timeoutBloqueo);
        timeout("timeout_sentencia", &p.timeoutSentencia);
        settings.endGroup();
        entities.insert(claveEntidad(group), p);
    }
#ifndef Q_OS_WIN
    if (copy.exists())
        copy.remove();
#endif
    return entities;
}

} // namespace qvx
