// The program's command line: what it asks for, read before any application
// object exists, so that --help and --version answer on a machine without a
// display and never open the window.
#pragma once

#include "journal/Lectura.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace app
{

// The records --diario prints when it is given no count.
inline constexpr int registrosPorOmision = journal::registrosPorOmision;

// What a command line asks the program to do. A new request (another option
// that prints and exits, say) is one more enumerator, one more entry in
// CommandLine.cpp's option table and one more branch in main().
enum class Request {
    Window,  // open the window (no option of ours)
    Help,    // print helpText() and exit 0
    Version, // print versionText() and exit 0
    Diario,  // print the last records of the removal journal and exit
    Error,   // print the error to stderr and exit usageErrorStatus
};

struct Parsed {
    Request request = Request::Window;
    QString error; // Spanish, one line, for Request::Error
    // For Request::Diario: how many records, and whether as raw JSON lines.
    int registros = registrosPorOmision;
    bool json = false;
};

// The exit status of a command line that cannot be understood.
inline constexpr int usageErrorStatus = 2;

// Reads the arguments as given to main(), program name first. Qt's own
// window options (-platform, -style, -qwindowgeometry ...) are accepted and
// left for QApplication. --diario takes an optional count: the argument
// right after it (or after "--diario="), when that argument does not start
// with "-" or is a negative number; it must be a whole number from 1 up.
// --json is only understood together with --diario.
Parsed parseCommandLine(const QStringList &arguments);

// The texts printed for --help and --version, in Spanish.
QString helpText();
QString versionText();

} // namespace app
