// The parameter file's reader on Windows.
#include "Errores.h"
#include "Parametros.h"
#include "ParametrosSistema.h"

#include <QtCore/QDir>

#include <string>

#include <windows.h>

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

} // namespace

QStringList archivosCandidatos()
{
    // QSettings' own lookup of a scope's file parses that file: so the
    // paths are formed here.
    const QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (!path.isEmpty())
        return {path};
    const QString own = QStringLiteral("/Corvalith/QvxMain.ini");
    // Where Windows programs keep such files: the user's roaming %APPDATA%,
    // which follows the operator from desk to desk, then %ProgramData%, one
    // file for every user of the desk. (Qt's configuration folder on
    // Windows is the local, not the roaming, one.)
    const QString appData = qEnvironmentVariable("APPDATA");
    QString programData = qEnvironmentVariable("ProgramData");
    if (programData.isEmpty())
        programData = QStringLiteral("C:\\ProgramData");
    const QString system = QDir::toNativeSeparators(programData + own);
    if (appData.isEmpty())
        return {system};
    return {QDir::toNativeSeparators(appData + own), system};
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
            throw AutomationError(
                ErrParameterFile,
                QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));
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
