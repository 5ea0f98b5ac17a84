#include "app/CommandLine.h"

#include "ProgramInfo.h"
#include "platform/Paths.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QRegularExpression>
#include <QtCore/QtGlobal>

#include <optional>
#include <vector>

namespace app
{
namespace
{

// The program's own options. --help and --version are declared here rather
// than through addHelpOption() / addVersionOption(), whose descriptions and
// help layout come from Qt's translations and would be English under LANG=C.
// Every one of them is a switch for the parser; --diario's optional count
// is taken off the line before the parser reads it (see takeCount).
struct OwnOption {
    // Without dashes, as the parser wants them; dashed() puts them back for the help.
    QStringList names;
    QString valueName; // shown in the help only
    // helpText() indents only the first line, so a description that runs over several carries six
    // spaces after each line break.
    QString description;
    std::optional<Request> request; // none: it only changes another option
};

// The order here is the order of the help; it does not rank the requests, since parseCommandLine
// goes by the order on the command line. The 20 in --diario's description is plain text, while the
// default in use is registrosPorOmision: a change of that constant needs an edit here too.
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
        {{QStringLiteral("diario")},
         QStringLiteral("[N]"),
         QStringLiteral("Muestra los últimos N registros del diario de borrados (20 si no se indica N),\n"
                        "      del más antiguo al más reciente, y termina sin abrir la ventana."),
         Request::Diario},
        {{QStringLiteral("json")},
         QString(),
         QStringLiteral("Con --diario, muestra los registros tal como están en el archivo: una línea\n"
                        "      JSON por registro (JSON Lines), para jq u otra herramienta."),
         std::nullopt},
    };
    return options;
}

// Options that QApplication reads and removes from the command line itself;
// they are accepted here so that the window's usual switches keep working.
const QStringList &qtValueOptions()
{
    // An option belongs here when its value may be the next argument, because takeCount and the
    // parser both step over that argument. Were style in the other list, "-style fusion" would
    // leave "fusion" behind as a stray argument and be refused.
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
    // These take no value. Were reverse listed with the value options, "-reverse --help" would
    // swallow --help as its value.
    static const QStringList names{
        QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
        QStringLiteral("dograb"),  QStringLiteral("sync"),
    };
    return names;
}

// "h" gives "-h" and "json" gives "--json". An unknown option typed with one dash, such as -nada,
// is therefore reported as --nada.
QString dashed(const QString &name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

// The option's name without its one or two dashes, or empty for an argument
// that is no option.
QString optionName(const QString &argument)
{
    // Two dashes are tested first, since "--diario" also starts with one and would come out as
    // "-diario". Both "-diario" and "--diario" give "diario", in line with the parser's
    // long-option mode.
    if (argument.startsWith(QLatin1String("--")))
        return argument.mid(2);
    if (argument.startsWith(QLatin1Char('-')))
        return argument.mid(1);
    return {};
}

// Takes --diario's count off the line: "--diario N" (N being the next
// argument when it does not look like an option, or looks like a negative
// number) or "--diario=N". The count's text goes to count; a second count is
// an error. The values of Qt's options and whatever follows "--" are left
// alone.
QString takeCount(QStringList &arguments, std::optional<QString> &count)
{
    // Lets "--diario -5" take "-5" as the count, so that recordCount refuses it with the message
    // about the number instead of the parser reporting an unknown option.
    static const QRegularExpression negative(QStringLiteral("^-[0-9]"));
    // Index 0 is the program's name. The size is read again on each pass because taking a count
    // shortens the list.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        const QString name = optionName(argument);
        // The value is stepped over unread, so in "-title diario" or "-title --diario" it is not
        // mistaken for our option. The form "-title=x" does not match here, and rightly so: its
        // value is in the same argument.
        if (qtValueOptions().contains(name)) {
            ++i;
            continue;
        }
        std::optional<QString> given;
        if (name == QLatin1String("diario")) {
            if (i + 1 < arguments.size()) {
                const QString next = arguments.at(i + 1);
                // In "--diario --json" the next argument is an option and stays on the line;
                // --diario then has no count.
                if (!next.startsWith(QLatin1Char('-')) || negative.match(next).hasMatch()) {
                    given = next;
                    // Left in place, the number would reach the parser as a positional argument
                    // and be refused. The index still points at --diario, so the next pass reads
                    // whatever followed the count.
                    arguments.removeAt(i + 1);
                }
            }
        } else if (name.startsWith(QLatin1String("diario="))) {
            // sizeof counts the closing null, hence the -1: seven characters are dropped and
            // "diario=12" gives "12". "--diario=" gives an empty text, which still counts as given
            // and is refused later by recordCount.
            given = name.mid(qsizetype(sizeof "diario=" - 1));
            // The parser knows --diario as a switch and would reject one that carries a value.
            arguments[i] = QStringLiteral("--diario");
        }
        if (!given)
            continue;
        // Refused even when both counts are equal. "--diario --diario 5" passes, as only one of
        // the two has a count.
        if (count)
            return QStringLiteral("--diario lleva un solo número de registros");
        count = given;
    }
    return {};
}

// The count as a number of records, or nothing when it is not a whole
// number from 1 up that fits an int.
std::optional<int> recordCount(const QString &text)
{
    // Anchored at both ends: "$" alone would let a final line feed through.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    // toInt() alone would also accept a sign or surrounding spaces, as in "+5" or " 5".
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int n = text.toInt(&ok);
    // "0" passes the pattern but is below 1; a number too large for an int, such as "99999999999",
    // leaves ok false. Leading zeros are harmless: "007" is 7.
    if (!ok || n < 1)
        return std::nullopt;
    return n;
}

} // namespace

