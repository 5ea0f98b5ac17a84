#include "journal/Diario.h"

#include "journal/Lectura.h"

#include "ProgramInfo.h"
#include "platform/JournalFile.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"
#include "platform/SystemLog.h"
#include "platform/UserInfo.h"
#include "widgets/EventPump.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace journal
{

// One piece of work for the journal's thread (a line's append, its flush),
// shared by the thread and whoever waits for it.
struct Asiento {
    std::mutex mutex;
    std::condition_variable listo;
    bool empezado = false;
    bool abandonado = false;
    bool hecho = false;
    // The work's answer: the cause of a failure, or empty.
    QString causa;

    void terminar(const QString &c = QString())
    {
        std::lock_guard<std::mutex> lock(mutex);
        causa = c;
        hecho = true;
        listo.notify_all();
    }
    // Waits at most the given time; answers whether the work has ended.
    bool esperar(std::chrono::milliseconds plazo)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return listo.wait_for(lock, plazo, [this] { return hecho; });
    }
    // Taken by the thread before it runs the work: false when its waiter
    // gave up on it first, and then it is not run at all.
    bool empezar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (abandonado)
            return false;
        empezado = true;
        return true;
    }
    // The waiter's giving up: false when the work ended meanwhile, and its
    // answer holds.
    bool abandonar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (hecho)
            return false;
        abandonado = true;
        return true;
    }
    QString respuesta()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return causa;
    }
};

namespace
{

// How long the first statement waits for the opening line's flush, and the
// journal's end for the last records'.
constexpr std::chrono::seconds plazoApertura{2};
constexpr std::chrono::seconds plazoAsentados{5};
// How long the window waits for a line's append on the journal's thread:
// the lock's own wait and a margin. Past it the folder is taken for one that
// does not answer (a share whose server is gone) and the line for not
// written.
constexpr std::chrono::seconds plazoLinea{3};
// How long a line's writing may take before the window is repainted while
// it waits.
constexpr std::chrono::milliseconds primeraEspera{100};

// Whether the caller is the window's thread, which keeps being painted while
// it waits.
bool enLaVentana()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Waits for the work, at most plazo, repainting the window meanwhile (its
// input waits, as during the rest of the command). Answers whether it ended.
bool esperarRepintando(Asiento &a, std::chrono::milliseconds plazo)
{
    const auto limite = std::chrono::steady_clock::now() + plazo;
    // A sound disk answers well within the first wait, which repaints
    // nothing: a removal then paints as often as it would without the
    // journal, and only a folder that keeps the window waiting has it
    // repainted meanwhile.
    if (a.esperar(std::min(primeraEspera, plazo)))
        return true;
    const bool repintar = enLaVentana();
    while (!a.esperar(std::chrono::milliseconds(16))) {
        if (std::chrono::steady_clock::now() >= limite)
            return false;
        if (repintar)
            platform::flushEvents();
    }
    return true;
}

QString sinRespuesta(const QString &archivo)
{
    return QStringLiteral("la carpeta «%1» no respondió dentro del límite de %2 s")
        .arg(QDir::toNativeSeparators(QFileInfo(archivo).absolutePath()), QString::number(plazoLinea.count()));
}

struct Trabajo {
    std::function<QString()> tarea;
    QString archivo;
    bool reportar = false;
    std::shared_ptr<Asiento> asiento;
};

} // namespace

// The work waiting for the thread. The thread runs while there is some to
// run and leaves when the queue is empty; the next line starts it again. It
// holds this too: should a disk hold it past the journal's end, it still has
// what it works on. A thread that a file system holds in the kernel past a
// wait's bound is left behind: it leaves once it returns, and a new one takes
// the queue.
struct Diario::Cola : std::enable_shared_from_this<Diario::Cola> {
    std::mutex mutex;
    // Signalled when the thread has left, the queue empty.
    std::condition_variable vacia;
    std::deque<Trabajo> pendientes;
    // Whether the thread is in its loop: it takes all the work queued
    // meanwhile.
    bool activa = false;
    std::thread hilo;
    // The thread's turn: one left behind sees a newer one and leaves.
    unsigned generacion = 0;

