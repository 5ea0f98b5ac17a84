/*
 * Each name comes from a Windows call first, with the environment or Qt as the fallback.
 */
#include "platform/UserInfo.h"

#include "platform/WindowsCommon.h"

#include <QtCore/QSysInfo>

#include <lmcons.h>
#include <vector>

namespace platform
{

QString userName()
{
    std::vector<wchar_t> buffer(UNLEN + 1);
    DWORD size = DWORD(buffer.size());
    if (::GetUserNameW(buffer.data(), &size) && size > 0)
        return windows::fromWide(buffer.data());
    if (qEnvironmentVariableIsSet("USERNAME"))
        return qEnvironmentVariable("USERNAME");
    return {};
}

QString hostName()
{
    // This first call only measures: it fails and leaves in size the length including the
    // terminator.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size > 0) {
        std::vector<wchar_t> buffer(size + 1);
        size = DWORD(buffer.size());
        // On success size excludes the terminator, so it serves as the text's length.
        if (::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size))
            return windows::fromWide(buffer.data(), qsizetype(size));
    }
    return QSysInfo::machineHostName();
}

} // namespace platform
