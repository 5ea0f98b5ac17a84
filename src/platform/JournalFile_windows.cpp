#include "platform/JournalFile.h"

#include "platform/WindowsCommon.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <aclapi.h>
#include <algorithm>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <sddl.h>
#include <thread>
#include <vector>

// The Windows form of the journal's file. A folder this call creates, and the
// file, get an access list of their own that lets in the user alone (no
// inherited entries), so that only the user can read them; a file that is
// already there is written to only when it is the user's and lets no one
// else in, as on the other systems. The file is opened for writing with
// every sharing flag, so that several writers and a reader may have it open
// at once; the writers take turns under an exclusive lock on one byte far
// past any data, which keeps the other writers out and leaves every byte of
// the lines free to read.

namespace platform
{
namespace
{

using Clock = std::chrono::steady_clock;
using windows::Handle;
using windows::nativePath;
using windows::systemMessage;

// The lock byte: past any size a journal reaches, so that a reader is never
// refused a byte a writer locks.
constexpr DWORD lockOffsetHigh = 0x7fffffff;
constexpr DWORD lockOffsetLow = 0xfffffff0;

// The user's security identifier, as the process token gives it.
class UserSid
{
public:
    UserSid()
    {
        HANDLE t = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t))
            return;
        const Handle token(t);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        m_buffer.resize(size);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, m_buffer.data(), size, &size))
            m_buffer.clear();
    }
    PSID get() const
    {
        return m_buffer.empty() ? nullptr : reinterpret_cast<const TOKEN_USER *>(m_buffer.data())->User.Sid;
    }

private:
    std::vector<char> m_buffer;
};

// A security identifier in text ("S-1-5-21-..."), as access lists show it.
QString sidText(PSID sid)
{
    wchar_t *text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("?");
    const QString out = windows::fromWide(text);
    ::LocalFree(text);
    return out;
}

// Security attributes granting full control to the user alone; folders pass
// the grant on to what is made inside them.
class PrivateSecurity
{
public:
    explicit PrivateSecurity(bool folder)
    {
        const UserSid user;
        if (!user.get())
            return;
        const QString sid = sidText(user.get());
        const std::wstring sddl = (QStringLiteral("D:P(A;") + (folder ? QStringLiteral("OICI") : QString()) +
                                   QStringLiteral(";FA;;;") + sid + QLatin1Char(')'))
                                      .toStdWString();
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor,
                                                                   nullptr)) {
            m_attributes.nLength = sizeof m_attributes;
            m_attributes.lpSecurityDescriptor = m_descriptor;
            m_attributes.bInheritHandle = FALSE;
        }
    }
    ~PrivateSecurity()
    {
        if (m_descriptor)
            ::LocalFree(m_descriptor);
    }
    PrivateSecurity(const PrivateSecurity &) = delete;
    PrivateSecurity &operator=(const PrivateSecurity &) = delete;
    SECURITY_ATTRIBUTES *get() { return m_descriptor ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
};

void removeFolders(const QStringList &made)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it)
        ::RemoveDirectoryW(nativePath(*it).c_str());
}

