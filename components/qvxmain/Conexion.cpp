#include "Conexion.h"

#include "Errores.h"
#include "Worker.h"

#include <QtCore/QStringList>

#include <algorithm>

using automation::AutomationError;
using automation::Value;

namespace qvx
{

namespace
{

// Why a statement text cannot go to a driver, or empty when it can. A NUL
// ends the text early for a driver that reads it as a C string, and half a
// UTF-16 character is read differently by each driver and by each character
// conversion between it and the server: in either case what the server sees
// is not what was built.
QString malformed(const QString &sql)
{
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isNull())
            return QStringLiteral("contiene un carácter nulo en la posición %1").arg(i + 1);
        if (c.isHighSurrogate() && i + 1 < sql.size() && sql.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return QStringLiteral("contiene medio carácter (un sustituto UTF-16 suelto, U+%1) en la posición %2")
                .arg(QString::number(c.unicode(), 16).toUpper())
                .arg(i + 1);
    }
    return {};
}

// What the batch's job throws out of its transport once the caller gave up
// on the batch: nothing more is sent.
struct LoteAbandonado {
};

QString nombreDeClase(Valor::Clase clase)
{
    switch (clase) {
    case Valor::Texto:
        return QStringLiteral("texto");
    case Valor::Entero:
        return QStringLiteral("entero");
    case Valor::Real:
        return QStringLiteral("real");
    case Valor::Binario:
        return QStringLiteral("binario");
    case Valor::Nulo:
        break;
    }
    return {};
}

// The rows a statement kept, in the types that cross the automation
// interface: the columns and their types, each row as a list of values, a
// value as its kind's name and its bytes, NULL as an invalid value.
QVariant comoAutomatizacion(const Resultado &r)
{
    if (!r.guardadas)
        return {};
    QVariantList filas;
    filas.reserve(qsizetype(r.guardadas->filas.size()));
    for (const std::vector<Valor> &fila : r.guardadas->filas) {
        QVariantList valores;
        valores.reserve(qsizetype(fila.size()));
        for (const Valor &v : fila) {
            if (v.clase == Valor::Nulo)
                valores.append(QVariant());
            else
                valores.append(
                    QVariantMap{{QStringLiteral("clase"), nombreDeClase(v.clase)}, {QStringLiteral("datos"), v.datos}});
        }
        filas.append(QVariant(valores));
    }
    return QVariantMap{{QStringLiteral("columnas"), r.guardadas->columnas},
                       {QStringLiteral("tipos"), r.guardadas->tipos},
                       {QStringLiteral("filas"), filas},
                       {QStringLiteral("completo"), r.completo},
                       {QStringLiteral("confirmadaAntes"), r.confirmadaAntes}};
}

} // namespace

// One announced batch, shared by the caller and the worker's job, which may
// outlive the Conexion.
struct Conexion::Lote {
    QStringList textos;
    std::vector<QString> tablas;
    // Caller's thread only: the next statement that ejecutar must be.
    std::size_t siguiente = 0;
    Handover relevo;
    // Under relevo's lock: each statement's result and when it came.
    std::vector<std::optional<Resultado>> resultados;
    std::vector<Handover::Clock::time_point> llegadas;
    bool abandonado = false;
};

Canal::Canal(std::shared_ptr<Transporte> transporte, std::shared_ptr<const Perfil> perfil, QString entity)
    : m_transporte(std::move(transporte)), m_perfil(std::move(perfil)), m_entity(std::move(entity))
{
}

void Canal::cerrar() { m_transporte->cerrar(); }

void Canal::interrumpir() { m_transporte->interrumpir(); }

void Canal::cortar() { m_transporte->cortar(); }

Conexion::Conexion(std::shared_ptr<Worker> worker, std::shared_ptr<Canal> canal, qint64 limitMs, int limitSeconds)
    : m_worker(std::move(worker)), m_canal(std::move(canal)), m_limitMs(limitMs), m_limitSeconds(limitSeconds)
{
}

