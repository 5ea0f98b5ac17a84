#include "platform/FileSystem.h"

#include "automation/Automation.h"
#include "platform/WindowsCommon.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <random>
#include <vector>

// The Windows forms of the file operations. Paths go to the wide-character
// functions, so that any letter and paths past MAX_PATH work; what a name
// leads to is checked on the open handle, so that what is checked is what
// is read.

// "An operation is not supported on a directory", which MinGW-w64's headers
// do not name.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace platform
{
namespace
{

using windows::Handle;
using windows::nativePath;

[[noreturn]] void fail(DWORD err, const QString &what, const QString &path)
{
    throw automation::AutomationError(int(err),
                                      QStringLiteral("%1 «%2»: %3").arg(what, path, windows::systemMessage(err)));
}

// What the open handle leads to, when it is not a file of data on a disk:
// a folder, a device (NUL, COM1, a console) or a pipe. Empty for a file.
QString notAFile(HANDLE h, bool &isFolder)
{
    isFolder = false;
    switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_CHAR:
        return QStringLiteral("un dispositivo");
    case FILE_TYPE_PIPE:
        return QStringLiteral("una tubería");
    default:
        return QStringLiteral("de un tipo desconocido");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return QStringLiteral("de un tipo desconocido");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        isFolder = true;
        return QStringLiteral("una carpeta");
    }
    return {};
}

[[noreturn]] void notARegularFile(const QString &kind, bool isFolder, const QString &path)
{
    throw automation::AutomationError(
        int(isFolder ? ERROR_DIRECTORY_NOT_SUPPORTED : ERROR_NOT_SUPPORTED),
        QStringLiteral("No se puede leer el archivo «%1»: no es un archivo regular, es %2").arg(path, kind));
}

// Opens what the name leads to without reading it: a folder opens too (so
// that it is named as such), and a device or a pipe opens without waiting.
HANDLE openForReading(const std::wstring &path, DWORD access)
{
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The name a copy takes in the destination's folder until it is whole: a
// hidden name ending in ".part", never taken for a return file.
const wchar_t partSuffix[] = L".part";
constexpr qsizetype maxRandomDigits = 13; // a 64-bit number in base 36

QString temporaryNameFor(const QString &name)
{
    static std::mt19937_64 rng{std::random_device{}()};
    return QLatin1Char('.') + name + QLatin1Char('.') + QString::number(quint64(rng()), 36) +
           QString::fromWCharArray(partSuffix);
}

// Whether a name is one that temporaryNameFor gives: ".<name>.<random>.part".
bool isTemporaryName(const QString &name)
{
    const QString suffix = QString::fromWCharArray(partSuffix);
    if (name.size() < 4 + suffix.size() || !name.startsWith(QLatin1Char('.')) || !name.endsWith(suffix))
        return false;
    const QString middle = name.mid(1, name.size() - 1 - suffix.size());
    const qsizetype dot = middle.lastIndexOf(QLatin1Char('.'));
    if (dot < 1 || middle.size() - dot - 1 < 1 || middle.size() - dot - 1 > maxRandomDigits)
        return false;
    for (qsizetype i = dot + 1; i < middle.size(); ++i) {
        const QChar c = middle[i];
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
            return false;
    }
    return true;
}

// Each copy's temporary file is open, shared with no one, for as long as the
// copy works on it, and is marked to go when its handle closes, which the
// system does for a copy that is killed too. What is left of our name form
// in the folder was left by a copy that died between letting go of its file
// and renaming it; a file that a copy still holds cannot be removed.
void removeStaleTemporaries(const QString &folder)
{
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = nativePath(folder + QStringLiteral("/.*.part"));
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const QString name = windows::fromWide(found.cFileName);
        if (isTemporaryName(name))
            ::DeleteFileW(nativePath(folder + QLatin1Char('/') + name).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

bool markForDeletion(HANDLE h, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace

bool fileExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    const std::wstring name = nativePath(path);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &attributes) ||
        (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // Opened for no access at all, which reads nothing and waits for nothing,
    // to learn what the name leads to.
    const Handle h(openForReading(name, 0));
    bool isFolder = false;
    return h.valid() && notAFile(h.get(), isFolder).isEmpty();
}

void copyFile(const QString &source, const QString &destination)
{
    // Opened for reading with every sharing flag, so that a file another
    // program has open is read all the same, and checked on the handle before
    // a byte is read.
    const Handle in(openForReading(nativePath(source), GENERIC_READ));
    if (!in.valid())
        fail(::GetLastError(), QStringLiteral("No se puede leer el archivo"), source);
    bool isFolder = false;
    const QString kind = notAFile(in.get(), isFolder);
    if (!kind.isEmpty())
        notARegularFile(kind, isFolder, source);

    const QFileInfo target(QDir::fromNativeSeparators(destination));
    const QString folder = target.path();
    // A destination marked read-only is never replaced: the rename at the
    // end would be refused, so the data is not copied at all.
    const DWORD existing = ::GetFileAttributesW(nativePath(destination).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
        fail(ERROR_ACCESS_DENIED, QStringLiteral("No se puede escribir en"), destination);
    removeStaleTemporaries(folder);

    // The copy is made under a temporary name beside the destination, shared
    // with no one and marked to go when its handle closes: a copy cut short,
    // even by a kill, leaves nothing behind.
    std::wstring temporary;
    Handle out;
    for (int attempt = 0; !out.valid(); ++attempt) {
        temporary = nativePath(folder + QLatin1Char('/') + temporaryNameFor(target.fileName()));
        HANDLE created = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN, nullptr);
        const DWORD err = ::GetLastError();
        out.reset(created);
        if (!out.valid() && (err != ERROR_FILE_EXISTS || attempt > 8))
            fail(err, QStringLiteral("No se puede escribir en"), destination);
    }
    if (!markForDeletion(out.get(), true)) {
        const DWORD err = ::GetLastError();
        out.reset();
        ::DeleteFileW(temporary.c_str());
        fail(err, QStringLiteral("No se puede escribir en"), destination);
    }

    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(in.get(), buffer.data(), DWORD(buffer.size()), &n, nullptr))
            fail(::GetLastError(), QStringLiteral("No se puede leer el archivo"), source);
        if (n == 0)
            break;
        for (DWORD done = 0; done < n;) {
            DWORD w = 0;
            if (!::WriteFile(out.get(), buffer.data() + done, n - done, &w, nullptr))
                fail(::GetLastError(), QStringLiteral("No se puede escribir en"), destination);
            done += w;
        }
    }
    // The data must be on disk before the name appears, or a crash could
    // leave an empty file under the final name.
    if (!::FlushFileBuffers(out.get()))
        fail(::GetLastError(), QStringLiteral("No se puede escribir en"), destination);
    // Hidden only while it is not whole: the file handed over is a plain one.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic) ||
        !markForDeletion(out.get(), false))
        fail(::GetLastError(), QStringLiteral("No se puede escribir en"), destination);
    out.reset();
    if (!::MoveFileExW(temporary.c_str(), nativePath(destination).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        fail(err, QStringLiteral("No se puede escribir en"), destination);
    }
}

SmallFile readSmallFile(const QString &path, qint64 maxBytes)
{
    SmallFile file;
    // A link in the name's place is opened as itself, and so never read.
    const Handle h(::CreateFileW(nativePath(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        file.kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? SmallFile::Kind::Missing
                                                                               : SmallFile::Kind::Other;
        return file;
    }
    bool isFolder = false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!notAFile(h.get(), isFolder).isEmpty() || !::GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        file.kind = SmallFile::Kind::Other;
        return file;
    }
    file.kind = SmallFile::Kind::Regular;
    file.data.resize(qsizetype(qMax<qint64>(0, maxBytes)));
    qsizetype got = 0;
    while (got < file.data.size()) {
        DWORD n = 0;
        const DWORD want = DWORD(qMin<qsizetype>(file.data.size() - got, 1 << 20));
        if (!::ReadFile(h.get(), file.data.data() + got, want, &n, nullptr) || n == 0)
            break;
        got += qsizetype(n);
    }
    file.data.truncate(got);
    return file;
}

} // namespace platform
