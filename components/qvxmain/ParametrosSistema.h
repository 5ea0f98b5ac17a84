// The parts of the parameter file's reader that differ between systems
// (Parametros_posix.cpp, Parametros_windows.cpp): where the file is looked
// for, and how its bytes are read.
#pragma once

#include "platform/Automation.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace qvx
{

// Where the parameter file may be, formed without touching the file system:
// the one file QVXMAIN_INI names, or the per-user file and then the
// system-wide one.
QStringList archivosCandidatos();

// The error for a parameter file that is not at path. When path is one of
// the two places looked in, it names both: the operator or IT is told
// where the file may go, the user's own place or the desk's.
automation::AutomationError noExiste(const QString &path);

// The bytes of the regular file at path, at most tamanoMaximo of them. The
// file is opened without waiting for a writer or a device, and what was
// opened is checked to be a regular file before anything is read from it,
// so a FIFO or a device put at the path at any moment is refused, never
// waited on. Raises an AutomationError naming the file.
QByteArray leerBytes(const QString &path);

} // namespace qvx
