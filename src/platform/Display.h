// Whether a window can be asked for: one header, and a source for each
// system beside it.
#pragma once

#include <QtCore/QStringList>

namespace platform
{

// Whether the window system to use is named at all: a display in DISPLAY
// or WAYLAND_DISPLAY, or a platform in QT_QPA_PLATFORM or Qt's own -platform
// or -display option. Without any, Qt would abort with its English advice
// to reinstall the program. On Windows the desktop is always there.
bool windowSystemNamed(const QStringList &arguments);

} // namespace platform