    // Taken while the callback runs and while it is replaced, so that one
    // replaced is never called again.
    std::mutex avisoMutex;
    AvisoFalla aviso;

    void ejecutar(Trabajo &t)
    {
        if (!t.asiento->empezar()) {
            t.asiento->terminar();
            return;
        }
        QString causa;
        try {
            causa = t.tarea();
        } catch (const std::exception &e) {
            causa = QString::fromLocal8Bit(e.what());
        } catch (...) {
            causa = QStringLiteral("error inesperado");
        }
        if (t.reportar && !causa.isEmpty()) {
            try {
                std::lock_guard<std::mutex> lock(avisoMutex);
                if (aviso)
                    aviso(avisoFalla(t.archivo, causa));
            } catch (...) {
            }
        }
        t.asiento->terminar(causa);
    }

    void bucle(unsigned turno)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (turno == generacion && !pendientes.empty()) {
            Trabajo t = std::move(pendientes.front());
            pendientes.pop_front();
            lock.unlock();
            ejecutar(t);
            lock.lock();
        }
        if (turno != generacion)
            return;
        activa = false;
        vacia.notify_all();
    }

    // Starts the thread for the queue; false when the system has none to
    // give. Called with mutex held.
    bool iniciar()
    {
        try {
            hilo = std::thread([cola = shared_from_this(), turno = generacion] { cola->bucle(turno); });
        } catch (const std::system_error &) {
            return false;
        }
        activa = true;
        return true;
    }
};

Diario::Diario() : m_cola(std::make_shared<Cola>()) {}

Diario::~Diario()
{
    alFallar({});
    esperarAsentados();
    std::lock_guard<std::mutex> lock(m_cola->mutex);
    if (!m_cola->hilo.joinable())
        return;
    // A thread out of its loop has only to return. One that a disk holds
    // past the bound is left to the end of the process, which follows: the
    // line is written already, only its confirmation is missing, and the
    // program does not wait for such a disk for ever.
    if (!m_cola->activa)
        m_cola->hilo.join();
    else
        m_cola->hilo.detach();
}

Ejecucion Diario::ejecucion(const QString &boton, const QString &despacho) { return Ejecucion(*this, boton, despacho); }

void Diario::alFallar(AvisoFalla aviso)
{
    std::lock_guard<std::mutex> lock(m_cola->avisoMutex);
    m_cola->aviso = std::move(aviso);
}

void Diario::esperarAsentados()
{
    // Bounded: each line is already written, so a disk that never answers
    // an fsync costs only the confirmation that it is on the disk, not the
    // line; the program does not wait for such a disk for ever.
    std::unique_lock<std::mutex> lock(m_cola->mutex);
    m_cola->vacia.wait_for(lock, plazoAsentados, [this] { return !m_cola->activa; });
}

std::shared_ptr<Asiento> Diario::encargar(std::function<QString()> tarea, const QString &archivo, bool reportar)
{
    Trabajo t{std::move(tarea), archivo, reportar, std::make_shared<Asiento>()};
    std::shared_ptr<Asiento> asiento = t.asiento;
    {
        std::lock_guard<std::mutex> lock(m_cola->mutex);
        m_cola->pendientes.push_back(std::move(t));
        if (m_cola->activa)
            return asiento;
        // The last thread has left its loop (it needs the lock no more): it
        // ends at once.
        if (m_cola->hilo.joinable())
            m_cola->hilo.join();
        if (m_cola->iniciar())
            return asiento;
        t = std::move(m_cola->pendientes.back());
        m_cola->pendientes.pop_back();
    }
    // Without a thread to be had, the work runs here.
    m_cola->ejecutar(t);
    return asiento;
}