// Errors have a fixed precedence: what the parser rejects, stray arguments, a second count, a bad
// count, then --json alone. "--diario x --nada" thus reports the unknown option, not the "x".
Parsed parseCommandLine(const QStringList &given)
{
    Parsed parsed;
    QStringList arguments = given;
    std::optional<QString> count;
    const QString countError = takeCount(arguments, count);

    QCommandLineParser parser;
    // "-platform offscreen" is one of Qt's options, not the letters -p -l ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    std::vector<QCommandLineOption> declared;
    declared.reserve(ownOptions().size());
    for (const OwnOption &own : ownOptions()) {
        // No value name is passed, which is what makes each one a switch.
        declared.emplace_back(own.names, own.description);
        parser.addOption(declared.back());
    }
    for (const QString &name : qtValueOptions()) {
        // A value name that is not empty makes the parser demand a value, so "-platform" at the
        // end of the line is an error.
        QCommandLineOption option(name, QString(), QStringLiteral("valor"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const QString &name : qtSwitches()) {
        QCommandLineOption option(name);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // parse() only answers whether it succeeded; process() would print its own message and end the
    // program, leaving the caller no Parsed to act on.
    if (!parser.parse(arguments)) {
        parsed.request = Request::Error;
        const QStringList unknown = parser.unknownOptionNames();
        // Without an unknown name the failure is of another kind, such as a missing value, and the
        // text is Qt's own.
        parsed.error = unknown.isEmpty() ? parser.errorText()
                                         : QStringLiteral("opción desconocida: %1").arg(dashed(unknown.first()));
        return parsed;
    }
    // This also catches what follows "--", and the number in "5 --diario", which comes before the
    // option and so is not its count.
    if (!parser.positionalArguments().isEmpty()) {
        parsed.request = Request::Error;
        parsed.error = QStringLiteral("el programa no recibe argumentos: %1").arg(parser.positionalArguments().first());
        return parsed;
    }
    if (!countError.isEmpty()) {
        parsed.request = Request::Error;
        parsed.error = countError;
        return parsed;
    }
    // With no count, registros keeps the default that Parsed gives it.
    if (count) {
        const std::optional<int> n = recordCount(*count);
        if (!n) {
            parsed.request = Request::Error;
            parsed.error =
                QStringLiteral("--diario espera un número entero de registros, de 1 en adelante: «%1»").arg(*count);
            return parsed;
        }
        parsed.registros = *n;
    }
    parsed.json = parser.isSet(QStringLiteral("json"));
    // Checked before the request is chosen, so "--help --json" is an error and does not show the
    // help. The order of --json and --diario does not matter.
    if (parsed.json && !parser.isSet(QStringLiteral("diario"))) {
        parsed.request = Request::Error;
        parsed.error = QStringLiteral("--json sólo se usa junto con --diario");
        return parsed;
    }
    // The first of our options on the line decides, as in most programs
    // given both --help and --version.
    for (const QString &name : parser.optionNames()) {
        // The parser lists names as typed and in line order, so "-v --help" gives Version. Qt's
        // options match no entry and json has no request, so both are passed over: "--json
        // --diario" gives Diario.
        for (std::size_t i = 0; i < ownOptions().size(); ++i)
            if (ownOptions()[i].request && ownOptions()[i].names.contains(name)) {
                parsed.request = *ownOptions()[i].request;
                return parsed;
            }
    }
    // Reached when none of our options was given; the request is still Window, the default.
    return parsed;
}

// The parameter file's keys: the same on every system.
static QString clavesDelParametro()
{
    // The keys, defaults and range are plain text that nothing ties to the code reading the file,
    // so they have to be kept in step by hand.
    return QStringLiteral("La sección [HISTORIAL] tiene las claves driver, database, host, port, user y\n"
                          "options; el archivo no lleva contraseña. Sus límites de tiempo, en segundos\n"
                          "enteros de 0 (sin límite) a 86400:\n"
                          "  timeout_conexion   abrir la conexión (10 si no se indica);\n"
                          "  timeout_bloqueo    esperar el bloqueo de otra sesión (10 si no se indica);\n"
                          "  timeout_sentencia  una sentencia, con sus esperas (60 si no se indica).\n"
                          "\n");
}

// The parameter file's places and the other files' are this system's.
static QString archivos()
{
    return platform::parameterFilePlacesText() + clavesDelParametro() + platform::otherFilesText();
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
                          "%2"
                          "Estado de salida: 0 al cerrar la ventana o tras --help, --version y --diario; 1 si\n"
                          "un archivo del diario no se pudo leer; 2 ante una opción desconocida o un número\n"
                          "de registros no válido.\n"
                          "\n"
                          "%3")
        .arg(options, archivos(), platform::moreInformationText());
}

QString versionText()
{
    // qVersion() is the Qt library loaded at run time and QT_VERSION_STR the one whose headers
    // were compiled in; with a shared Qt the two can differ.
    return QStringLiteral("%1 %2\nQt %3 (compilado con Qt %4)\n")
        .arg(QString::fromLatin1(programinfo::title), QString::fromLatin1(programinfo::version),
             QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
}

} // namespace app
