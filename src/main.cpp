#include "ProgramInfo.h"
#include "app/CommandLine.h"
#include "journal/Lectura.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QTextStream>
#include <QtCore/QTranslator>
#include <QtWidgets/QApplication>

#include <cstdio>

namespace
{

int print(std::FILE *to, const QString &text, int status)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    // The command line is read before any application object exists: --help,
    // --version and --diario must answer where no display can be opened.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const app::Parsed parsed = app::parseCommandLine(arguments);
    switch (parsed.request) {
    case app::Request::Help:
        return print(stdout, app::helpText(), 0);
    case app::Request::Version:
        return print(stdout, app::versionText(), 0);
    case app::Request::Diario: {
        QTextStream out(stdout);
        return journal::imprimir(parsed.registros, parsed.json, out);
    }
    case app::Request::Error:
        return print(stderr,
                     QStringLiteral("tarquelvimostan: %1\nPruebe «tarquelvimostan --help».\n").arg(parsed.error),
                     app::usageErrorStatus);
    case app::Request::Window:
        break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(programinfo::title));
    QApplication::setApplicationVersion(QString::fromLatin1(programinfo::version));
    // The desktop entry's name, so that a shell matches the window to the
    // entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarquelvimostan"));

    // Qt's own texts (the log's context menu, the report box's button) in
    // the user's language, as the rest of the desktop shows them. Without a
    // translation for that language Qt keeps its English defaults.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);

    Frm_Tarquelvimostan window;
    window.show();
    return app.exec();
}