// Creates the folder and its missing parents, each private to the user; the
// folders it made are listed in made, parents first.
QString makeFolders(const QString &folder, QStringList &made)
{
    QStringList missing;
    QString p = folder;
    DWORD attributes;
    while ((attributes = ::GetFileAttributesW(nativePath(p).c_str())) == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return QStringLiteral("no se puede consultar la carpeta «%1»: %2").arg(p, systemMessage(err));
        missing.prepend(p);
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            break;
        p = parent;
    }
    if ((missing.isEmpty() || p != missing.first()) && attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("«%1» no es una carpeta").arg(QDir::toNativeSeparators(p));
    PrivateSecurity security(true);
    for (const QString &f : std::as_const(missing)) {
        if (::CreateDirectoryW(nativePath(f).c_str(), security.get()))
            made << f;
        else if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return QStringLiteral("no se pudo crear la carpeta «%1»: %2")
                .arg(QDir::toNativeSeparators(f), systemMessage(::GetLastError()));
    }
    return {};
}

// Whether the open handle is a plain file of data: not a folder, a device,
// a pipe or a link, with one name only. Answers why not.
QString plainFile(HANDLE h, BY_HANDLE_FILE_INFORMATION &info)
{
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return QStringLiteral("no es un archivo común");
    if (!::GetFileInformationByHandle(h, &info))
        return systemMessage(::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("es un enlace simbólico, no un archivo común");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("no es un archivo común");
    if (info.nNumberOfLinks != 1)
        return QStringLiteral("el archivo tiene más de un nombre (%1 enlaces)").arg(info.nNumberOfLinks);
    return {};
}

// Whether the open file is the user's alone, as a file the journal made
// is: owned by the user, its access list letting in no one but the user
// and the system's own accounts (SYSTEM, the Administrators group), which
// can take any file anyway. Answers why not. A file made elsewhere (copied
// in, made by another account) inherits the folder's list and is refused,
// never changed.
QString privateAccess(HANDLE h)
{
    const UserSid user;
    if (!user.get())
        return QStringLiteral("no se pudo saber quién es el usuario");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (err != ERROR_SUCCESS)
        return QStringLiteral("no se pudo leer quién tiene acceso al archivo: ") + systemMessage(err);
    const std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
    if (!owner || !::EqualSid(owner, user.get()))
        return QStringLiteral("el archivo no es del usuario (es de %1)").arg(sidText(owner));
    if (!dacl)
        return QStringLiteral("el archivo no tiene lista de acceso: cualquiera puede leerlo");
    BYTE systemSid[SECURITY_MAX_SID_SIZE];
    BYTE administratorsSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof systemSid;
    const bool haveSystem = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size);
    size = sizeof administratorsSid;
    const bool haveAdministrators =
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administratorsSid, &size);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            return systemMessage(::GetLastError());
        const ACE_HEADER *header = static_cast<const ACE_HEADER *>(ace);
        // An entry only passed on to what a folder holds, or one that takes
        // access away, lets no one in.
        if ((header->AceFlags & INHERIT_ONLY_ACE) || header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return QStringLiteral("la lista de acceso del archivo tiene una entrada de tipo %1").arg(header->AceType);
        const ACCESS_ALLOWED_ACE *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if (allowed->Mask == 0 || ::EqualSid(sid, user.get()) || (haveSystem && ::EqualSid(sid, systemSid)) ||
            (haveAdministrators && ::EqualSid(sid, administratorsSid)))
            continue;
        return QStringLiteral("otros usuarios tienen acceso al archivo (%1)").arg(sidText(sid));
    }
    return {};
}

// Takes the lock byte, trying until the deadline.
QString lock(HANDLE h, Clock::time_point deadline, std::chrono::milliseconds wait,
             const std::function<void()> &whileWaiting)
{
    for (;;) {
        OVERLAPPED at{};
        at.Offset = lockOffsetLow;
        at.OffsetHigh = lockOffsetHigh;
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return {};
        const DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
            return systemMessage(err);
        if (Clock::now() >= deadline)
            return QStringLiteral("el archivo sigue bloqueado por otro proceso tras esperar %1 s")
                .arg(double(wait.count()) / 1000.0, 0, 'g', 3);
        if (whileWaiting)
            whileWaiting();
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20),
                                                              std::max<Clock::duration>(deadline - Clock::now(), {})));
    }
}

bool deletePending(HANDLE h)
{
    FILE_STANDARD_INFO standard{};
    return ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending;
}

bool markForDeletion(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Opens the journal file for writing and locks it. A writer that created the
// file and then failed removes it again; a writer that opened it meanwhile
// sees, once it holds the lock, that the file is on its way out and opens
// again.
QString openLocked(const std::wstring &path, Clock::time_point deadline, std::chrono::milliseconds wait,
                   const std::function<void()> &whileWaiting, Handle &h, bool &created,
                   BY_HANDLE_FILE_INFORMATION &info)
{
    PrivateSecurity security(false);
    for (int attempt = 0; attempt < 16; ++attempt) {
        HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const DWORD err = ::GetLastError();
        h.reset(opened);
        if (!h.valid()) {
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return QStringLiteral("no es un archivo común");
            return systemMessage(err);
        }
        created = err != ERROR_ALREADY_EXISTS;
        QString why = plainFile(h.get(), info);
        // A file this call made has the list it was given; one that was there
        // is written to only when it is the user's alone.
        if (why.isEmpty() && !created)
            why = privateAccess(h.get());
        if (why.isEmpty())
            why = lock(h.get(), deadline, wait, whileWaiting);
        if (!why.isEmpty()) {
            created = false;
            return why;
        }
        if (!deletePending(h.get()))
            return {};
        h.reset();
    }
    return QStringLiteral("el archivo cambia mientras se lo abre");
}

} // namespace