Conexion::~Conexion()
{
    // A batch still going when its caller leaves (a removal ended by a
    // failure of its own) sends nothing more, and the release does not
    // wait for it: its statement on the wire ends on its own.
    if (m_lote) {
        Lote &lote = *m_lote;
        const bool pendiente = lote.relevo.locked([&] {
            const bool falta = std::any_of(lote.resultados.cbegin(), lote.resultados.cend(),
                                           [](const std::optional<Resultado> &r) { return !r; });
            if (falta)
                lote.abandonado = true;
            return falta;
        });
        if (pendiente)
            m_worker->abandon();
    }
    // After any job still running: a stuck one included.
    m_worker->post([canal = m_canal] { canal->cerrar(); });
}

void Conexion::setProperty(const QString &name, const QVariant &value)
{
    if (!sameMember(name, QStringLiteral("sql")))
        throw unknownMember(name);
    m_sql = value.toString();
}

Value Conexion::property(const QString &name)
{
    if (sameMember(name, QStringLiteral("filasGuardadas")))
        return Value(m_guardadas);
    if (!sameMember(name, QStringLiteral("sql")))
        throw unknownMember(name);
    return Value(QVariant(m_sql));
}

Value Conexion::call(const QString &member, const QVariantList &args)
{
    if (sameMember(member, QStringLiteral("anunciar"))) {
        if (args.size() != 2)
            expectArgs(member, args, 1);
        anunciar(args.at(0), args.size() == 2 && args.at(1).toBool());
        return {};
    }
    if (sameMember(member, QStringLiteral("filasGuardadas"))) {
        expectArgs(member, args, 0);
        return Value(m_guardadas);
    }
    if (!sameMember(member, QStringLiteral("ejecutar")))
        throw unknownMember(member);
    expectArgs(member, args, 0);
    return Value(QVariant(ejecutar()));
}

// Every statement is checked before any is sent, as ejecutar checks one: a
// bad one refuses the list with its own error. The batch then goes to the
// worker as one job, which hands each result over as it comes.
void Conexion::anunciar(const QVariant &lista, bool guardar)
{
    if (!m_perdida.isEmpty())
        throw AutomationError(ErrLimitExpired, m_perdida);
    if (m_lote && m_lote->siguiente < std::size_t(m_lote->textos.size()))
        throw AutomationError(ErrUnsupportedForm,
                              QStringLiteral("La conexión de la entidad «%1» tiene sentencias anunciadas que aún no "
                                             "se ejecutaron; no se aceptan otras")
                                  .arg(m_canal->entity()));
    const QMetaType tipo = lista.metaType();
    if (tipo != QMetaType::fromType<QStringList>() && tipo != QMetaType::fromType<QVariantList>())
        throw AutomationError(
            ErrUnsupportedForm,
            QStringLiteral("anunciar espera la lista de las sentencias para la entidad «%1»").arg(m_canal->entity()));
    const QStringList textos = lista.toStringList();
    if (textos.isEmpty())
        throw AutomationError(
            ErrNoStatement,
            QStringLiteral("No hay sentencias que anunciar en la conexión de la entidad «%1»").arg(m_canal->entity()));
    std::vector<Borrado> borrados;
    borrados.reserve(std::size_t(textos.size()));
    for (const QString &texto : textos)
        borrados.push_back(m_canal->leer(texto));

    auto lote = std::make_shared<Lote>();
    lote->textos = textos;
    for (const Borrado &b : borrados)
        lote->tablas.push_back(b.tabla);
    lote->resultados.resize(borrados.size());
    lote->llegadas.resize(borrados.size());
    const auto job = [canal = m_canal, lote, borrados = std::move(borrados), guardar] {
        try {
            canal->borrarTodos(borrados, guardar, [&lote](std::size_t i, Resultado r) {
                bool abandonado = false;
                lote->relevo.hand([&] {
                    abandonado = lote->abandonado;
                    if (abandonado || i >= lote->resultados.size() || lote->resultados[i])
                        return;
                    lote->resultados[i] = std::move(r);
                    lote->llegadas[i] = Handover::Clock::now();
                });
                if (abandonado)
                    throw LoteAbandonado();
            });
        } catch (...) {
        }
        // A statement whose answer the transport never handed over may
        // have run or not.
        lote->relevo.hand([&] {
            for (std::size_t i = 0; i < lote->resultados.size(); ++i)
                if (!lote->resultados[i])
                    lote->resultados[i] = Resultado{
                        0, std::make_exception_ptr(AutomationError(
                               ErrOutcomeUnknown,
                               QStringLiteral("La conexión de la entidad «%1» no dio el resultado de la sentencia en "
                                              "la tabla %2: se envió y no se sabe si se ejecutó (pudo haber borrado "
                                              "sus registros o no). Compruebe la tabla antes de volver a procesar el "
                                              "despacho")
                                   .arg(canal->entity(), lote->tablas[i])))};
        });
    };
    try {
        m_worker->start(job);
    } catch (const Worker::Abandoned &) {
        throw AutomationError(ErrLimitExpired,
                              QStringLiteral("El componente quedó sin respuesta de la base de datos en una sentencia "
                                             "anterior y no vuelve a usar sus conexiones; no se ejecuta la sentencia"));
    }
    m_lote = std::move(lote);
}

