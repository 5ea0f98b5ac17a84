// The program's own standard output and error, for what the command line
// prints (--help, --version, --diario, a usage error).
#pragma once

#include <QtCore/QString>

namespace platform
{

enum class ConsoleStream { Output, Error };

// Writes the text whole to the stream and flushes it. Answers whether all of
// it was handed over.
//
// On Linux the stream is the process's own, in the locale's encoding.
//
// On Windows the program is a window program: started from a console (cmd.exe,
// PowerShell) it has no stream of its own unless the command line redirects
// one. A redirected stream (a file, a pipe) gets the text as UTF-8, as the
// journal itself is written; without one, the program attaches to the console
// of the process that started it and writes there in UTF-16, so that accents
// show whatever the console's code page. Started from the menu there is no
// console, and the text goes nowhere.
bool writeConsole(ConsoleStream stream, const QString &text);

} // namespace platform