QString appendPrivateLine(const QString &file, const QByteArray &line, std::chrono::milliseconds lockWait,
                          const std::function<void()> &whileWaiting, std::function<QString()> *flush)
{
    const Clock::time_point deadline = Clock::now() + lockWait;
    const QFileInfo info(QDir::fromNativeSeparators(file));
    const QString folder = QDir::cleanPath(info.absolutePath());
    QStringList made;
    QString why = makeFolders(folder, made);
    if (!why.isEmpty()) {
        removeFolders(made);
        return why;
    }
    Handle h;
    bool created = false;
    BY_HANDLE_FILE_INFORMATION opened{};
    why = openLocked(nativePath(folder + QLatin1Char('/') + info.fileName()), deadline, lockWait, whileWaiting, h,
                     created, opened);
    if (why.isEmpty()) {
        LARGE_INTEGER size{};
        const QByteArray data = line + '\n';
        DWORD written = 0;
        if (!::GetFileSizeEx(h.get(), &size) || !::SetFilePointerEx(h.get(), size, nullptr, FILE_BEGIN))
            why = systemMessage(::GetLastError());
        else if (!::WriteFile(h.get(), data.constData(), DWORD(data.size()), &written, nullptr))
            why = systemMessage(::GetLastError());
        else if (written != DWORD(data.size()))
            why = QStringLiteral("se escribieron %1 de %2 bytes").arg(written).arg(data.size());
        else if (!::FlushFileBuffers(h.get()))
            why = QStringLiteral("no se pudo asentar en el disco: ") + systemMessage(::GetLastError());
        // A line that is not wholly on disk is taken out again: the file
        // holds whole lines only. The lock keeps other writers out.
        if (!why.isEmpty() && written > 0 && ::SetFilePointerEx(h.get(), size, nullptr, FILE_BEGIN))
            ::SetEndOfFile(h.get());
        if (!why.isEmpty() && created)
            markForDeletion(h.get());
    }
    h.reset();
    if (!why.isEmpty())
        removeFolders(made);
    else if (flush)
        *flush = [] { return QString(); };
    return why;
}

QString checkPrivateFolder(const QString &folder)
{
    // As the writer takes it: a folder, which the files' own checks then
    // make safe to read from.
    const QString p = QDir::fromNativeSeparators(folder);
    const DWORD attributes = ::GetFileAttributesW(nativePath(p).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("no se puede consultar la carpeta «%1»: %2")
            .arg(QDir::toNativeSeparators(p), systemMessage(::GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("«%1» no es una carpeta").arg(QDir::toNativeSeparators(p));
    return {};
}

QString openPrivateFileForReading(const QString &file, QFile &out, bool *notPrivate)
{
    if (notPrivate)
        *notPrivate = false;
    const std::wstring path = nativePath(QDir::fromNativeSeparators(file));
    // Every sharing flag: the writers keep appending meanwhile.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (notPrivate)
                *notPrivate = true;
            return QStringLiteral("no es un archivo común");
        }
        return systemMessage(err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    QString why = plainFile(h, info);
    if (why.isEmpty())
        why = privateAccess(h);
    if (!why.isEmpty()) {
        if (notPrivate)
            *notPrivate = true;
        ::CloseHandle(h);
        return why;
    }
    // The C runtime's descriptor owns the handle from here on.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return QStringLiteral("no se pudo abrir el archivo para leerlo");
    }
    if (!out.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::_close(fd);
        return out.errorString();
    }
    return {};
}

// --- PrivateFileWriter -------------------------------------------------------

struct PrivateFileWriter::State {
    Handle h;
};

PrivateFileWriter::PrivateFileWriter() = default;
PrivateFileWriter::~PrivateFileWriter() = default;

bool PrivateFileWriter::isOpen() const { return m_state != nullptr; }

void PrivateFileWriter::close() { m_state.reset(); }

QString PrivateFileWriter::open(const QString &file, std::chrono::milliseconds lockWait,
                                const std::function<void()> &whileWaiting)
{
    close();
    const Clock::time_point deadline = Clock::now() + lockWait;
    const QFileInfo info(QDir::fromNativeSeparators(file));
    const QString folder = QDir::cleanPath(info.absolutePath());
    QStringList made;
    QString why = makeFolders(folder, made);
    if (!why.isEmpty()) {
        removeFolders(made);
        return why;
    }
    auto state = std::make_unique<State>();
    bool created = false;
    BY_HANDLE_FILE_INFORMATION opened{};
    why = openLocked(nativePath(folder + QLatin1Char('/') + info.fileName()), deadline, lockWait, whileWaiting,
                     state->h, created, opened);
    LARGE_INTEGER size{};
    if (why.isEmpty() && !::GetFileSizeEx(state->h.get(), &size))
        why = systemMessage(::GetLastError());
    // Written once, by its one run: data already there is another's.
    else if (why.isEmpty() && size.QuadPart != 0)
        why = QStringLiteral("el archivo ya tiene datos de otra escritura");
    if (!why.isEmpty()) {
        if (created)
            markForDeletion(state->h.get());
        state.reset();
        removeFolders(made);
        return why;
    }
    m_state = std::move(state);
    return {};
}

QString PrivateFileWriter::append(const QByteArray &data)
{
    if (!m_state)
        return QStringLiteral("el archivo no está abierto");
    const HANDLE h = m_state->h.get();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size) || !::SetFilePointerEx(h, size, nullptr, FILE_BEGIN))
        return systemMessage(::GetLastError());
    DWORD written = 0;
    QString why;
    if (!::WriteFile(h, data.constData(), DWORD(data.size()), &written, nullptr))
        why = systemMessage(::GetLastError());
    else if (written != DWORD(data.size()))
        why = QStringLiteral("se escribieron %1 de %2 bytes").arg(written).arg(data.size());
    if (!why.isEmpty() && written > 0 && (!::SetFilePointerEx(h, size, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)))
        why +=
            QStringLiteral("; lo escrito a medias no se pudo quitar del archivo: ") + systemMessage(::GetLastError());
    return why;
}

