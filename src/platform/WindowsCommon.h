// What the Windows sources of the platform services share: a handle closed
// with its scope, the system's own text for an error code, and the form of a
// path that the wide-character file functions take.
#pragma once

#include <QtCore/QString>

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform::windows
{

// A handle closed when it goes out of scope.
class Handle
{
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return m_h; }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid())
            ::CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h;
};

// The system's description of the error code, in the system's language,
// without the line break that ends it.
QString systemMessage(DWORD code);

// The path as the wide-character functions take it: backslashes, made
// absolute as the system makes it (a device name such as "NUL" or "COM1"
// stays the device), and past MAX_PATH with the "\\?\" prefix that lifts the
// length limit.
std::wstring nativePath(const QString &path);

// The text of a wide-character string the system gave.
inline QString fromWide(const wchar_t *text, qsizetype size = -1) { return QString::fromWCharArray(text, size); }

} // namespace platform::windows
