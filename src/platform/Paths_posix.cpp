/*
 * Builds the journal folder's path from the environment, asks Qt for its translations and plugin
 * folders, and returns fixed Spanish help paragraphs. The functions keep no state and do not call
 * one another. Nothing here creates or checks a folder, so a returned path need not exist. The
 * places named in the help text are literals, not taken from journalFolder(), so a change to one
 * must be repeated in the other.
 */
#include "platform/Paths.h"

#include <QtCore/QDir>
#include <QtCore/QLibraryInfo>

namespace platform
{

QString journalFolder()
{
    // The XDG rule: a relative value is to be ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // Unset and empty read alike and take the default. With the relative value "state" and home
    // /home/u, the result is /home/u/.local/state/tarquelvimostan.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    // cleanPath folds a doubled slash: a base of /var/st/ gives /var/st/tarquelvimostan.
    return QDir::cleanPath(base + QStringLiteral("/tarquelvimostan"));
}

QString translationsFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

QString qtPluginFolder() { return QLibraryInfo::path(QLibraryInfo::PluginsPath); }

QString parameterFilePlacesText()
{
    return QStringLiteral("Archivo de parámetros del componente (la base de datos que se usa), el primero\n"
                          "que exista de:\n"
                          "  el archivo que nombra la variable de entorno QVXMAIN_INI, si está definida;\n"
                          "  $XDG_CONFIG_HOME/Corvalith/QvxMain.ini (por omisión ~/.config/Corvalith/QvxMain.ini);\n"
                          "  /etc/xdg/Corvalith/QvxMain.ini, el del sistema.\n");
}

QString otherFilesText()
{
    // Ends with an empty line, unlike the other two paragraphs, so that text appended after it
    // stands apart.
    return QStringLiteral("Carpetas guardadas con \"Guardar Rutas al Registro\":\n"
                          "  $XDG_CONFIG_HOME/TARQUELVIMOSTAN.conf (por omisión ~/.config/TARQUELVIMOSTAN.conf),\n"
                          "  sección [General], claves RUTARETORIGEN (origen) y RUTARETDESTINO (destino).\n"
                          "\n"
                          "Diario de borrados: cada orden de borrado deja un registro en\n"
                          "  $XDG_STATE_HOME/tarquelvimostan/diario-AAAA-MM.jsonl\n"
                          "  (por omisión ~/.local/state/tarquelvimostan/), un archivo por mes, y una línea en\n"
                          "  el registro del sistema (syslog, identidad tarquelvimostan); la clave\n"
                          "  DIARIO_SYSLOG=0 de TARQUELVIMOSTAN.conf apaga esa línea.\n"
                          "\n"
                          "Tamaño de letra de la casilla del número, donde no está la fuente Terminal\n"
                          "(un caché: se puede borrar):\n"
                          "  $XDG_CACHE_HOME/tarquelvimostan/number-font\n"
                          "  (por omisión ~/.cache/tarquelvimostan/number-font).\n"
                          "\n");
}

QString moreInformationText()
{
    return QStringLiteral("Más información: man tarquelvimostan y /usr/share/doc/tarquelvimostan/.\n");
}

} // namespace platform