QString PrivateFileWriter::flush()
{
    if (!m_state)
        return QStringLiteral("el archivo no está abierto");
    if (!::FlushFileBuffers(m_state->h.get()))
        return QStringLiteral("no se pudo asentar en el disco: ") + systemMessage(::GetLastError());
    return {};
}

// --- Removing old files ------------------------------------------------------

QList<RemovedPrivateFile> removeOldPrivateFiles(const QString &folder,
                                                const std::function<bool(const QString &name)> &ownName,
                                                const QDateTime &before, QStringList *refused,
                                                const std::function<bool(const RemovedPrivateFile &file)> &approve)
{
    QList<RemovedPrivateFile> out;
    const QString base = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    if (const QString why = checkPrivateFolder(base); !why.isEmpty()) {
        if (refused)
            *refused << why;
        return out;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(nativePath(base + QStringLiteral("/*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return out;
    const qint64 limit = before.toMSecsSinceEpoch();
    do {
        const QString name = windows::fromWide(found.cFileName);
        if (name == QLatin1String(".") || name == QLatin1String("..") || !ownName(name))
            continue;
        Handle h(::CreateFileW(nativePath(base + QLatin1Char('/') + name).c_str(), GENERIC_READ | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) {
            const DWORD err = ::GetLastError();
            if (refused && err != ERROR_FILE_NOT_FOUND)
                *refused << name + QStringLiteral(": ") + systemMessage(err);
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        QString why = plainFile(h.get(), info);
        if (why.isEmpty())
            why = privateAccess(h.get());
        if (!why.isEmpty()) {
            if (refused)
                *refused << name + QStringLiteral(": ") + why;
            continue;
        }
        // FILETIME: hundreds of nanoseconds since 1601-01-01 UTC.
        const qint64 ticks =
            (qint64(info.ftLastWriteTime.dwHighDateTime) << 32) | qint64(info.ftLastWriteTime.dwLowDateTime);
        const qint64 modified = (ticks - 116444736000000000LL) / 10000;
        if (modified >= limit)
            continue;
        // A writer still holding it is left to end; a later start sees it.
        if (!lock(h.get(), Clock::now(), {}, {}).isEmpty())
            continue;
        const RemovedPrivateFile file{name, QDateTime::fromMSecsSinceEpoch(modified)};
        if (approve && !approve(file))
            continue;
        if (markForDeletion(h.get()))
            out << file;
        else if (refused)
            *refused << name + QStringLiteral(": ") + systemMessage(::GetLastError());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(out.begin(), out.end(),
              [](const RemovedPrivateFile &a, const RemovedPrivateFile &b) { return a.modified < b.modified; });
    return out;
}

} // namespace platform