qlonglong Conexion::ejecutar()
{
    m_guardadas = QVariant();
    return m_lote ? ejecutarAnunciada() : ejecutarSola();
}

// The result of statement i is answered once in hand, at once when it came
// already. Its limit runs from when the caller starts waiting for it or
// when the statement before it was answered, whichever is later: the time
// the caller spends between two statements (a report box) is not the
// statement's.
qlonglong Conexion::ejecutarAnunciada()
{
    Lote &lote = *m_lote;
    const std::size_t i = lote.siguiente;
    if (i >= std::size_t(lote.textos.size()) || m_sql != lote.textos.at(qsizetype(i)))
        throw AutomationError(
            ErrUnsupportedForm,
            QStringLiteral("La sentencia para la entidad «%1» no es la siguiente de las anunciadas (%2); no se envía "
                           "a la base de datos")
                .arg(m_canal->entity(),
                     i < lote.tablas.size()
                         ? QStringLiteral("se esperaba la de la tabla %1").arg(lote.tablas[i])
                         : QStringLiteral("ya se ejecutaron las %1 anunciadas").arg(lote.textos.size())));
    lote.siguiente = i + 1;

    const auto enMano = [&lote, i] { return lote.resultados[i].has_value(); };
    bool cancelada = false;
    if (!lote.relevo.locked(enMano)) {
        if (m_limitMs < 0) {
            lote.relevo.waitUntil(enMano, std::nullopt);
        } else {
            const auto anterior =
                i == 0 ? Handover::Clock::time_point() : lote.relevo.locked([&] { return lote.llegadas[i - 1]; });
            const auto limite = std::max(Handover::Clock::now(), anterior) + std::chrono::milliseconds(m_limitMs);
            if (!lote.relevo.waitUntil(enMano, limite)) {
                cancelada = true;
                m_canal->interrumpir();
                if (!lote.relevo.waitUntil(enMano, limite + std::chrono::milliseconds(Worker::defaultGraceMs)))
                    abandonarLote(i);
            }
        }
    }
    Resultado r = lote.relevo.locked([&] { return std::move(*lote.resultados[i]); });
    if (!r.error) {
        m_guardadas = comoAutomatizacion(r);
        return r.filas;
    }
    try {
        std::rethrow_exception(r.error);
    } catch (const AutomationError &e) {
        // The server answered the cancel with the statement's failure: in
        // autocommit nothing of it stays.
        if (!cancelada || e.number() == ErrOutcomeUnknown || e.number() == ErrLimitExpired)
            throw;
        throw AutomationError(ErrLimitExpired,
                              QStringLiteral("La sentencia en la tabla %1 de la entidad «%2» no terminó dentro del "
                                             "límite de %3 s (timeout_sentencia) y se canceló (error %4: %5)")
                                  .arg(lote.tablas[i], m_canal->entity(), QString::number(m_limitSeconds),
                                       QString::number(e.number()), e.description()));
    }
}

