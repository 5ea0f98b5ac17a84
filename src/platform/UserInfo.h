// Who runs the program, and where.
#pragma once

#include <QtCore/QString>

namespace platform
{

// The login name of the process's user from the user database; else the
// login name the environment gives; else the user's number.
QString userName();

// The machine's host name.
QString hostName();

} // namespace platform
