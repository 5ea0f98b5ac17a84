#include "ProgramInfo.h"
#include "app/CommandLine.h"
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "platform/Console.h"
#include "platform/Display.h"
#include "platform/Paths.h"
#include "window/Frm_Tarquelvimostan.h"
#include "window/ProgramIcon.h"

#include <QtCore/QEvent>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtWidgets/QApplication>

#include <QtCore/QDir>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace
{

int print(platform::ConsoleStream to, const QString &text, int status)
{
    platform::writeConsole(to, text);
    return status;
}

// --diario: the records, and the notes on lines that are not records, each
// to its stream once the reading is done.
int printJournal(int registros, bool json)
{
    QString records, notes;
    QTextStream out(&records), err(&notes);
    const int status = journal::imprimir(registros, json, out, err);
    out.flush();
    err.flush();
    if (!notes.isEmpty())
        platform::writeConsole(platform::ConsoleStream::Error, notes);
    platform::writeConsole(platform::ConsoleStream::Output, records);
    return status;
}

// The exit status when no window can be opened.
constexpr int noDisplayStatus = 1;

QString noDisplayText(const QString &what)
{
    return QStringLiteral("tarquelvimostan: %1. Inicie el programa desde una sesión gráfica, o indique la pantalla "
                          "con DISPLAY, WAYLAND_DISPLAY o QT_QPA_PLATFORM.\n")
        .arg(what);
}

// While QApplication connects to the window system, Qt's messages are held
// back; should the platform plugin fail (DISPLAY naming a display that is
// not there), Qt ends the program with a fatal message, and the handler
// says instead, in one line, that no display was found, and exits with
// noDisplayStatus. Once connected, what was held goes to Qt's own handler.
struct Held {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
bool connecting = false;
QList<Held> held;
QtMessageHandler qtHandler = nullptr;

void whileConnecting(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!connecting) {
        qtHandler(type, context, text);
        return;
    }
    if (type != QtFatalMsg) {
        held.append({type, context.file, context.function, context.category, context.line, text});
        return;
    }
    QStringList named;
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            named << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    print(platform::ConsoleStream::Error,
          noDisplayText(named.isEmpty() ? QStringLiteral("no se pudo abrir la pantalla gráfica")
                                        : QStringLiteral("no se encontró la pantalla gráfica indicada (%1)")
                                              .arg(named.join(QStringLiteral(", ")))),
          noDisplayStatus);
    std::_Exit(noDisplayStatus);
}

void replayHeld()
{
    for (const Held &h : std::as_const(held)) {
        const QMessageLogContext context(h.file.isNull() ? nullptr : h.file.constData(), h.line,
                                         h.function.isNull() ? nullptr : h.function.constData(),
                                         h.category.isNull() ? nullptr : h.category.constData());
        qtHandler(h.type, context, h.text);
    }
    held.clear();
}

// The folders Qt's plugins (the platform, the SQL drivers, the styles) are
// loaded from: where the program is installed (platform::qtPluginFolder).
// Nothing from the environment or the command line adds another:
// QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH and Qt's -platformpluginpath
// would let whoever sets them load a library of his into the program. A
// build with the tests' hooks adds QT_PLUGIN_PATH's folders, where the
// tests' driver plugin is.
QStringList pluginFolders()
{
    QStringList folders{platform::qtPluginFolder()};
#ifdef TQV_TEST_HOOKS
    folders += qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
#endif
    return folders;
}

// Takes Qt's -platformpluginpath option (also as --platformpluginpath, and
// with its value after "=") out of argv before QApplication reads it.
void dropPlatformPluginPath(int &argc, char **argv)
{
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (i > 0 && a[0] == '-') {
            const char *option = a[1] == '-' ? a + 2 : a + 1;
            if (std::strcmp(option, "platformpluginpath") == 0) {
                ++i; // its value
                continue;
            }
            if (std::strncmp(option, "platformpluginpath=", 19) == 0)
                continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

// Runs work once, from the event loop, after the first paint of any of the
// program's widgets has been handled.
class TrasElPrimerPintado final : public QObject
{
public:
    explicit TrasElPrimerPintado(std::function<void()> work) : m_work(std::move(work))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_work) {
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, std::exchange(m_work, {}));
        }
        return false;
    }

private:
    std::function<void()> m_work;
};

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
        return print(platform::ConsoleStream::Output, app::helpText(), 0);
    case app::Request::Version:
        return print(platform::ConsoleStream::Output, app::versionText(), 0);
    case app::Request::Diario:
        return printJournal(parsed.registros, parsed.json);
    case app::Request::Error:
        return print(platform::ConsoleStream::Error,
                     QStringLiteral("tarquelvimostan: %1\nPruebe «tarquelvimostan --help».\n").arg(parsed.error),
                     app::usageErrorStatus);
    case app::Request::Window:
        break;
    }

    if (!platform::windowSystemNamed(arguments))
        return print(platform::ConsoleStream::Error,
                     noDisplayText(QStringLiteral("no se encontró ninguna pantalla gráfica")), noDisplayStatus);
        // First the variables, then the folders: QApplication recomputes Qt's
        // own list from the environment and keeps the changes made to it here.
#ifndef TQV_TEST_HOOKS
    qunsetenv("QT_PLUGIN_PATH");
#endif
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    dropPlatformPluginPath(argc, argv);
    QCoreApplication::setLibraryPaths(pluginFolders());
    connecting = true;
    qtHandler = qInstallMessageHandler(whileConnecting);
    QApplication app(argc, argv);
    connecting = false;
    qInstallMessageHandler(qtHandler);
    replayHeld();
    QApplication::setApplicationName(QString::fromLatin1(programinfo::title));
    QApplication::setApplicationVersion(QString::fromLatin1(programinfo::version));
    // The desktop entry's name, so that a shell matches the window to the
    // entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarquelvimostan"));
    // The report boxes carry the program's icon too.
    QApplication::setWindowIcon(iconoPrograma());

    // Qt's own texts (the log's context menu, the report box's button) in
    // Spanish, as every other text of the program, whatever the desk's
    // language: the operator's guide says "Aceptar" and "Copiar", and an
    // office's desks do not all run a Spanish desktop. On Windows they come
    // with the program, in translations\ beside it; on Linux they are the
    // system Qt's (qt6-translations-l10n, a dependency of the package).
    const QString qtTranslations = platform::translationsFolder();
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_es"), qtTranslations))
        QCoreApplication::installTranslator(&qtTexts);

    // The removal journal: the last record's flush to the disk runs off the
    // window's thread, and the program ends once it is done (within its
    // bound), when the journal goes after the window.
    journal::Diario diario;
    Frm_Tarquelvimostan window(diario);
    window.show();
    // Once the window has painted: the files of removed rows older than
    // the machine's retention go, each removal on record in the journal.
    // What could not be done is said on the standard error, as Qt's own
    // notes. The start is not held for it.
    TrasElPrimerPintado limpieza([&diario] {
        for (const QString &nota : diario.limpiarResguardos())
            print(platform::ConsoleStream::Error, QStringLiteral("tarquelvimostan: %1\n").arg(nota), 0);
    });
    return app.exec();
}
