#include "app/CommandLine.h"

#include "ProgramInfo.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QtGlobal>

#include <vector>

namespace app
{
namespace
{

// The program's own options. --help and --version are declared here rather
// than through addHelpOption() / addVersionOption(), whose descriptions and
// help layout come from Qt's translations and would be English under LANG=C.
struct OwnOption {
    QStringList names;
    QString valueName; // empty for a switch
    QString description;
    Request request;
};

const std::vector<OwnOption> &ownOptions()
{
    static const std::vector<OwnOption> options{
        {{QStringLiteral("h"), QStringLiteral("help")},
         QString(),
         QStringLiteral("Muestra esta ayuda y termina."),
         Request::Help},
        {{QStringLiteral("v"), QStringLiteral("version")},
         QString(),
         QStringLiteral("Muestra la versión del programa y la de Qt, y termina."),
         Request::Version},
    };
    return options;
}

// Options that QApplication reads and removes from the command line itself;
// they are accepted here so that the window's usual switches keep working.
const QStringList &qtValueOptions()
{
    static const QStringList names{
        QStringLiteral("platform"),
        QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),
        QStringLiteral("qwindowgeometry"),
        QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"),
        QStringLiteral("style"),
        QStringLiteral("stylesheet"),
        QStringLiteral("session"),
        QStringLiteral("display"),
        QStringLiteral("geometry"),
        QStringLiteral("name"),
        QStringLiteral("title"),
        QStringLiteral("qmljsdebugger"),
    };
    return names;
}

const QStringList &qtSwitches()
{
    static const QStringList names{
        QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
        QStringLiteral("dograb"),  QStringLiteral("sync"),
    };
    return names;
}

QString dashed(const QString &name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

} // namespace

Parsed parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // "-platform offscreen" is one of Qt's options, not the letters -p -l ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    std::vector<QCommandLineOption> declared;
    declared.reserve(ownOptions().size());
    for (const OwnOption &own : ownOptions()) {
        declared.emplace_back(own.names, own.description, own.valueName);
        parser.addOption(declared.back());
    }
    for (const QString &name : qtValueOptions()) {
        QCommandLineOption option(name, QString(), QStringLiteral("valor"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const QString &name : qtSwitches()) {
        QCommandLineOption option(name);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    Parsed parsed;
    if (!parser.parse(arguments)) {
        parsed.request = Request::Error;
        const QStringList unknown = parser.unknownOptionNames();
        parsed.error = unknown.isEmpty() ? parser.errorText()
                                         : QStringLiteral("opción desconocida: %1").arg(dashed(unknown.first()));
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        parsed.request = Request::Error;
        parsed.error = QStringLiteral("el programa no recibe argumentos: %1").arg(parser.positionalArguments().first());
        return parsed;
    }
    // The first of our options on the line decides, as in most programs
    // given both --help and --version.
    for (const QString &name : parser.optionNames()) {
        for (std::size_t i = 0; i < ownOptions().size(); ++i)
            if (ownOptions()[i].names.contains(name)) {
                parsed.request = ownOptions()[i].request;
                return parsed;
            }
    }
    return parsed;
}

QString helpText()
{
    QString options;
    for (const OwnOption &own : ownOptions()) {
        QStringList names;
        for (const QString &name : own.names)
            names << dashed(name) + (own.valueName.isEmpty() ? QString() : QLatin1Char(' ') + own.valueName);
        options += QStringLiteral("  %1\n      %2\n").arg(names.join(QStringLiteral(", ")), own.description);
    }
    return QStringLiteral("Uso: tarquelvimostan [opciones]\n"
                          "\n"
                          "Remueve Despacho Duplicado: quita un despacho aduanero de la base de datos de\n"
                          "aduana para que pueda volver a ingresarse y procesarse. El operador escribe el\n"
                          "número de despacho de 16 caracteres y pulsa Borrar (o BorrarIND): el programa\n"
                          "verifica el número, borra las filas del despacho de las diecinueve tablas de la\n"
                          "base por medio del componente de acceso a datos Corvalith.QvxMain y anota cada\n"
                          "sentencia en el registro de operaciones. Con \"Volver a Procesar el Depacho\"\n"
                          "marcado copia además los archivos C<número>.RET e I<número>.RET de la carpeta de\n"
                          "origen a la de destino.\n"
                          "\n"
                          "Sin opciones abre la ventana.\n"
                          "\n"
                          "Opciones:\n"
                          "%1"
                          "\n"
                          "Archivo de parámetros del componente (la base de datos que se usa), el primero\n"
                          "que exista de:\n"
                          "  el archivo que nombra la variable de entorno QVXMAIN_INI, si está definida;\n"
                          "  $XDG_CONFIG_HOME/Corvalith/QvxMain.ini (por omisión ~/.config/Corvalith/QvxMain.ini);\n"
                          "  /etc/xdg/Corvalith/QvxMain.ini, el del sistema.\n"
                          "La sección [HISTORIAL] tiene las claves driver, database, host, port, user y\n"
                          "options; el archivo no lleva contraseña.\n"
                          "\n"
                          "Carpetas guardadas con \"Guardar Rutas al Registro\":\n"
                          "  $XDG_CONFIG_HOME/TARQUELVIMOSTAN.conf (por omisión ~/.config/TARQUELVIMOSTAN.conf),\n"
                          "  sección [General], claves RUTARETORIGEN (origen) y RUTARETDESTINO (destino).\n"
                          "\n"
                          "Estado de salida: 0 al cerrar la ventana o tras --help y --version; 2 ante una\n"
                          "opción desconocida.\n"
                          "\n"
                          "Más información: man tarquelvimostan y /usr/share/doc/tarquelvimostan/.\n")
        .arg(options);
}

QString versionText()
{
    return QStringLiteral("%1 %2\nQt %3 (compilado con Qt %4)\n")
        .arg(QString::fromLatin1(programinfo::title), QString::fromLatin1(programinfo::version),
             QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
}

} // namespace app
