/*
 * Both conversions fall back instead of reporting failure: to a numbered message, or to the given
 * path with backslashes.
 */
#include "platform/WindowsCommon.h"

#include <QtCore/QDir>

namespace platform::windows
{

QString systemMessage(DWORD code)
{
    wchar_t *text = nullptr;
    // The system allocates the text, hence LocalFree below; inserts stay unexpanded because no
    // arguments are passed.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = n > 0 && text ? fromWide(text, qsizetype(n)).trimmed() : QString();
    if (text)
        ::LocalFree(text);
    if (message.isEmpty())
        message = QStringLiteral("error %1 del sistema").arg(code);
    return message;
}

std::wstring nativePath(const QString &path)
{
    const std::wstring given = QDir::toNativeSeparators(path).toStdWString();
    if (given.empty())
        return given;
    DWORD size = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return given;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    // Success gives the length without the terminator; a value not below the buffer's size means
    // the path no longer fit.
    if (size == 0 || size >= full.size())
        return given;
    full.resize(size);
    // The prefix starts at 248 characters, not 260, because creating a directory has that lower
    // limit.
    if (full.size() < MAX_PATH - 12 || full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        return full;
    // \\server\share becomes \\?\UNC\server\share.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

} // namespace platform::windows