void Diario::dejarAtras()
{
    std::lock_guard<std::mutex> lock(m_cola->mutex);
    if (!m_cola->activa)
        return;
    // Never joined here: the thread may be in the kernel for as long as the
    // file system pleases. It leaves once it returns, seeing the new turn.
    ++m_cola->generacion;
    m_cola->activa = false;
    if (m_cola->hilo.joinable())
        m_cola->hilo.detach();
    m_cola->vacia.notify_all();
    if (!m_cola->pendientes.empty())
        m_cola->iniciar();
}

QString Diario::enSuHilo(std::function<QString()> tarea, const QString &archivo)
{
    const std::shared_ptr<Asiento> a = encargar(std::move(tarea), QString(), false);
    if (esperarRepintando(*a, plazoLinea) || !a->abandonar())
        return a->respuesta();
    dejarAtras();
    return sinRespuesta(archivo);
}

QString Diario::escribir(const QString &archivo, const QByteArray &linea, std::function<QString()> &flush)
{
    // The flush comes back through the work's own copy: one given up on
    // keeps it to itself.
    auto suyo = std::make_shared<std::function<QString()>>();
    const QString causa =
        enSuHilo([archivo, linea, suyo] { return agregarLinea(archivo, linea, suyo.get()); }, archivo);
    if (causa.isEmpty())
        flush = std::move(*suyo);
    return causa;
}

QStringList Diario::limpiarResguardos()
{
    try {
        const QDateTime ahora = QDateTime::currentDateTime();
        const QString dir = carpeta();
        const int dias = diasDeResguardo();
        // The thread's own copy: one given up on keeps it to itself.
        auto problemas = std::make_shared<QStringList>();
        const QString causa = enSuHilo(
            [problemas, dir, dias, ahora] {
                *problemas = eliminarResguardosViejos(dir, dias, ahora);
                return QString();
            },
            archivoDelMes(ahora));
        // Past the bound the work goes on, on the thread left to it; each
        // file it removes is on record first.
        if (!causa.isEmpty())
            return {QStringLiteral("No se terminó de eliminar los resguardos viejos de «%1» al empezar: %2; "
                                   "sigue mientras el programa funciona.")
                        .arg(QDir::toNativeSeparators(dir), causa)};
        return *problemas;
    } catch (const std::exception &e) {
        return {QString::fromLocal8Bit(e.what())};
    }
}

// --- The run ---------------------------------------------------------------

Ejecucion::Ejecucion(Diario &diario, const QString &boton, const QString &despacho) : m_diario(diario)
{
    m_registro.inicio = QDateTime::currentDateTime();
    m_registro.boton = boton;
    m_registro.despacho = despacho;
    m_registro.version = QString::fromLatin1(programinfo::version);
    try {
        m_registro.ejecucion = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_registro.usuario = platform::userName();
        m_registro.equipo = platform::hostName();
    } catch (...) {
        // What cannot be learnt stays empty; the run must not fail for it.
    }
}

Ejecucion::~Ejecucion()
{
    if (!m_terminada)
        terminar();
}

void Ejecucion::componentePreparado(automation::Object &qvx) noexcept
{
    try {
        m_registro.base = baseDe(qvx);
    } catch (...) {
    }
    abrir();
}

void Ejecucion::antesDeSentencia() noexcept
{
    if (!m_apertura)
        return;
    try {
        // Usually over while the component connected. The window stays
        // painted meanwhile; its input waits, as during the rest of the
        // command. Bounded, as the file's lock is: the line is written
        // already, and a disk that never confirms it must not hold the
        // removal for ever.
        const auto limite = std::chrono::steady_clock::now() + plazoApertura;
        while (!m_apertura->esperar(std::chrono::milliseconds(16)) && std::chrono::steady_clock::now() < limite)
            platform::flushEvents();
    } catch (...) {
    }
    m_apertura.reset();
}

