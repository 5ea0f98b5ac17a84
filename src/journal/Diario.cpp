#include "journal/Diario.h"

#include "ProgramInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace journal
{
namespace
{

// The open run, if any. Removals run on the window's one thread, one at a
// time; a scope opened inside another hides it until it ends.
Ejecucion *actual = nullptr;

Registro *registroActual() { return actual ? &actual->registro() : nullptr; }

QString causaSistema(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString nombreDeUsuario()
{
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? size : 16384, '\0');
    passwd pw{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    for (const char *v : {"LOGNAME", "USER"})
        if (qEnvironmentVariableIsSet(v))
            return qEnvironmentVariable(v);
    return QString::number(uid);
}

void quitarCarpetas(const QStringList &creadas)
{
    for (auto it = creadas.crbegin(); it != creadas.crend(); ++it)
        ::rmdir(QFile::encodeName(*it).constData());
}

// Creates the folder and its missing parents, each 0700, and narrows the
// journal's own folder to 0700 when it is ours. The folders it made are
// listed in creadas, parents first.
QString prepararCarpeta(const QString &carpeta, QStringList &creadas)
{
    QStringList faltan;
    QString p = QDir::cleanPath(QDir(carpeta).absolutePath());
    struct stat st {
    };
    while (::stat(QFile::encodeName(p).constData(), &st) != 0) {
        if (errno != ENOENT)
            return QStringLiteral("no se puede consultar la carpeta «%1»: %2").arg(p, causaSistema(errno));
        faltan.prepend(p);
        const QString padre = QFileInfo(p).path();
        if (padre == p)
            break;
        p = padre;
    }
    if (faltan.isEmpty() || p != faltan.first()) {
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("«%1» no es una carpeta").arg(p);
    }
    for (const QString &f : faltan) {
        if (::mkdir(QFile::encodeName(f).constData(), 0700) == 0)
            creadas << f;
        else if (errno != EEXIST)
            return QStringLiteral("no se pudo crear la carpeta «%1»: %2").arg(f, causaSistema(errno));
    }
    const QByteArray propia = QFile::encodeName(carpeta);
    if (::stat(propia.constData(), &st) != 0)
        return QStringLiteral("no se puede consultar la carpeta «%1»: %2").arg(carpeta, causaSistema(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("«%1» no es una carpeta").arg(carpeta);
    // Others lose what they had; the owner's own bits stay as they are.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        ::chmod(propia.constData(), st.st_mode & 0700);
    return {};
}

// Opens the journal file for append and locks it. A writer that created the
// file and then failed removes it again; a writer that opened it meanwhile
// sees, once it holds the lock, that the name leads elsewhere and opens
// again.
int abrirBloqueado(const QByteArray &ruta, bool &creado, QString &causa)
{
    for (int intento = 0; intento < 16; ++intento) {
        creado = false;
        int fd = ::open(ruta.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(ruta.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            creado = fd >= 0;
        }
        if (fd < 0) {
            causa = causaSistema(errno);
            return -1;
        }
        int r;
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            causa = causaSistema(errno);
            ::close(fd);
            return -1;
        }
        struct stat abierto {
        }, nombrado{};
        if (::fstat(fd, &abierto) == 0 && ::stat(ruta.constData(), &nombrado) == 0 &&
            abierto.st_dev == nombrado.st_dev && abierto.st_ino == nombrado.st_ino)
            return fd;
        ::close(fd);
    }
    causa = QStringLiteral("el archivo cambia mientras se lo abre");
    return -1;
}

QByteArray marcaRfc3164(const QDateTime &t)
{
    static const char *const meses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = t.date();
    const QTime h = t.time();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", meses[d.month() - 1], d.day(), h.hour(), h.minute(),
                  h.second());
    return buf;
}

bool enviarASocket(const QByteArray &ruta, const QByteArray &datagrama)
{
    sockaddr_un dir{};
    if (ruta.size() >= qsizetype(sizeof dir.sun_path))
        return false;
    dir.sun_family = AF_UNIX;
    std::memcpy(dir.sun_path, ruta.constData(), ruta.size());
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const ssize_t n = ::sendto(s, datagrama.constData(), datagrama.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&dir), sizeof dir);
    ::close(s);
    return n == datagrama.size();
}

} // namespace

// --- The run ---------------------------------------------------------------

Ejecucion::Ejecucion(const QString &boton, const QString &despacho)
{
    m_registro.inicio = QDateTime::currentDateTime();
    m_registro.boton = boton;
    m_registro.despacho = despacho;
    m_registro.version = QString::fromLatin1(programinfo::version);
    try {
        m_registro.usuario = nombreDeUsuario();
        m_registro.equipo = QSysInfo::machineHostName();
        m_registro.base = baseConfigurada();
    } catch (...) {
        // What cannot be learnt stays empty; the run must not fail for it.
    }
    m_anterior = actual;
    actual = this;
}

Ejecucion::~Ejecucion()
{
    if (!m_terminada)
        terminar();
}

QString Ejecucion::terminar()
{
    if (m_terminada)
        return m_aviso;
    m_terminada = true;
    if (actual == this)
        actual = m_anterior;
    m_registro.fin = QDateTime::currentDateTime();
    m_registro.resultado = m_registro.resultadoSegunDatos();
    try {
        m_archivo = archivoDelMes(m_registro.inicio);
        const QString causa = agregarLinea(m_archivo, aJson(m_registro));
        if (!causa.isEmpty())
            m_aviso = avisoFalla(m_archivo, causa);
        if (syslogActivado())
            enviarSyslog(m_registro);
    } catch (const std::exception &e) {
        m_aviso = avisoFalla(m_archivo, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        m_aviso = avisoFalla(m_archivo, QStringLiteral("error inesperado"));
    }
    return m_aviso;
}

// Each report runs on the procedures' error paths too, so it must not throw.
template <typename F> void anotar(F cambio)
{
    try {
        if (Registro *r = registroActual())
            cambio(*r);
    } catch (...) {
    }
}

void validacion(bool ok)
{
    anotar([&](Registro &r) { r.validacion = ok; });
}

void sentencia(const QString &tabla, std::optional<qlonglong> filas)
{
    anotar([&](Registro &r) { r.sentencias.append(Sentencia{tabla, filas, std::nullopt, 0}); });
}

void sentenciaFallida(const QString &tabla, int numero, const QString &descripcion, int paso,
                      std::optional<qlonglong> filas)
{
    anotar([&](Registro &r) { r.sentencias.append(Sentencia{tabla, filas, Error{numero, descripcion}, paso}); });
}

void errorBorrado(int numero, const QString &descripcion)
{
    anotar([&](Registro &r) { r.errorBorrado = Error{numero, descripcion}; });
}

void borrado(bool resultado)
{
    anotar([&](Registro &r) { r.borrado = resultado; });
}

void volverAProcesar(bool marcado)
{
    anotar([&](Registro &r) { r.volverAProcesar = marcado; });
}

void copiado(const QString &origen, const QString &destino)
{
    anotar([&](Registro &r) { r.copiados.append(Archivo{origen, destino}); });
}

void errorCopia(int numero, const QString &descripcion)
{
    anotar([&](Registro &r) { r.errorCopia = Error{numero, descripcion}; });
}

void faltaOrigen(const QString &ruta)
{
    anotar([&](Registro &r) { r.faltantes.append(ruta); });
}

void baseDeDatos(const QString &driver, const QString &nombre)
{
    anotar([&](Registro &r) { r.base = sinSecretos(driver, nombre); });
}

// --- Files -----------------------------------------------------------------

QString carpeta()
{
    // The XDG rule: a relative value is to be ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/tarquelvimostan"));
}

QString archivoDelMes(const QDateTime &momento)
{
    const QDate d = momento.date();
    return carpeta() + QStringLiteral("/diario-%1-%2.jsonl")
                           .arg(d.year(), 4, 10, QLatin1Char('0'))
                           .arg(d.month(), 2, 10, QLatin1Char('0'));
}

QString agregarLinea(const QString &archivo, const QByteArray &linea)
{
    QStringList creadas;
    QString causa = prepararCarpeta(QFileInfo(archivo).absolutePath(), creadas);
    if (!causa.isEmpty()) {
        quitarCarpetas(creadas);
        return causa;
    }
    const QByteArray ruta = QFile::encodeName(archivo);
    bool creado = false;
    const int fd = abrirBloqueado(ruta, creado, causa);
    if (fd < 0) {
        quitarCarpetas(creadas);
        return causa;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        causa = causaSistema(errno);
    } else if (!S_ISREG(st.st_mode)) {
        causa = QStringLiteral("no es un archivo común");
    } else {
        if ((st.st_mode & 077) != 0 && st.st_uid == ::getuid())
            ::fchmod(fd, st.st_mode & 0700);
        const QByteArray datos = linea + '\n';
        ssize_t n;
        while ((n = ::write(fd, datos.constData(), datos.size())) < 0 && errno == EINTR) {
        }
        if (n < 0)
            causa = causaSistema(errno);
        else if (n != datos.size())
            causa = QStringLiteral("se escribieron %1 de %2 bytes").arg(n).arg(datos.size());
        else if (::fsync(fd) != 0)
            causa = QStringLiteral("no se pudo asentar en el disco: ") + causaSistema(errno);
        // A line that is not wholly on disk is taken out again: the file
        // holds whole records only. The lock keeps other writers out.
        if (!causa.isEmpty() && n > 0)
            ::ftruncate(fd, st.st_size);
    }
    if (!causa.isEmpty() && creado)
        ::unlink(ruta.constData());
    ::close(fd);
    if (!causa.isEmpty())
        quitarCarpetas(creadas);
    return causa;
}

QString avisoFalla(const QString &archivo, const QString &causa)
{
    return QStringLiteral("No se pudo escribir en el diario de borrados «%1»: %2.\n"
                          "La operación no se vio afectada, pero no quedó registrada en el diario.")
        .arg(archivo, causa);
}

// --- The database ------------------------------------------------------------

BaseDatos sinSecretos(const QString &driver, const QString &nombre)
{
    if (!driver.startsWith(QLatin1String("QODBC")) || !nombre.contains(QLatin1Char('=')))
        return {driver, nombre};
    // An ODBC connection string: key=value pairs split by ';', a value may be
    // in braces and hold ';'. Only what names the database is kept.
    QStringList partes;
    qsizetype i = 0;
    while (i < nombre.size()) {
        qsizetype j = i;
        bool llave = false;
        while (j < nombre.size() && (llave || nombre.at(j) != QLatin1Char(';'))) {
            if (nombre.at(j) == QLatin1Char('{'))
                llave = true;
            else if (nombre.at(j) == QLatin1Char('}'))
                llave = false;
            ++j;
        }
        const QString parte = nombre.mid(i, j - i);
        const QString clave = parte.section(QLatin1Char('='), 0, 0).trimmed().toUpper();
        if (clave == QLatin1String("DSN") || clave == QLatin1String("DRIVER") || clave == QLatin1String("DATABASE"))
            partes << parte.trimmed();
        i = j + 1;
    }
    return {driver, partes.join(QLatin1Char(';'))};
}

std::optional<BaseDatos> baseConfigurada()
{
    // The component reads its parameter file through QSettings, which parses
    // a file once per process and keeps what it read: only the first reader
    // of a file hears that it is malformed. So the journal neither opens the
    // component's file with QSettings nor asks QSettings where it lies (that
    // parses it too), and reads a private copy instead.
    QString ruta = qEnvironmentVariable("QVXMAIN_INI");
    if (ruta.isEmpty()) {
        const QString propio = QStringLiteral("/Corvalith/QvxMain.ini");
        const QString usuario = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + propio;
        const QString sistema = QLibraryInfo::path(QLibraryInfo::SettingsPath) + propio;
        ruta = QFileInfo(usuario).isFile() || !QFileInfo(sistema).isFile() ? usuario : sistema;
    }
    QFile original(ruta);
    if (!QFileInfo(ruta).isFile() || !original.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray contenido = original.readAll();
    QTemporaryFile copia(QDir::tempPath() + QStringLiteral("/tarquelvimostan-parametros-XXXXXX.ini"));
    if (!copia.open() || copia.write(contenido) != contenido.size() || !copia.flush())
        return std::nullopt;
    copia.close();
    QSettings s(copia.fileName(), QSettings::IniFormat);
    const auto texto = [&s](const QString &clave) {
        const QVariant v = s.value(clave);
        return (v.typeId() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(',')) : v.toString())
            .trimmed();
    };
    for (const QString &grupo : s.childGroups()) {
        if (grupo.compare(QLatin1String("HISTORIAL"), Qt::CaseInsensitive) != 0)
            continue;
        s.beginGroup(grupo);
        const BaseDatos b = sinSecretos(texto(QStringLiteral("driver")), texto(QStringLiteral("database")));
        s.endGroup();
        return b;
    }
    return std::nullopt;
}

// --- The system log ----------------------------------------------------------

QByteArray lineaSyslog(const Registro &r)
{
    qlonglong filas = 0;
    int errores = 0;
    for (const Sentencia &s : r.sentencias) {
        filas += s.filas.value_or(0);
        errores += s.error ? 1 : 0;
    }
    const QByteArray validacion = !r.validacion ? "-" : *r.validacion ? "ok" : "fallo";
    QByteArray out = "resultado=" + textoResultado(r.resultado).toLatin1();
    out += " boton=" + cadenaJson(r.boton);
    out += " despacho=" + cadenaJson(r.despacho);
    out += " usuario=" + cadenaJson(r.usuario);
    out += " validacion=" + validacion;
    out += " sentencias=" + QByteArray::number(r.sentencias.size());
    out += " errores=" + QByteArray::number(errores);
    out += " filas=" + QByteArray::number(filas);
    out += " copiados=" + QByteArray::number(r.copiados.size());
    out += " base=" + (r.base ? cadenaJson(r.base->driver + QLatin1Char(' ') + r.base->nombre) : QByteArray("-"));
    return out;
}

bool syslogActivado()
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TARQUELVIMOSTAN"));
    s.setFallbacksEnabled(false);
    return s.value(QLatin1String(claveSyslog)).toString().trimmed() != QLatin1String("0");
}

bool enviarSyslog(const Registro &r)
{
    const int prioridad = esCompleto(r.resultado) ? LOG_NOTICE : LOG_WARNING;
    const QByteArray mensaje = lineaSyslog(r);
    const QByteArray socket = qgetenv(variableSocketSyslog);
    if (!socket.isEmpty()) {
        const QByteArray datagrama = '<' + QByteArray::number(LOG_USER | prioridad) + '>' +
                                     marcaRfc3164(QDateTime::currentDateTime()) + ' ' +
                                     QSysInfo::machineHostName().toUtf8() + ' ' + identidadSyslog + '[' +
                                     QByteArray::number(::getpid()) + "]: " + mensaje;
        return enviarASocket(socket, datagrama);
    }
    ::openlog(identidadSyslog, LOG_PID, LOG_USER);
    ::syslog(LOG_USER | prioridad, "%s", mensaje.constData());
    ::closelog();
    return true;
}

} // namespace journal
