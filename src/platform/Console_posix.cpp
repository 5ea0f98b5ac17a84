/*
 * Writes the text through C stdio in the locale's encoding.
 */
#include "platform/Console.h"

#include <cstdio>

namespace platform
{

bool writeConsole(ConsoleStream stream, const QString &text)
{
    std::FILE *to = stream == ConsoleStream::Output ? stdout : stderr;
    const QByteArray bytes = text.toLocal8Bit();
    const bool whole = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to) == std::size_t(bytes.size());
    // Flushes even after a short write; buffered output may fail only here.
    return std::fflush(to) == 0 && whole;
}

} // namespace platform
