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

// Whether a name is one that temporaryNameFor gives for the file name of:
// ".<of>.<random>.part".
bool isTemporaryName(const QString &name, const QString &of)
{
    const QString suffix = QString::fromWCharArray(partSuffix);
    if (name.size() < 4 + suffix.size() || !name.startsWith(QLatin1Char('.')) || !name.endsWith(suffix))
        return false;
    const QString middle = name.mid(1, name.size() - 1 - suffix.size());
    const qsizetype dot = middle.lastIndexOf(QLatin1Char('.'));
    if (dot < 1 || middle.size() - dot - 1 < 1 || middle.size() - dot - 1 > maxRandomDigits)
        return false;
    // The folder compares names with case ignored, and so does the copy.
    if (middle.left(dot).compare(of, Qt::CaseInsensitive) != 0)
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
// for the destination's own name was left by a copy that died between
// letting go of its file and renaming it, or while an older file was set
// aside (see commitPair); a file that a copy still holds cannot be removed.
// Another program's hidden ".<name>.<n>.part" in a shared folder, and the
// leftovers of other names, are not touched.
void removeStaleTemporaries(const QString &folder, const QString &of)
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
        if (isTemporaryName(name, of))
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

// The name under which the file open at h is stored in its folder, as the
// system gives it for the handle. Where the system cannot name the handle
// (Wine does not past MAX_PATH) the folder's listing names the entry, which
// counts only if it leads to the very file open.
QString storedNameOf(HANDLE h, const QString &path)
{
    std::vector<wchar_t> final(32768);
    const DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
    if (n > 0 && n < final.size()) {
        const QString full = windows::fromWide(final.data(), qsizetype(n));
        return full.mid(full.lastIndexOf(QLatin1Char('\\')) + 1);
    }
    const DWORD why = ::GetLastError();
    WIN32_FIND_DATAW found{};
    const std::wstring native = nativePath(path);
    HANDLE search = path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?'))
                        ? INVALID_HANDLE_VALUE
                        : ::FindFirstFileW(native.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        fail(why, QStringLiteral("No se puede leer el archivo"), path);
    ::FindClose(search);
    const QString name = windows::fromWide(found.cFileName);
    const QFileInfo info(QDir::fromNativeSeparators(path));
    const Handle listed(openForReading(nativePath(info.path() + QLatin1Char('/') + name), 0));
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    if (!listed.valid() || !::GetFileInformationByHandle(h, &a) || !::GetFileInformationByHandle(listed.get(), &b) ||
        a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
        a.nFileIndexLow != b.nFileIndexLow)
        fail(why, QStringLiteral("No se puede leer el archivo"), path);
    return name;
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

QString storedName(const QString &path)
{
    // A wildcard would let the search find another name; no file is stored
    // under a name that holds one.
    if (path.isEmpty() || path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?')))
        return {};
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(nativePath(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return {};
    ::FindClose(search);
    return windows::fromWide(found.cFileName);
}

struct PendingCopy::State {
    QString source, destination, stored;
    std::wstring temporary;
    Handle out;
    bool placed = false;

    // Lets go of the temporary file, whole, and renames it onto the
    // destination. Hidden only while it is not whole: the file handed over
    // is a plain one.
    void place()
    {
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
        placed = true;
    }
};

PendingCopy::PendingCopy(const QString &source, const QString &destination) : d(std::make_unique<State>())
{
    d->source = source;
    d->destination = destination;
    // Opened for reading, shared with other readers but with no writer: a
    // file that another program holds open for writing is refused here, as
    // it is not whole yet, and none can open it for writing while it is
    // read. It is checked on the handle before a byte is read.
    const Handle in(::CreateFileW(nativePath(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
    if (!in.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SHARING_VIOLATION)
            throw automation::AutomationError(
                int(err),
                QStringLiteral("No se puede leer el archivo «%1»: otro programa lo tiene abierto para escribir")
                    .arg(source));
        fail(err, QStringLiteral("No se puede leer el archivo"), source);
    }
    bool isFolder = false;
    const QString kind = notAFile(in.get(), isFolder);
    if (!kind.isEmpty())
        notARegularFile(kind, isFolder, source);

    // The name the open file is stored under: NTFS and SMB find a file whose
    // name differs from the one asked for in its letters' case.
    d->stored = storedNameOf(in.get(), source);
    BY_HANDLE_FILE_INFORMATION before{};
    if (!::GetFileInformationByHandle(in.get(), &before))
        fail(::GetLastError(), QStringLiteral("No se puede leer el archivo"), source);

    const QFileInfo target(QDir::fromNativeSeparators(destination));
    const QString folder = target.path();
    // A destination marked read-only is never replaced: the rename at the
    // end would be refused, so the data is not copied at all.
    const DWORD existing = ::GetFileAttributesW(nativePath(destination).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
        fail(ERROR_ACCESS_DENIED, QStringLiteral("No se puede escribir en"), destination);
    removeStaleTemporaries(folder, target.fileName());

    // The copy is made under a temporary name beside the destination, shared
    // with no one and marked to go when its handle closes: a copy cut short,
    // even by a kill, leaves nothing behind.
    Handle &out = d->out;
    for (int attempt = 0; !out.valid(); ++attempt) {
        d->temporary = nativePath(folder + QLatin1Char('/') + temporaryNameFor(target.fileName()));
        HANDLE created = ::CreateFileW(d->temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN, nullptr);
        const DWORD err = ::GetLastError();
        out.reset(created);
        if (!out.valid() && (err != ERROR_FILE_EXISTS || attempt > 8))
            fail(err, QStringLiteral("No se puede escribir en"), destination);
    }
    if (!markForDeletion(out.get(), true)) {
        const DWORD err = ::GetLastError();
        out.reset();
        ::DeleteFileW(d->temporary.c_str());
        fail(err, QStringLiteral("No se puede escribir en"), destination);
    }

    std::vector<char> buffer(1 << 16);
    quint64 copied = 0;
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
        copied += n;
    }
    // A file that changed while it was read (through a mapping, or by a
    // writer that had it open before) is not the whole of anything.
    BY_HANDLE_FILE_INFORMATION after{};
    if (!::GetFileInformationByHandle(in.get(), &after))
        fail(::GetLastError(), QStringLiteral("No se puede leer el archivo"), source);
    const quint64 size = (quint64(before.nFileSizeHigh) << 32) | before.nFileSizeLow;
    if (after.nFileSizeHigh != before.nFileSizeHigh || after.nFileSizeLow != before.nFileSizeLow ||
        after.ftLastWriteTime.dwLowDateTime != before.ftLastWriteTime.dwLowDateTime ||
        after.ftLastWriteTime.dwHighDateTime != before.ftLastWriteTime.dwHighDateTime || copied != size)
        throw automation::AutomationError(
            int(ERROR_SHARING_VIOLATION),
            QStringLiteral(
                "No se puede leer el archivo «%1»: cambió mientras se leía (su tamaño o su fecha de modificación)")
                .arg(source));
    // The data must be on disk before the name appears, or a crash could
    // leave an empty file under the final name.
    if (!::FlushFileBuffers(out.get()))
        fail(::GetLastError(), QStringLiteral("No se puede escribir en"), destination);
}

PendingCopy::~PendingCopy() = default;

const QString &PendingCopy::sourceStoredName() const { return d->stored; }
const QString &PendingCopy::destination() const { return d->destination; }

void PendingCopy::commit() { d->place(); }

void commitPair(PendingCopy &first, PendingCopy &second)
{
    PendingCopy::State &a = *first.d;
    // The first destination's older file is set aside under a hidden name of
    // our form until the second file is in place too. An older file that
    // another program holds open without letting it be renamed refuses here,
    // with nothing changed; a folder in the way stays where it is and the
    // rename onto it fails below.
    const std::wstring destA = nativePath(a.destination);
    std::wstring aside;
    const DWORD existing = ::GetFileAttributesW(destA.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY)) {
        const QFileInfo target(QDir::fromNativeSeparators(a.destination));
        aside = nativePath(target.path() + QLatin1Char('/') + temporaryNameFor(target.fileName()));
        if (!::MoveFileExW(destA.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
            fail(::GetLastError(), QStringLiteral("No se puede escribir en"), a.destination);
    }
    try {
        a.place();
        second.d->place();
    } catch (...) {
        // The older file goes back onto its name, replacing the new one; with
        // no older file the new one goes.
        if (!aside.empty())
            ::MoveFileExW(aside.c_str(), destA.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        else if (a.placed)
            ::DeleteFileW(destA.c_str());
        throw;
    }
    if (!aside.empty())
        ::DeleteFileW(aside.c_str());
}

void copyFile(const QString &source, const QString &destination)
{
    PendingCopy copy(source, destination);
    copy.commit();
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
