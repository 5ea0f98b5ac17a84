#include "journal/Diario.h"

#include "ProgramInfo.h"
#include "platform/JournalFile.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"
#include "platform/SystemLog.h"
#include "platform/UserInfo.h"
#include "widgets/EventPump.h"
#include "widgets/MessageBox.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace journal
{

// Shared by the flush's thread and whoever waits for it.
struct Asiento {
    std::mutex mutex;
    std::condition_variable listo;
    bool hecho = false;

    bool terminado()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return hecho;
    }
    // Waits at most the given time; answers whether the flush has ended.
    bool esperar(std::chrono::milliseconds plazo)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return listo.wait_for(lock, plazo, [this] { return hecho; });
    }
};

namespace
{

// How long the first statement waits for the opening line's flush, and the
// program's end for the last records'.
constexpr std::chrono::seconds plazoApertura{2};
constexpr std::chrono::seconds plazoAsentados{5};

// The records whose flush to the disk has not been waited for. A flush runs
// on a thread of its own: a disk that takes its time holds that thread, never
// the window.
struct Asentados {
    std::mutex mutex;
    std::vector<std::shared_ptr<Asiento>> pendientes;
    // Set once the program has stopped waiting at its end: a flush that
    // ends later no longer reaches the application, which is going away.
    bool cerrado = false;
};

Asentados &asentados()
{
    // Never destroyed: a flush may still be running while the program ends.
    static auto *a = new Asentados;
    return *a;
}

// The title of the program's message boxes: "Tarquelvimostan - v.1.1.0".
QString tituloAviso()
{
    return QStringLiteral("%1 - v.%2.%3.%4")
        .arg(QLatin1String(programinfo::title))
        .arg(programinfo::major)
        .arg(programinfo::minor)
        .arg(programinfo::revision);
}

// Runs flush on a thread of its own, then then(its outcome) there. Without a
// thread to be had, both run here.
std::shared_ptr<Asiento> asentar(std::function<QString()> flush, std::function<void(const QString &)> then = {})
{
    auto asiento = std::make_shared<Asiento>();
    const auto job = [asiento, flush = std::move(flush), then = std::move(then)] {
        const QString causa = flush();
        if (then)
            then(causa);
        std::lock_guard<std::mutex> lock(asiento->mutex);
        asiento->hecho = true;
        asiento->listo.notify_all();
    };
    try {
        std::thread(job).detach();
    } catch (const std::system_error &) {
        job();
    }
    return asiento;
}

// Hands a record's flush to its thread. A failure reaches the operator as the
// warning box of a record not written, from the window's event loop.
void asentarRegistro(const QString &archivo, std::function<QString()> flush)
{
    std::shared_ptr<Asiento> asiento = asentar(std::move(flush), [archivo](const QString &causa) {
        if (causa.isEmpty())
            return;
        std::lock_guard<std::mutex> lock(asentados().mutex);
        if (asentados().cerrado)
            return;
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [aviso = avisoFalla(archivo, causa)] { msgbox::warning(tituloAviso(), aviso); },
                Qt::QueuedConnection);
    });
    std::lock_guard<std::mutex> lock(asentados().mutex);
    auto &p = asentados().pendientes;
    // What has ended is dropped; what runs is waited for at the end.
    p.erase(std::remove_if(p.begin(), p.end(), [](const std::shared_ptr<Asiento> &x) { return x->terminado(); }),
            p.end());
    p.push_back(std::move(asiento));
}

} // namespace

void esperarAsentados()
{
    std::vector<std::shared_ptr<Asiento>> pendientes;
    {
        std::lock_guard<std::mutex> lock(asentados().mutex);
        pendientes.swap(asentados().pendientes);
    }
    // Bounded: each line is already written, so a disk that never answers
    // an fsync costs only the confirmation that it is on the disk, not the
    // line; the program does not wait for such a disk for ever.
    const auto limite = std::chrono::steady_clock::now() + plazoAsentados;
    for (const auto &p : pendientes) {
        const auto queda =
            std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        if (queda.count() <= 0 || !p->esperar(queda))
            break;
    }
    std::lock_guard<std::mutex> lock(asentados().mutex);
    asentados().cerrado = true;
}

// --- The run ---------------------------------------------------------------

Ejecucion::Ejecucion(const QString &boton, const QString &despacho)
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
        causa = agregarLinea(archivoDelMes(m_registro.inicio), aJsonApertura(m_registro), &flush);
        if (causa.isEmpty() && flush)
            m_apertura = asentar(std::move(flush));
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
    m_registro.fin = QDateTime::currentDateTime();
    m_registro.resultado = m_registro.resultadoSegunDatos();
    try {
        m_archivo = archivoDelMes(m_registro.inicio);
        std::function<QString()> flush;
        const QString causa = agregarLinea(m_archivo, aJson(m_registro), &flush);
        if (!causa.isEmpty())
            m_aviso = avisoFalla(m_archivo, causa);
        else if (flush)
            asentarRegistro(m_archivo, std::move(flush));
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
    // The window stays painted while another process holds the lock; its
    // input waits, as during the rest of the command.
    return platform::appendPrivateLine(
        archivo, linea, esperaBloqueo, [] { platform::flushEvents(); }, flush);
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
