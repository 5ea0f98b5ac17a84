#include "platform/Console.h"

#include "platform/WindowsCommon.h"

// A window program gets standard handles only when whoever starts it hands
// them over: a redirection in cmd.exe (`> archivo`, `| more`) or a parent
// that passes its pipes (as a test does). Without them the program attaches
// to the console of its parent, once, and writes to that console's screen
// buffer.

namespace platform
{
namespace
{

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN; }

// The parent's console, attached at the first need; null when there is none.
HANDLE parentConsole()
{
    static const HANDLE console = [] {
        if (!::AttachConsole(ATTACH_PARENT_PROCESS))
            return HANDLE(nullptr);
        const HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
        return h == INVALID_HANDLE_VALUE ? HANDLE(nullptr) : h;
    }();
    return console;
}

HANDLE handleFor(ConsoleStream stream)
{
    const HANDLE given = ::GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    return usable(given) ? given : parentConsole();
}

bool writeBytes(HANDLE h, const char *data, qsizetype size)
{
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = DWORD(qMin<qsizetype>(size, 1 << 16));
        if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= qsizetype(written);
    }
    return true;
}

bool writeWide(HANDLE h, const QString &text)
{
    // A console takes UTF-16 and line breaks as they are.
    const wchar_t *data = reinterpret_cast<const wchar_t *>(text.utf16());
    qsizetype size = text.size();
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = DWORD(qMin<qsizetype>(size, 1 << 14));
        if (!::WriteConsoleW(h, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= qsizetype(written);
    }
    return true;
}

} // namespace

bool writeConsole(ConsoleStream stream, const QString &text)
{
    const HANDLE h = handleFor(stream);
    if (!h)
        return false;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode))
        return writeWide(h, text);
    // A file or a pipe: UTF-8 with Windows line ends, as a text file there.
    QString crlf = text;
    crlf.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    // No FlushFileBuffers: nothing is held back here, and on a pipe it would
    // wait for the reader.
    const QByteArray bytes = crlf.toUtf8();
    return writeBytes(h, bytes.constData(), bytes.size());
}

} // namespace platform
