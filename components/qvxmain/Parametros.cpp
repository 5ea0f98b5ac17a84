#include "Parametros.h"

#include "Errores.h"
#include "ParametrosSistema.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>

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

} // namespace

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

    const CopiaDeTrabajo copy(content, path);
    const QString &copyPath = copy.ruta();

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
    return entities;
}

} // namespace qvx
