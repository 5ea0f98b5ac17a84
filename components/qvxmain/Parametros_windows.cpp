// The parameter file's reader on Windows.
#include "Errores.h"
#include "Parametros.h"
#include "ParametrosSistema.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <memory>
#include <string>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

using automation::AutomationError;

namespace qvx
{
namespace
{

QString mensajeDelSistema(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message =
        n && text ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1 de Windows").arg(error);
    if (text)
        LocalFree(text);
    return message;
}

AutomationError noEsUnArchivo(const QString &path, const QString &what)
{
    return AutomationError(ErrParameterFile,
                           QStringLiteral("El archivo de parámetros «%1» del componente QvxMain %2").arg(path, what));
}

AutomationError noSePuedeLeer(const QString &path, DWORD error)
{
    return AutomationError(
        ErrParameterFile,
        QStringLiteral("No se puede leer el archivo de parámetros «%1»: %2").arg(path, mensajeDelSistema(error)));
}

AutomationError demasiadoGrande(const QString &path)
{
    return AutomationError(ErrParameterFile,
                           QStringLiteral("El archivo de parámetros «%1» del componente QvxMain ocupa más de los %2 "
                                          "bytes que lee: no es un archivo de parámetros")
                               .arg(path, QString::number(tamanoMaximo)));
}

// The desk's own file, in %ProgramData%: one file for every user of the
// desk.
QString archivoDelEquipo()
{
    QString programData = qEnvironmentVariable("ProgramData");
    if (programData.isEmpty())
        programData = QStringLiteral("C:\\ProgramData");
    return QDir::toNativeSeparators(programData + QStringLiteral("/Corvalith/QvxMain.ini"));
}

// Whether path is the desk's file as the lookup found it. The per-user file
// and the one QVXMAIN_INI names are the user's own choice.
bool esElDelEquipo(const QString &path)
{
    return qEnvironmentVariableIsEmpty("QVXMAIN_INI") &&
           QString::compare(QDir::toNativeSeparators(path), archivoDelEquipo(), Qt::CaseInsensitive) == 0;
}

// An account as Windows names it ("EQUIPO\usuario"), with its identifier.
QString nombreDeCuenta(PSID sid)
{
    QString text = QStringLiteral("?");
    wchar_t *sidText = nullptr;
    if (sid && ConvertSidToStringSidW(sid, &sidText)) {
        text = QString::fromWCharArray(sidText);
        LocalFree(sidText);
    }
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (!sid || !LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return QStringLiteral("«%1»").arg(text);
    const QString account = domainSize
                                ? QString::fromWCharArray(domain) + QLatin1Char('\\') + QString::fromWCharArray(name)
                                : QString::fromWCharArray(name);
    return QStringLiteral("«%1» (%2)").arg(account, text);
}

// Whether the account is one of those that run the desk: SYSTEM or the
// Administrators group, which can take any file anyway.
bool esDelSistema(PSID sid)
{
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        BYTE known[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof known;
        if (CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known))
            return true;
    }
    return false;
}

// Why the file or folder open on h could have been written by an account
// other than SYSTEM or the Administrators (what says so is its owner, who
// may change its access list, and the entries of that list that let an
// account write to it, replace it or change its list), or empty.
// what names it in the answer ("el archivo", "la carpeta «…»").
QString quienLoPuedeCambiar(HANDLE h, const QString &what, bool folder)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return QStringLiteral("no se pudo leer de quién es %1: %2").arg(what, mensajeDelSistema(error));
    const std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
    if (!owner || !esDelSistema(owner))
        return QStringLiteral("%1 es de la cuenta %2, no de Administradores ni de SYSTEM")
            .arg(what, nombreDeCuenta(owner));
    if (!dacl)
        return QStringLiteral("%1 no tiene lista de acceso: cualquier cuenta puede modificarlo").arg(what);
    // Writing the data (in a folder: adding files and folders, deleting
    // what it holds), deleting or renaming it, changing its list or owner.
    ACCESS_MASK writes = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                         GENERIC_ALL | MAXIMUM_ALLOWED;
    if (folder)
        writes |= FILE_DELETE_CHILD;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return QStringLiteral("no se pudo leer la lista de acceso de %1: %2")
                .arg(what, mensajeDelSistema(GetLastError()));
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // An entry only passed on to what a folder holds, or one that takes
        // access away, lets no one in.
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        switch (header->AceType) {
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            continue;
        case ACCESS_ALLOWED_ACE_TYPE:
            break;
        default:
            return QStringLiteral("la lista de acceso de %1 tiene una entrada de tipo %2, que el componente no juzga")
                .arg(what)
                .arg(header->AceType);
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((allowed->Mask & writes) && !esDelSistema(sid))
            return QStringLiteral("la cuenta %1 puede modificar %2").arg(nombreDeCuenta(sid), what);
    }
    return {};
}

// The desk's file is taken only when it and its folder are owned by
// SYSTEM or the Administrators and no other account may write to them: in
// %ProgramData% any user may create a folder, and owns what he creates.
// The file is judged on the handle it is read from; its folder, opened as
// itself (a link in its place is judged as the link), cannot be replaced
// by an account that may not write to %ProgramData%'s entries it holds.
void comprobarDelEquipo(HANDLE file, const QString &path)
{
    const auto refused = [&](const QString &why) {
        return AutomationError(ErrParameterFile,
                               QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no se usa: %2. "
                                              "El archivo para todos los usuarios del equipo se usa solo si él y su "
                                              "carpeta son de Administradores o de SYSTEM y ninguna otra cuenta "
                                              "puede modificarlos")
                                   .arg(path, why));
    };
    const QString folder = QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(path)).path());
    const std::wstring native = folder.toStdWString();
    HANDLE h = CreateFileW(native.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw refused(
            QStringLiteral("no se pudo abrir su carpeta «%1»: %2").arg(folder, mensajeDelSistema(GetLastError())));
    const std::unique_ptr<void, decltype(&CloseHandle)> close(h, &CloseHandle);
    QString why = quienLoPuedeCambiar(h, QStringLiteral("la carpeta «%1»").arg(folder), true);
    if (why.isEmpty())
        why = quienLoPuedeCambiar(file, QStringLiteral("el archivo"), false);
    if (!why.isEmpty())
        throw refused(why);
}

} // namespace

