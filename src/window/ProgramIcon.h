// The program's own icon, for the window's title bar, task switcher and task
// bar.
#pragma once

#include <QtGui/QIcon>

// The icon in every size that the package installs into the desktop's icon
// theme (packaging/icons), built into the program as a resource, so that the
// window shows it whatever the theme holds and with no SVG support at run
// time.
QIcon iconoPrograma();
