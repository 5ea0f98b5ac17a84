// A private X server for a test program: Xvfb on a display number that it
// picks itself, the program's windows shown on it through Qt's xcb platform.
#pragma once

#include <functional>

namespace tqvtest
{

// Starts Xvfb, points DISPLAY and QT_QPA_PLATFORM at it, runs run() and
// stops the server again. Answers run()'s status, or 2 when the server did
// not start (said on stderr under the name given).
int onXvfb(const char *name, const std::function<int()> &run);

} // namespace tqvtest