// Statement i and every one after it: those sent and not answered may have
// run or not, those never sent did not run. The job is told to send nothing
// more (its next handover throws) before the count of those sent is read,
// and the transport counts a statement before it sends it, so that none is
// sent after being reported as not run.
bool Conexion::abandonarLote(std::size_t i)
{
    Lote &lote = *m_lote;
    const bool abandonado = lote.relevo.locked([&] {
        if (lote.resultados[i])
            return false;
        lote.abandonado = true;
        return true;
    });
    if (!abandonado)
        return false;
    m_canal->cortar();
    m_worker->abandon();
    const std::size_t enviadas = m_canal->enviadas();
    const QString &entity = m_canal->entity();
    m_perdida = QStringLiteral("La conexión de la entidad «%1» quedó sin respuesta de la base de datos en una "
                               "sentencia anterior y no se vuelve a usar; no se ejecuta la sentencia")
                    .arg(entity);
    lote.relevo.locked([&] {
        for (std::size_t j = i; j < lote.resultados.size(); ++j) {
            if (lote.resultados[j])
                continue;
            AutomationError e(ErrLimitExpired, m_perdida);
            if (j == i)
                e = AutomationError(ErrOutcomeUnknown,
                                    QStringLiteral("La base de datos de la entidad «%1» no respondió dentro del límite "
                                                   "de %2 s de la sentencia (timeout_sentencia) ni al pedido de "
                                                   "cancelarla: la sentencia en la tabla %3 se envió y no se sabe si "
                                                   "se ejecutó (pudo haber borrado sus registros o no); la conexión "
                                                   "no se vuelve a usar. Compruebe la tabla antes de volver a "
                                                   "procesar el despacho")
                                        .arg(entity, QString::number(m_limitSeconds), lote.tablas[j]));
            else if (j < enviadas)
                e = AutomationError(ErrOutcomeUnknown,
                                    QStringLiteral("La base de datos de la entidad «%1» dejó de responder en la "
                                                   "sentencia en la tabla %2: la sentencia en la tabla %3 se envió y "
                                                   "no se sabe si se ejecutó (pudo haber borrado sus registros o "
                                                   "no); la conexión no se vuelve a usar. Compruebe la tabla antes "
                                                   "de volver a procesar el despacho")
                                        .arg(entity, lote.tablas[i], lote.tablas[j]));
            lote.resultados[j] = Resultado{0, std::make_exception_ptr(e)};
        }
        return true;
    });
    return true;
}

