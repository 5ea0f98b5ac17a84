/*
 * Answers true whatever the arguments, so the parameter stays unnamed.
 */
#include "platform/Display.h"

namespace platform
{

bool windowSystemNamed(const QStringList &) { return true; }

} // namespace platform
