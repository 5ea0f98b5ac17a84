/*
 * Derives the program's folders from the environment and from the executable's own location, and
 * returns fixed Spanish help paragraphs. The plugin folder is found through the Windows API and
 * the translations folder through the application object, so only the former can be asked for
 * before that object exists. Paths come back with forward slashes, while the help text shows
 * literal backslashed ones that must be kept in step by hand.
 */
#include "platform/Paths.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <string>

#include <windows.h>

namespace platform
{

QString journalFolder()
{
    // The user's local application data, which stays on this machine (a
    // roaming profile does not carry it): %LOCALAPPDATA%.
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty() || !QDir::isAbsolutePath(local))
        local = QDir::homePath() + QStringLiteral("/AppData/Local");
    return QDir::cleanPath(QDir::fromNativeSeparators(local) + QStringLiteral("/tarquelvimostan"));
}

QString qtPluginFolder()
{
    // The executable's own path: QCoreApplication's needs its object.
    std::wstring name(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
    // n counts the characters copied, without the closing null; passing it keeps the buffer's
    // unused zeros out of the string. For C:\App\x.exe n is 12 and the result is C:/App.
    return QFileInfo(QString::fromWCharArray(name.data(), int(n))).absolutePath();
}

// Without the application object applicationDirPath() is empty, and this would yield just
// "/translations".
QString translationsFolder() { return QCoreApplication::applicationDirPath() + QStringLiteral("/translations"); }

QString parameterFilePlacesText()
{
    return QStringLiteral("Archivo de parámetros del componente (la base de datos que se usa), el primero\n"
                          "que exista de:\n"
                          "  el archivo que nombra la variable de entorno QVXMAIN_INI, si está definida;\n"
                          "  %APPDATA%\\Corvalith\\QvxMain.ini, el del usuario;\n"
                          "  %ProgramData%\\Corvalith\\QvxMain.ini, el de todos los usuarios del equipo.\n");
}

QString otherFilesText()
{
    // The %...% names are shown as written; nothing expands them here. The closing empty line sets
    // apart whatever text is appended next.
    return QStringLiteral("Carpetas guardadas con \"Guardar Rutas al Registro\": en el registro de Windows,\n"
                          "  HKEY_CURRENT_USER\\Software\\TARQUELVIMOSTAN\\GENERAL, valores RUTARETORIGEN\n"
                          "  (origen) y RUTARETDESTINO (destino).\n"
                          "\n"
                          "Diario de borrados: cada orden de borrado deja un registro en\n"
                          "  %LOCALAPPDATA%\\tarquelvimostan\\diario-AAAA-MM.jsonl, un archivo por mes, y un\n"
                          "  evento en el registro Aplicación del Visor de eventos (origen tarquelvimostan);\n"
                          "  el valor DIARIO_SYSLOG=0 de la misma clave del registro apaga ese evento.\n"
                          "\n"
                          "Tamaño de letra de la casilla del número, donde no está la fuente Terminal\n"
                          "(un caché: se puede borrar):\n"
                          "  %LOCALAPPDATA%\\cache\\tarquelvimostan\\number-font.\n"
                          "\n");
}

QString moreInformationText() { return QStringLiteral("Más información: las guías de la carpeta del programa.\n"); }

} // namespace platform