qlonglong Conexion::ejecutarSola()
{
    const Borrado borrado = m_canal->leer(m_sql);
    if (!m_perdida.isEmpty())
        throw AutomationError(ErrLimitExpired, m_perdida);
    auto rows = std::make_shared<qlonglong>(0);
    bool cancelada = false;
    try {
        m_worker->run([canal = m_canal, b = borrado, rows] { *rows = canal->borrar(b); }, m_limitMs,
                      [canal = m_canal, &cancelada] {
                          cancelada = true;
                          canal->interrumpir();
                      });
    } catch (const Worker::Abandoned &) {
        // The statement was sent and neither it nor its cancel was
        // answered: the server may still run it, or may have run it
        // already. Nothing here can tell, so it is reported as such, never
        // as failed; the wire is cut so that the worker does not wait on.
        m_canal->cortar();
        m_perdida = QStringLiteral("La conexión de la entidad «%1» quedó sin respuesta de la base de datos en una "
                                   "sentencia anterior y no se vuelve a usar; no se ejecuta la sentencia")
                        .arg(m_canal->entity());
        throw AutomationError(ErrOutcomeUnknown,
                              QStringLiteral("La base de datos de la entidad «%1» no respondió dentro del límite de %2 "
                                             "s de la sentencia (timeout_sentencia) ni al pedido de cancelarla: la "
                                             "sentencia en la tabla %3 se envió y no se sabe si se ejecutó (pudo "
                                             "haber borrado sus registros o no); la conexión no se vuelve a usar. "
                                             "Compruebe la tabla antes de volver a procesar el despacho")
                                  .arg(m_canal->entity(), QString::number(m_limitSeconds), borrado.tabla));
    } catch (const AutomationError &e) {
        // The server answered the cancel with the statement's failure: in
        // autocommit nothing of it stays.
        if (!cancelada || e.number() == ErrOutcomeUnknown)
            throw;
        throw AutomationError(ErrLimitExpired,
                              QStringLiteral("La sentencia en la tabla %1 de la entidad «%2» no terminó dentro del "
                                             "límite de %3 s (timeout_sentencia) y se canceló (error %4: %5)")
                                  .arg(borrado.tabla, m_canal->entity(), QString::number(m_limitSeconds),
                                       QString::number(e.number()), e.description()));
    }
    return *rows;
}

Borrado Canal::leer(const QString &sql) const
{
    if (sql.trimmed().isEmpty())
        throw AutomationError(
            ErrNoStatement,
            QStringLiteral("No hay sentencia para ejecutar en la conexión de la entidad «%1»").arg(m_entity));
    const QString why = malformed(sql);
    if (!why.isEmpty())
        throw AutomationError(ErrMalformedText,
                              QStringLiteral("La sentencia para la entidad «%1» no es un texto bien formado: %2; "
                                             "no se envía a la base de datos")
                                  .arg(m_entity, why));
    std::optional<Borrado> borrado = leerBorrado(sql);
    if (!borrado)
        throw AutomationError(ErrUnsupportedForm,
                              QStringLiteral("La sentencia para la entidad «%1» no tiene la forma que el componente "
                                             "ejecuta, DELETE FROM <tabla> WHERE <columna> = '<valor>'; no se envía "
                                             "a la base de datos")
                                  .arg(m_entity));
    const char32_t highest = m_transporte->mayorTransmitido();
    if (highest < 0x10FFFF)
        for (qsizetype i = 0; i < sql.size(); ++i)
            if (sql.at(i).unicode() > highest || sql.at(i).isSurrogate()) {
                const uint code = QStringView(sql).mid(i, 2).toUcs4().value(0);
                throw AutomationError(
                    ErrUnsupportedCharacter,
                    QStringLiteral("La sentencia para la entidad «%1» contiene el carácter «%2» (U+%3) en la "
                                   "posición %4, que el controlador ODBC no transmite tal cual (es un "
                                   "controlador de 8 bits); no se envía a la base de datos")
                        .arg(m_entity, QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1),
                             QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                        .arg(i + 1));
            }
    return *std::move(borrado);
}

Envio Canal::envio(const Borrado &b) const
{
    const Condicion condicion = m_perfil->condicionExacta(b.columna, m_transporte->marcadores());
    return Envio{QStringLiteral("DELETE FROM %1 WHERE %2").arg(b.tabla, condicion.texto), b.valor,
                 condicion.vecesValor};
}

qlonglong Canal::borrar(const Borrado &b) { return m_transporte->enviarUno(envio(b), b.tabla, *m_perfil); }

void Canal::borrarTodos(const std::vector<Borrado> &borrados, bool guardar, const Entrega &entrega)
{
    std::vector<Envio> envios;
    std::vector<QString> tablas;
    envios.reserve(borrados.size());
    tablas.reserve(borrados.size());
    for (const Borrado &b : borrados) {
        envios.push_back(envio(b));
        envios.back().guardarFilas = guardar;
        tablas.push_back(b.tabla);
    }
    m_transporte->enviarTodos(envios, tablas, *m_perfil, entrega);
}

} // namespace qvx