QString Ejecucion::abrir()
{
    if (m_abierta || m_terminada)
        return {};
    m_abierta = true;
    QString causa;
    try {
        std::function<QString()> flush;
        causa = m_diario.escribir(archivoDelMes(m_registro.inicio), aJsonApertura(m_registro), flush);
        if (causa.isEmpty() && flush)
            m_apertura = m_diario.encargar(std::move(flush), QString(), false);
        if (syslogActivado())
            platform::writeSystemLog(identidadSyslog, platform::LogPriority::Notice, lineaSyslogApertura(m_registro),
                                     qgetenv(variableSocketSyslog));
    } catch (const std::exception &e) {
        causa = QString::fromLocal8Bit(e.what());
    } catch (...) {
        causa = QStringLiteral("error inesperado");
    }
    return causa;
}

QString Ejecucion::terminar()
{
    if (m_terminada)
        return m_aviso;
    m_terminada = true;
    // Closed before the record is written, so that the record holds its digest.
    const QString avisoResguardo = cerrarResguardo();
    m_registro.fin = QDateTime::currentDateTime();
    m_registro.resultado = m_registro.resultadoSegunDatos();
    try {
        m_archivo = archivoDelMes(m_registro.inicio);
        std::function<QString()> flush;
        const QString causa = m_diario.escribir(m_archivo, aJson(m_registro), flush);
        if (!causa.isEmpty()) {
            m_aviso = avisoFalla(m_archivo, causa);
            // So that the reader can tell this run from a killed one.
            const Registro r = m_registro;
            const QString archivo = m_archivo;
            m_diario.enSuHilo([r, archivo, causa] { return anotarSinDiario(r, archivo, causa); },
                              QDir(carpetaNotas()).filePath(QFileInfo(archivo).fileName()));
        } else if (flush)
            m_diario.encargar(std::move(flush), m_archivo, true);
        if (syslogActivado())
            enviarSyslog(m_registro);
    } catch (const std::exception &e) {
        m_aviso = avisoFalla(m_archivo, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        m_aviso = avisoFalla(m_archivo, QStringLiteral("error inesperado"));
    }
    if (!avisoResguardo.isEmpty())
        m_aviso = m_aviso.isEmpty() ? avisoResguardo : m_aviso + QStringLiteral("\n\n") + avisoResguardo;
    return m_aviso;
}

void Ejecucion::iniciarResguardo()
{
    m_resguardoIniciado = true;
    if (diasDeResguardo() == 0) {
        m_registro.resguardo = ResguardoRegistrado{
            {},
            {},
            QStringLiteral("no se guardan las filas borradas: la retención fijada para el equipo es de 0 días")};
        return;
    }
    const QString nombre = nombreResguardo(m_registro.ejecucion);
    m_registro.resguardo = ResguardoRegistrado{nombre, {}, {}};
    auto resguardo = std::make_shared<Resguardo>(QDir(carpeta()).filePath(nombre));
    m_resguardo = resguardo;
    const EncabezadoResguardo e{formatoResguardo,
                                m_registro.ejecucion,
                                m_registro.inicio,
                                m_registro.despacho,
                                QLatin1String(programinfo::historyEntity),
                                m_registro.base};
    const QString causa = m_diario.enSuHilo([resguardo, e] { return resguardo->abrir(e); }, resguardo->archivo());
    if (!causa.isEmpty())
        fallaResguardo(causa);
}

void Ejecucion::fallaResguardo(const QString &causa)
{
    // The first failure is the one that stopped the file; nothing more is
    // handed to it.
    if (m_registro.resguardo && m_registro.resguardo->causa.isEmpty())
        m_registro.resguardo->causa = causa;
    m_resguardo.reset();
}

void Ejecucion::filasBorradas(const TablaResguardada &tabla) noexcept
{
    try {
        if (m_terminada)
            return;
        if (!m_resguardoIniciado)
            iniciarResguardo();
        if (!m_resguardo)
            return;
        if (const QString mal = revisarTabla(tabla); !mal.isEmpty()) {
            fallaResguardo(mal);
            return;
        }
        // The line is made here: the journal's thread is bounded by the
        // time a disk takes to answer, not by the size of a table's rows.
        const QByteArray linea = aJsonTabla(tabla);
        const qsizetype filas = tabla.filas.size();
        const std::shared_ptr<Resguardo> resguardo = m_resguardo;
        const QString causa = m_diario.enSuHilo(
            [resguardo, linea, filas] { return resguardo->agregarLineaDeTabla(linea, filas); }, resguardo->archivo());
        if (!causa.isEmpty())
            fallaResguardo(causa);
    } catch (const std::exception &e) {
        fallaResguardo(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        fallaResguardo(QStringLiteral("error inesperado"));
    }
}

void Ejecucion::filasNoGuardadas(const QString &causa) noexcept
{
    try {
        if (m_terminada)
            return;
        if (!m_resguardoIniciado) {
            if (diasDeResguardo() == 0) {
                iniciarResguardo();
                return;
            }
            m_resguardoIniciado = true;
            m_registro.resguardo = ResguardoRegistrado{{}, {}, causa};
            return;
        }
        fallaResguardo(causa);
    } catch (...) {
    }
}

QString Ejecucion::cerrarResguardo()
{
    try {
        if (m_resguardo) {
            const std::shared_ptr<Resguardo> resguardo = m_resguardo;
            auto huella = std::make_shared<QByteArray>();
            const QString causa = m_diario.enSuHilo([resguardo, huella] { return resguardo->cerrar(huella.get()); },
                                                    resguardo->archivo());
            if (causa.isEmpty())
                m_registro.resguardo->sha256 = QString::fromLatin1(*huella);
            else
                fallaResguardo(causa);
            m_resguardo.reset();
        }
    } catch (const std::exception &e) {
        fallaResguardo(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        fallaResguardo(QStringLiteral("error inesperado"));
    }
    if (!m_registro.resguardo || m_registro.resguardo->archivo.isEmpty() || m_registro.resguardo->causa.isEmpty())
        return {};
    return QStringLiteral("No se pudo guardar el resguardo de las filas borradas «%1»: %2.\n"
                          "La operación no se vio afectada, pero sus filas no se podrán restaurar desde él.")
        .arg(QDir::toNativeSeparators(QDir(carpeta()).filePath(m_registro.resguardo->archivo)),
             m_registro.resguardo->causa);
}

// Each report runs on the procedures' error paths too, so it must not throw.
template <typename F> void Ejecucion::anotar(F cambio) noexcept
{
    try {
        if (!m_terminada)
            cambio(m_registro);
    } catch (...) {
    }
}

void Ejecucion::validacion(bool ok) noexcept
{
    anotar([&](Registro &r) { r.validacion = ok; });
}

void Ejecucion::sentencia(const QString &tabla, std::optional<qlonglong> filas) noexcept
{
    anotar([&](Registro &r) { r.sentencias.append(SentenciaRegistrada{tabla, filas, std::nullopt, 0}); });
}

void Ejecucion::sentenciaFallida(const QString &tabla, int numero, const QString &descripcion, int paso,
                                 std::optional<qlonglong> filas) noexcept
{
    anotar([&](Registro &r) {
        r.sentencias.append(SentenciaRegistrada{tabla, filas, Error{numero, descripcion}, paso});
    });
}

void Ejecucion::errorBorrado(int numero, const QString &descripcion) noexcept
{
    anotar([&](Registro &r) { r.errorBorrado = Error{numero, descripcion}; });
}

void Ejecucion::borrado(bool resultado) noexcept
{
    anotar([&](Registro &r) { r.borrado = resultado; });
}

void Ejecucion::volverAProcesar(bool marcado) noexcept
{
    anotar([&](Registro &r) { r.volverAProcesar = marcado; });
}

void Ejecucion::copiado(const QString &origen, const QString &destino) noexcept
{
    anotar([&](Registro &r) { r.copiados.append(Archivo{origen, destino}); });
}

void Ejecucion::errorCopia(int numero, const QString &descripcion) noexcept
{
    anotar([&](Registro &r) { r.errorCopia = Error{numero, descripcion}; });
}

void Ejecucion::faltaOrigen(const QString &ruta) noexcept
{
    anotar([&](Registro &r) { r.faltantes.append(ruta); });
}

// --- Files -----------------------------------------------------------------

QString carpeta() { return platform::journalFolder(); }

QString archivoDelMes(const QDateTime &momento)
{
    const QDate d = momento.date();
    return carpeta() + QStringLiteral("/diario-%1-%2.jsonl")
                           .arg(d.year(), 4, 10, QLatin1Char('0'))
                           .arg(d.month(), 2, 10, QLatin1Char('0'));
}

QString agregarLinea(const QString &archivo, const QByteArray &linea, std::function<QString()> *flush)
{
    // Called on the window's thread (a program without a journal thread),
    // the window stays painted while another process holds the lock; its
    // input waits, as during the rest of the command.
    std::function<void()> mientras;
    if (enLaVentana())
        mientras = [] { platform::flushEvents(); };
    return platform::appendPrivateLine(archivo, linea, esperaBloqueo, mientras, flush);
}

QString avisoFalla(const QString &archivo, const QString &causa)
{
    return QStringLiteral("No se pudo escribir en el diario de borrados «%1»: %2.\n"
                          "La operación no se vio afectada, pero no quedó registrada en el diario.")
        .arg(archivo, causa);
}

// --- The database ------------------------------------------------------------

std::optional<BaseDatos> baseDe(automation::Object &qvx)
{
    // The component owns its parameters: it describes the entity without
    // connecting, and answers only what names the database.
    try {
        const QVariantMap d =
            qvx.call(QStringLiteral("describeEntity"), {QLatin1String(programinfo::historyEntity)}).data.toMap();
        if (d.isEmpty())
            return std::nullopt;
        return BaseDatos{d.value(QStringLiteral("driver")).toString(), d.value(QStringLiteral("database")).toString()};
    } catch (const std::exception &) {
        // A component that cannot say: the record names no database.
        return std::nullopt;
    }
}

// --- The system log ----------------------------------------------------------

QByteArray lineaSyslog(const Registro &r)
{
    qlonglong filas = 0;
    int errores = 0;
    for (const SentenciaRegistrada &s : r.sentencias) {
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
    if (!r.ejecucion.isEmpty())
        out += " ejecucion=" + r.ejecucion.toLatin1();
    return out;
}

QByteArray lineaSyslogApertura(const Registro &r)
{
    QByteArray out = "apertura ejecucion=" + r.ejecucion.toLatin1();
    out += " boton=" + cadenaJson(r.boton);
    out += " despacho=" + cadenaJson(r.despacho);
    out += " usuario=" + cadenaJson(r.usuario);
    out += " base=" + (r.base ? cadenaJson(r.base->driver + QLatin1Char(' ') + r.base->nombre) : QByteArray("-"));
    return out;
}

bool syslogActivado()
{
    return platform::getSetting(QLatin1String(programinfo::settingsApplication),
                                QLatin1String(programinfo::settingsSection), QLatin1String(claveSyslog), QString())
               .trimmed() != QLatin1String("0");
}

bool enviarSyslog(const Registro &r)
{
    return platform::writeSystemLog(
        identidadSyslog, esCompleto(r.resultado) ? platform::LogPriority::Notice : platform::LogPriority::Warning,
        lineaSyslog(r), qgetenv(variableSocketSyslog));
}

} // namespace journal