QStringList archivosCandidatos()
{
    // QSettings' own lookup of a scope's file parses that file: so the
    // paths are formed here.
    const QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (!path.isEmpty())
        return {path};
    // Where Windows programs keep such files: the user's roaming %APPDATA%,
    // which follows the operator from desk to desk, then %ProgramData%, one
    // file for every user of the desk. (Qt's configuration folder on
    // Windows is the local, not the roaming, one.)
    const QString appData = qEnvironmentVariable("APPDATA");
    const QString system = archivoDelEquipo();
    if (appData.isEmpty())
        return {system};
    return {QDir::toNativeSeparators(appData + QStringLiteral("/Corvalith/QvxMain.ini")), system};
}

QByteArray leerBytes(const QString &path)
{
    // Overlapped, so that no read of the handle waits on another; with
    // backup semantics a folder opens too, to be named as one. Others may
    // go on reading, writing, renaming or deleting the file meanwhile: what
    // is read is one open file's bytes.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    HANDLE h = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw noExiste(path);
        if (error == ERROR_PIPE_BUSY)
            throw noEsUnArchivo(path, QStringLiteral("es una tubería (pipe), no un archivo común"));
        throw noSePuedeLeer(path, error);
    }
    struct Cierre {
        HANDLE h;
        ~Cierre() { CloseHandle(h); }
    } cierre{h};

    switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_PIPE:
        throw noEsUnArchivo(path, QStringLiteral("es una tubería (pipe), no un archivo común"));
    case FILE_TYPE_CHAR:
        throw noEsUnArchivo(path, QStringLiteral("es un dispositivo, no un archivo común"));
    default:
        throw noEsUnArchivo(path, QStringLiteral("no es un archivo común"));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        throw noSePuedeLeer(path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw noEsUnArchivo(path, QStringLiteral("es una carpeta, no un archivo"));
    if (esElDelEquipo(path))
        comprobarDelEquipo(h, path);
    const qint64 size = qint64(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (size > tamanoMaximo)
        throw demasiadoGrande(path);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event)
        throw noSePuedeLeer(path, GetLastError());
    struct CierreEvento {
        HANDLE e;
        ~CierreEvento() { CloseHandle(e); }
    } cierreEvento{event};

    QByteArray bytes;
    bytes.reserve(qsizetype(size));
    char buffer[65536];
    for (;;) {
        OVERLAPPED o{};
        o.Offset = DWORD(quint64(bytes.size()) & 0xFFFFFFFFu);
        o.OffsetHigh = DWORD(quint64(bytes.size()) >> 32);
        o.hEvent = event;
        DWORD n = 0;
        if (!ReadFile(h, buffer, DWORD(sizeof buffer), &n, &o)) {
            DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                // The load's limit bounds this wait: the thread that waits is
                // left behind when the share never answers.
                if (!GetOverlappedResult(h, &o, &n, TRUE))
                    error = GetLastError();
                else
                    error = ERROR_SUCCESS;
            }
            if (error == ERROR_HANDLE_EOF)
                break;
            if (error != ERROR_SUCCESS)
                throw noSePuedeLeer(path, error);
        }
        if (n == 0)
            break;
        bytes.append(buffer, qsizetype(n));
        if (bytes.size() > tamanoMaximo)
            throw demasiadoGrande(path);
    }
    return bytes;
}

} // namespace qvx
