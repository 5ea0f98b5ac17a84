/*
 * Looks in three environment variables, where an empty one counts as unset, then in the arguments.
 */
#include "platform/Display.h"

namespace platform
{

bool windowSystemNamed(const QStringList &arguments)
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    for (const QString &a : arguments) {
        // Qt takes its options with one dash or two: "--platform=xcb" is compared as
        // "-platform=xcb".
        const QString option = a.startsWith(QLatin1String("--")) ? a.mid(1) : a;
        if (option == QLatin1String("-platform") || option.startsWith(QLatin1String("-platform=")) ||
            option == QLatin1String("-display") || option.startsWith(QLatin1String("-display=")))
            return true;
    }
    return false;
}

} // namespace platform
