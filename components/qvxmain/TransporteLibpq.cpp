// PostgreSQL through libpq, on a connection that the transport opens with
// libpq itself: no driver's probes before the first statement. Each deletion
// goes with libpq's own parameters, the number sent apart from the statement,
// whatever the session's literal mode; the session's literal mode and limits
// come in the connection's start-up packet, and are read back at the head of
// the first pipeline by queries that leave the session read-only unless
// they are right (compuertaPostgres): no round trip of their own, and no
// deletion runs on a session found wrong. A removal's deletions go as one
// pipeline, each followed by its own sync, so that each commits alone and a
// failed one leaves the next to run. Built only where libpq's headers are
// (see CMakeLists.txt); else TransporteLibpqAusente.cpp stands in.
//
// A deletion that keeps its rows goes as DELETE ... RETURNING *, on its own
// sync like the rest; its rows come whole in its result, read as the
// server's text (a bytea's text decoded to its bytes), the session's output
// set at the pipeline's head to ISO dates, floats in full and bytea in hex.
// The columns' types come from one catalog query at the pipeline's head, on
// its own sync: no round trip of their own. In autocommit the server commits
// each deletion before its rows leave it: a death of the program between
// the two leaves the deletion done and its rows nowhere (Resultado's
// confirmadaAntes). A connection lost after a deletion's rows came and
// before its sync leaves its outcome unknown, its rows kept in case it was
// committed.
#include "ClientLibraries.h"
#include "Errores.h"
#include "Transporte.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

using automation::AutomationError;

namespace qvx
{

// PostgreSQL's profile (PerfilPostgres.cpp): the queries that read the
// start-up settings back and shut the session to deletions when they are
// wrong, and the check of what they answer.
QStringList compuertaPostgres(const Parametros &p);
void comprobarAjustesPostgres(const QString &entity, const Parametros &p, const QString &leido);

namespace
{

#define QVX_LIBPQ_FUNCTIONS(X)                                                                                         \
    X(PQcancel)                                                                                                        \
    X(PQclear)                                                                                                         \
    X(PQclientEncoding)                                                                                                \
    X(PQcmdTuples)                                                                                                     \
    X(PQconnectdbParams)                                                                                               \
    X(PQerrorMessage)                                                                                                  \
    X(PQexecParams)                                                                                                    \
    X(PQfinish)                                                                                                        \
    X(PQfname)                                                                                                         \
    X(PQfreemem)                                                                                                       \
    X(PQftype)                                                                                                         \
    X(PQfreeCancel)                                                                                                    \
    X(PQgetCancel)                                                                                                     \
    X(PQgetisnull)                                                                                                     \
    X(PQgetlength)                                                                                                     \
    X(PQgetvalue)                                                                                                      \
    X(PQntuples)                                                                                                       \
    X(PQnfields)                                                                                                       \
    X(PQparameterStatus)                                                                                               \
    X(PQresultErrorField)                                                                                              \
    X(PQresultErrorMessage)                                                                                            \
    X(PQresultStatus)                                                                                                  \
    X(PQsocket)                                                                                                        \
    X(PQstatus)                                                                                                        \
    X(PQtransactionStatus)                                                                                             \
    X(PQunescapeBytea)                                                                                                 \
    X(pg_encoding_to_char)

// The pipeline's functions (libpq 14 and later); without them a removal's
// deletions go one at a time.
#define QVX_LIBPQ_PIPELINE(X)                                                                                          \
    X(PQconsumeInput)                                                                                                  \
    X(PQenterPipelineMode)                                                                                             \
    X(PQexitPipelineMode)                                                                                              \
    X(PQflush)                                                                                                         \
    X(PQgetResult)                                                                                                     \
    X(PQisBusy)                                                                                                        \
    X(PQpipelineSync)                                                                                                  \
    X(PQsendQueryParams)                                                                                               \
    X(PQsetnonblocking)

struct Libpq {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_LIBPQ_FUNCTIONS(QVX_POINTER)
    QVX_LIBPQ_PIPELINE(QVX_POINTER)
#undef QVX_POINTER
    bool tuberia = false;
};

// libpq's functions; null when the library or one of them is missing.
// libpq and the libraries it brings (TLS, Kerberos, LDAP: some 5 MB mapped)
// are loaded only for an entity on PostgreSQL.
const Libpq *libpq()
{
    static const Libpq *api = [] {
        static QLibrary library(QStringLiteral("pq"), 5);
        static Libpq found;
        const bool ok = resolverFunciones(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_LIBPQ_FUNCTIONS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        if (!ok)
            return static_cast<const Libpq *>(nullptr);
        found.tuberia = resolverFunciones(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_LIBPQ_PIPELINE(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        return static_cast<const Libpq *>(&found);
    }();
    return api;
}

// A value of a libpq connection string: in single quotes, a backslash
// before each quote and backslash.
QString entreComillas(QString value)
{
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// Keeps the socket's writes together while the pipeline is queued, so that
// it leaves in as few packets as the data needs: libpq of before 17 pushes
// its buffer out at every sync. Nothing on a socket that is not TCP.
void agrupar(int socket, bool on)
{
#ifdef TCP_CORK
    const int value = on ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
    Q_UNUSED(socket);
    Q_UNUSED(on);
#endif
}

// The session's output for kept rows: dates and times in ISO form (a
// timestamptz with its offset), floats in the digits that give them back
// exactly, bytea in hex. It changes no value the deletions compare.
const char ajustesDeSalida[] =
    "SELECT set_config('datestyle', 'ISO, YMD', false), set_config('extra_float_digits', '3', false), "
    "set_config('bytea_output', 'hex', false)";

// The columns of the tables named in $1 (a comma between names, which an
// identifier of the statement form never holds), in the order RETURNING *
// gives them, each with its type as the server names it. A name that is no
// table gives none.
const char columnasDeTablas[] =
    "SELECT t.n, a.attname, format_type(a.atttypid, a.atttypmod) FROM unnest(string_to_array($1, ',')) WITH "
    "ORDINALITY AS t(n, o) JOIN pg_attribute a ON a.attrelid = to_regclass(t.n) WHERE a.attnum > 0 AND NOT "
    "a.attisdropped ORDER BY t.o, a.attnum";

constexpr unsigned int byteaOid = 17;

// One entry of a pipeline as its answers come: the set-up's queries first,
// then the deletions.
struct Respuesta {
    bool respondida = false; // its command's completion came
    std::optional<qlonglong> filas;
    std::optional<FilasGuardadas> guardadas; // the rows it returned, when asked
    bool completo = false;                   // guardadas are whole and exact
    QString error;                           // the server's or libpq's text, SQLSTATE after it
    bool fallida = false;                    // the server ended it with an ERROR: not done
};

class TransporteLibpq final : public Transporte
{
public:
    TransporteLibpq(QString connectionName, QString entity) : Transporte(std::move(connectionName), std::move(entity))
    {
    }
    ~TransporteLibpq() override { cerrar(); }

    // Without libpq the number could reach PostgreSQL only inside a literal
    // that Qt's driver writes.
    void comprobarParametros(const Parametros &, const QString &entity, const QString &file) const override
    {
        if (!libpq())
            throw errorSinLibpq(entity, file);
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilPostgres(); }

    // The keys of the entry as the driver's of before took them: host,
    // database and user quoted, the options entry after them with each ';'
    // made a blank (libpq takes its keys separated by blanks), then the
    // connection's own: the later of two keys is the one libpq keeps. UTF-8
    // is asked for in the start-up packet, where the driver set it once
    // connected.
    void abrir(const Parametros &p, const Perfil *perfil, const QString &prefix) override
    {
        const Libpq *pq = libpq();
        if (!pq)
            throw errorSinLibpq(entity(), QString());
        QStringList keys;
        if (!p.host.isEmpty())
            keys << QStringLiteral("host=") + entreComillas(p.host);
        if (!p.database.isEmpty())
            keys << QStringLiteral("dbname=") + entreComillas(p.database);
        if (!p.user.isEmpty())
            keys << QStringLiteral("user=") + entreComillas(p.user);
        if (p.port > 0)
            keys << QStringLiteral("port=") + entreComillas(QString::number(p.port));
        QString options = opcionesDeConexion(p, perfil);
        options.replace(QLatin1Char(';'), QLatin1Char(' '));
        keys << options << QStringLiteral("client_encoding='UTF8'");
        // Given as a database name to expand, the text is read as a
        // connection string, as PQconnectdb reads one.
        const QByteArray text = keys.join(QLatin1Char(' ')).toUtf8();
        const char *const names[] = {"dbname", nullptr};
        const char *const values[] = {text.constData(), nullptr};
        PGconn *conn = pq->PQconnectdbParams(names, values, 1);
        if (!conn || pq->PQstatus(conn) != CONNECTION_OK) {
            QString why = conn ? QString::fromLocal8Bit(pq->PQerrorMessage(conn)).trimmed() : QString();
            if (why.isEmpty())
                why = QStringLiteral("libpq no pudo crear la conexión");
            if (conn)
                pq->PQfinish(conn);
            throw AutomationError(ErrConnection, prefix + why);
        }
        m_pg = conn;
        m_errorCompuerta = nullptr;
        m_compuerta.clear();
        if (perfil && ajustesEnElArranque(p)) {
            m_compuerta = compuertaPostgres(p);
            m_parametros = p;
        }
    }

    // An options entry of the operator's own keeps the start-up settings
    // out, since one of ours would replace it; a key is looked for after a
    // blank or a ';'. (By hand: this runs on the component's worker thread,
    // where PCRE2's compiled matcher crashed in the Windows build.)
    bool ajustesEnElArranque(const Parametros &p) const override
    {
        const QString &text = p.options;
        const QLatin1String key("options");
        for (qsizetype at = text.indexOf(key, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(key, at + 1, Qt::CaseInsensitive)) {
            if (at > 0 && !text.at(at - 1).isSpace() && text.at(at - 1) != QLatin1Char(';'))
                continue;
            qsizetype after = at + key.size();
            while (after < text.size() && text.at(after).isSpace())
                ++after;
            if (after < text.size() && text.at(after) == QLatin1Char('='))
                return false;
        }
        return true;
    }

    // A query of the set-up whose outcome its caller does not ask for (no
    // answer, no error) waits for the next round trip and goes ahead of
    // it, on its own sync: it costs no round trip of its own.
    bool consulta(const QString &sql, QString *answer, QString *error, bool *fila) override
    {
        if (!answer && !error && !fila && libpq() && libpq()->tuberia) {
            m_pendientes << sql;
            return true;
        }
        ejecutarPendientes();
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = libpq();
        if (!conn || !pq) {
            if (error)
                *error = QStringLiteral("la conexión no está abierta");
            return false;
        }
        const QByteArray text = sql.toUtf8();
        PGresult *result = pq->PQexecParams(conn, text.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        const ExecStatusType status = result ? pq->PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (error)
                *error = textoDeError(result);
            pq->PQclear(result);
            return false;
        }
        if (answer) {
            const bool row = status == PGRES_TUPLES_OK && pq->PQntuples(result) > 0 && pq->PQnfields(result) > 0;
            *answer =
                row && !pq->PQgetisnull(result, 0, 0) ? QString::fromUtf8(pq->PQgetvalue(result, 0, 0)) : QString();
            if (fila)
                *fila = row;
        }
        pq->PQclear(result);
        return true;
    }

    // Nothing in libpq's start-up opens a transaction, and each deletion's
    // proof reads the session's state itself.
    void comprobarSesion(const Perfil &) override {}

    Marcadores marcadores() const override { return Marcadores::Numerados; }

    std::optional<qlonglong> enviar(const Envio &e) override
    {
        ejecutarPendientes();
        auto *conn = comprobarEnlace();
        const Libpq *pq = libpq();
        const QByteArray text = e.texto.toUtf8();
        const QByteArray value = e.valor.toUtf8();
        std::vector<const char *> values(size_t(e.vecesValor), value.constData());
        PGresult *result =
            pq->PQexecParams(conn, text.constData(), e.vecesValor, nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = result ? pq->PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK) {
            const QString message = textoDeError(result);
            pq->PQclear(result);
            throw AutomationError(ErrStatement, message);
        }
        const std::optional<qlonglong> rows = filasDe(result);
        pq->PQclear(result);
        return rows;
    }

    // One at a time, where the pipeline cannot be had: the output settings
    // once for the connection and the table's columns each cost a round trip
    // of their own before the deletion.
    std::optional<qlonglong> enviarGuardando(const Envio &e, const QString &tabla, Resultado &r) override
    {
        ejecutarPendientes();
        auto *conn = comprobarEnlace();
        const Libpq *pq = libpq();
        if (!m_salidaFijada) {
            pq->PQclear(pq->PQexecParams(conn, ajustesDeSalida, 0, nullptr, nullptr, nullptr, nullptr, 0));
            m_salidaFijada = true;
        }
        const QByteArray nombre = tabla.toUtf8();
        const char *const nombreValor[] = {nombre.constData()};
        m_columnas.clear();
        PGresult *catalogo = pq->PQexecParams(conn, columnasDeTablas, 1, nullptr, nombreValor, nullptr, nullptr, 0);
        if (catalogo && pq->PQresultStatus(catalogo) == PGRES_TUPLES_OK)
            leerCatalogo(catalogo);
        pq->PQclear(catalogo);

        const QByteArray text = (e.texto + QStringLiteral(" RETURNING *")).toUtf8();
        const QByteArray value = e.valor.toUtf8();
        std::vector<const char *> values(size_t(e.vecesValor), value.constData());
        PGresult *result =
            pq->PQexecParams(conn, text.constData(), e.vecesValor, nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = result ? pq->PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK) {
            const QString message = textoDeError(result);
            pq->PQclear(result);
            throw AutomationError(ErrStatement, message);
        }
        Respuesta leida;
        leerFilas(result, tabla, leida);
        const std::optional<qlonglong> rows = filasDe(result);
        pq->PQclear(result);
        r.guardadas = std::move(leida.guardadas);
        r.completo = leida.completo;
        r.confirmadaAntes = true;
        return rows;
    }

    // In autocommit the server ends each statement's transaction with it; a
    // session still inside one holds a deletion that is not committed. libpq
    // knows the session's state from the server's last answer: no query.
    void comprobarConfirmado(const Perfil &, const QString &tabla) override
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = libpq();
        if (conn && pq && pq->PQtransactionStatus(conn) == PQTRANS_IDLE)
            return;
        throw noConfirmado(tabla);
    }

    void enviarTodos(const std::vector<Envio> &envios, const std::vector<QString> &tablas, const Perfil &perfil,
                     const Entrega &entrega) override;

    void interrumpir() override
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = conn ? libpq() : nullptr;
        if (!pq)
            return;
        // PQcancel connects to the server and waits for its answer; a server
        // that does not answer must not hold the caller.
        if (PGcancel *cancel = pq->PQgetCancel(conn))
            std::thread([cancel, pq] {
                char why[256];
                pq->PQcancel(cancel, why, int(sizeof why));
                pq->PQfreeCancel(cancel);
            }).detach();
    }

    // The socket is shut down, not closed: the worker's libpq still holds
    // it, and its wait then ends with the connection lost.
    void cortar() override
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = conn ? libpq() : nullptr;
        if (!pq)
            return;
        const int socket = pq->PQsocket(conn);
        if (socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
    }

    bool enlaceAbierto() const override
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = conn ? libpq() : nullptr;
        return pq && pq->PQstatus(conn) == CONNECTION_OK;
    }

protected:
    QString driver() const override { return QStringLiteral("QPSQL"); }

    // PostgreSQL's error code is an SQLSTATE, never a number of its own.
    bool nativoEsNumero() const override { return false; }

    QString opcionesDeConexion(const Parametros &p, const Perfil *perfil) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        parts << QStringLiteral("connect_timeout=%1").arg(p.timeoutConexion);
        if (perfil && ajustesEnElArranque(p)) {
            // The server applies these before the session's first statement,
            // over the database's and the role's own settings: one round
            // trip fewer per setting. libpq reads PGOPTIONS only when the
            // options entry is missing, so its value goes first, ours after
            // it, the later of two settings being the one the server keeps.
            // Inside single quotes libpq takes a backslash before a quote or
            // a backslash as that character.
            QString options = qEnvironmentVariable("PGOPTIONS").trimmed();
            for (const QString &setting : perfil->ajustesDeArranque(p)) {
                if (!options.isEmpty())
                    options += QLatin1Char(' ');
                options += QStringLiteral("-c ") + setting;
            }
            parts << QStringLiteral("options=") + entreComillas(options);
        }
        return parts.join(QLatin1Char(';'));
    }

    // The connection goes with the transport's last use: the set-up's
    // queries left waiting go unsent.
    void alCerrar() override
    {
        m_pendientes.clear();
        auto *conn = static_cast<PGconn *>(m_pg.exchange(nullptr));
        if (conn)
            libpq()->PQfinish(conn);
    }

private:
    // The open connection, ready for a statement in UTF-8; raises the
    // reason why not.
    PGconn *comprobarEnlace() const
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = libpq();
        if (!conn || !pq || pq->PQstatus(conn) != CONNECTION_OK)
            throw AutomationError(ErrStatement, QStringLiteral("La conexión de la entidad «%1» con la base de datos "
                                                               "se perdió; no se ejecuta la sentencia")
                                                    .arg(entity()));
        // The value is sent in the client's encoding, asked for as UTF-8 at
        // start-up; a session that changed it would read the number as
        // other characters.
        const char *encoding = pq->pg_encoding_to_char(pq->PQclientEncoding(conn));
        if (qstrcmp(encoding, "UTF8") != 0)
            throw AutomationError(ErrUnsupportedCharacter,
                                  QStringLiteral("La sesión de la entidad «%1» usa la codificación «%2» en lugar de "
                                                 "UTF8; no se envía la sentencia")
                                      .arg(entity(), QString::fromLatin1(encoding)));
        return conn;
    }

    // The set-up's queries left waiting, on the one-at-a-time path: the
    // gate first, its answer checked, then the rest, each in its own round
    // trip, its outcome not looked at. Raises the gate's error when the
    // session's settings are not the ones asked for.
    void ejecutarPendientes()
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = libpq();
        if (conn && pq && !m_compuerta.isEmpty()) {
            const QStringList compuerta = std::exchange(m_compuerta, {});
            pq->PQclear(
                pq->PQexecParams(conn, compuerta.at(0).toUtf8().constData(), 0, nullptr, nullptr, nullptr, nullptr, 0));
            PGresult *result =
                pq->PQexecParams(conn, compuerta.at(1).toUtf8().constData(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            Compuerta leida;
            if (result && pq->PQresultStatus(result) == PGRES_TUPLES_OK)
                leida = lecturaDeCompuerta(result);
            else
                leida.error = textoDeError(result);
            pq->PQclear(result);
            m_errorCompuerta = veredicto(leida);
        }
        if (m_errorCompuerta)
            std::rethrow_exception(m_errorCompuerta);
        const QStringList pendientes = std::exchange(m_pendientes, {});
        if (!conn || !pq)
            return;
        for (const QString &sql : pendientes)
            pq->PQclear(pq->PQexecParams(conn, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    }

    // What the gate's second query answered.
    struct Compuerta {
        bool abierta = false; // the server found the settings right
        QString leido;        // the three settings as it shows them
        QString primero;      // the schema its search path names first
        QString error;        // why the query failed, when it did
    };

    Compuerta lecturaDeCompuerta(const PGresult *result) const
    {
        const Libpq *pq = libpq();
        auto *res = const_cast<PGresult *>(result);
        Compuerta c;
        if (pq->PQntuples(res) == 1 && pq->PQnfields(res) == 3) {
            c.abierta = !pq->PQgetisnull(res, 0, 0) && qstrcmp(pq->PQgetvalue(res, 0, 0), "t") == 0;
            c.leido = QString::fromUtf8(pq->PQgetvalue(res, 0, 1));
            c.primero = QString::fromUtf8(pq->PQgetvalue(res, 0, 2));
        } else {
            c.error = QStringLiteral("la lectura de los ajustes no devolvió una fila");
        }
        return c;
    }

    // The gate's error, null when the server found the settings right: the
    // one the read-back gives (literal mode or limits), or the query's own
    // failure as a literal mode that could not be read. The server's
    // verdict decides; the read-back only words it.
    std::exception_ptr veredicto(const Compuerta &c) const
    {
        if (c.abierta && c.error.isEmpty())
            return nullptr;
        try {
            const QString mode = QStringLiteral("standard_conforming_strings");
            if (!c.error.isEmpty())
                fallaModo(entity(), mode, c.error);
            if (c.primero != QLatin1String("pg_catalog"))
                fallaModo(entity(), mode,
                          QStringLiteral("la ruta de búsqueda de la sesión (search_path) pone el esquema «%1» "
                                         "antes de pg_catalog, cuyas funciones y operadores podría suplantar")
                              .arg(c.primero));
            comprobarAjustesPostgres(entity(), m_parametros, c.leido);
            fallaLimites(entity(), QStringLiteral("el servidor responde «%1»").arg(c.leido));
        } catch (...) {
            return std::current_exception();
        }
    }

    // The text of a failed result, its SQLSTATE after it.
    QString textoDeError(const PGresult *result) const
    {
        const Libpq *pq = libpq();
        auto *conn = static_cast<PGconn *>(m_pg.load());
        QString message = QString::fromUtf8(result ? pq->PQresultErrorMessage(result)
                                            : conn ? pq->PQerrorMessage(conn)
                                                   : "")
                              .trimmed();
        const char *state = result ? pq->PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        if (message.isEmpty())
            message = QStringLiteral(
                "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
        if (state)
            message += QStringLiteral(" (%1)").arg(QString::fromLatin1(state));
        return message;
    }

    std::optional<qlonglong> filasDe(const PGresult *result) const
    {
        bool ok = false;
        const qlonglong rows = QByteArray(libpq()->PQcmdTuples(const_cast<PGresult *>(result))).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return rows;
    }

    // The catalog's answer: each table's columns and their types.
    void leerCatalogo(const PGresult *result)
    {
        const Libpq *pq = libpq();
        auto *res = const_cast<PGresult *>(result);
        m_columnas.clear();
        for (int row = 0; row < pq->PQntuples(res); ++row) {
            auto &columnas = m_columnas[QString::fromUtf8(pq->PQgetvalue(res, row, 0))];
            columnas.first << QString::fromUtf8(pq->PQgetvalue(res, row, 1));
            columnas.second << QString::fromUtf8(pq->PQgetvalue(res, row, 2));
        }
    }

    // A deletion's rows from its RETURNING * result, each value as the
    // server gave it, a bytea's decoded to its bytes. They are complete
    // when every value came in the form asked for: ISO dates, bytea that
    // libpq could decode.
    void leerFilas(const PGresult *result, const QString &tabla, Respuesta &respuesta) const
    {
        const Libpq *pq = libpq();
        auto *res = const_cast<PGresult *>(result);
        auto *conn = static_cast<PGconn *>(m_pg.load());
        FilasGuardadas filas;
        const int campos = pq->PQnfields(res);
        for (int c = 0; c < campos; ++c)
            filas.columnas << QString::fromUtf8(pq->PQfname(res, c));
        // The catalog's types, when its columns are the result's: a table
        // changed between the two leaves them unknown (empty).
        const auto it = m_columnas.constFind(tabla);
        if (it != m_columnas.constEnd() && it->first == filas.columnas)
            filas.tipos = it->second;
        else
            for (int c = 0; c < campos; ++c)
                filas.tipos << QString();
        const char *datestyle = conn ? pq->PQparameterStatus(conn, "DateStyle") : nullptr;
        bool exacto = datestyle && qstrncmp(datestyle, "ISO", 3) == 0;
        const int n = pq->PQntuples(res);
        filas.filas.reserve(std::size_t(n));
        for (int row = 0; row < n; ++row) {
            std::vector<Valor> fila;
            fila.reserve(std::size_t(campos));
            for (int c = 0; c < campos; ++c) {
                if (pq->PQgetisnull(res, row, c)) {
                    fila.emplace_back();
                    continue;
                }
                const char *text = pq->PQgetvalue(res, row, c);
                if (pq->PQftype(res, c) != byteaOid) {
                    fila.push_back({Valor::Texto, QByteArray(text, pq->PQgetlength(res, row, c))});
                    continue;
                }
                std::size_t size = 0;
                unsigned char *data = pq->PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &size);
                if (!data) {
                    exacto = false;
                    fila.push_back({Valor::Texto, QByteArray(text, pq->PQgetlength(res, row, c))});
                    continue;
                }
                fila.push_back({Valor::Binario, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))});
                pq->PQfreemem(data);
            }
            filas.filas.push_back(std::move(fila));
        }
        respuesta.guardadas = std::move(filas);
        respuesta.completo = exacto;
    }

    AutomationError noConfirmado(const QString &tabla) const
    {
        return AutomationError(ErrNotCommitted,
                               QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: la "
                                              "sesión sigue dentro de una transacción, que se deshace al cerrar la "
                                              "conexión; se toma como no hecho")
                                   .arg(tabla, entity()));
    }

    // Waits until the socket is ready for events; false when the wait
    // itself failed. Bounded by nothing but the caller: a cancel ends the
    // statement, a cut (cortar) ends the wait with the connection lost.
    static bool esperar(int socket, short events)
    {
        pollfd fd{socket, events, 0};
        for (;;) {
            const int n = ::poll(&fd, 1, -1);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
    }

    // libpq's connection, which interrumpir() reaches from the caller's
    // thread.
    std::atomic<void *> m_pg{nullptr};
    QStringList m_pendientes;
    // The gate's two queries, until they go (compuertaPostgres); the
    // parameters whose settings they check.
    QStringList m_compuerta;
    Parametros m_parametros;
    // Why the session is shut to deletions, once its gate said so: every
    // later deletion is handed this error, unsent or refused by the server.
    std::exception_ptr m_errorCompuerta;
    // The last catalog answer: each table's column names and types.
    QHash<QString, std::pair<QStringList, QStringList>> m_columnas;
    // Whether the one-at-a-time path has set the session's output.
    bool m_salidaFijada = false;
};

// The deletions go out at once, each on its own sync: the server runs each in
// a transaction of its own, which the sync commits, and a failed one aborts
// only what comes before its own sync. The answers come back in order; each
// deletion is handed on as its sync arrives.
//
// Its commit: the session was outside any transaction when the pipeline
// began (libpq's state from the server's last answer), and no statement of
// the pipeline can open or end a transaction block (they are deletions of the
// one form Canal builds, and the set-up's queries), so each sync closes its
// statement's transaction, committing it unless the statement failed. After
// the last sync libpq's state is read again (in the middle of a pipeline
// libpq answers "active" for the next statement): a session found inside a
// transaction then would contradict this, and the last deletion is taken as
// not done.
void TransporteLibpq::enviarTodos(const std::vector<Envio> &envios, const std::vector<QString> &tablas,
                                  const Perfil &perfil, const Entrega &entrega)
{
    const Libpq *pq = libpq();
    if (!pq || !pq->tuberia) {
        Transporte::enviarTodos(envios, tablas, perfil, entrega);
        return;
    }
    anotarEnviadas(0);
    const std::size_t total = envios.size();
    std::size_t entregadas = 0;
    const auto sinEnviar = [&](const std::exception_ptr &why) {
        for (; entregadas < total; ++entregadas)
            entrega(entregadas, Resultado{0, why});
    };
    PGconn *conn = nullptr;
    try {
        conn = comprobarEnlace();
    } catch (...) {
        sinEnviar(std::current_exception());
        return;
    }
    if (total == 0)
        return;
    if (m_errorCompuerta) {
        sinEnviar(m_errorCompuerta);
        return;
    }
    if (pq->PQtransactionStatus(conn) != PQTRANS_IDLE) {
        sinEnviar(std::make_exception_ptr(
            AutomationError(ErrNotCommitted, QStringLiteral("La conexión de la entidad «%1» está dentro de una "
                                                            "transacción, donde ningún borrado quedaría "
                                                            "confirmado; no se ejecuta ninguna sentencia")
                                                 .arg(entity()))));
        return;
    }
    if (pq->PQsetnonblocking(conn, 1) != 0 || pq->PQenterPipelineMode(conn) != 1) {
        pq->PQsetnonblocking(conn, 0);
        Transporte::enviarTodos(envios, tablas, perfil, entrega);
        return;
    }

    const int socket = pq->PQsocket(conn);
    const QStringList pendientes = std::exchange(m_pendientes, {});
    agrupar(socket, true);
    std::size_t previas = 0; // the set-up's queries queued ahead
    bool roto = false;
    // The gate ahead of everything: the entry whose answer is its verdict.
    // Until that answer comes, the session counts as shut.
    std::optional<std::size_t> compuerta;
    const QStringList gate = std::exchange(m_compuerta, {});
    if (!gate.isEmpty())
        m_errorCompuerta = veredicto({false, {}, {}, QStringLiteral("la lectura de los ajustes no llegó")});
    for (const QString &sql : gate) {
        if (!pq->PQsendQueryParams(conn, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
            !pq->PQpipelineSync(conn)) {
            roto = true;
            break;
        }
        compuerta = previas++;
    }
    for (const QString &sql : pendientes) {
        if (roto)
            break;
        if (!pq->PQsendQueryParams(conn, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
            !pq->PQpipelineSync(conn)) {
            roto = true;
            break;
        }
        ++previas;
    }
    // The output settings and the catalog query go ahead of the deletions,
    // when one keeps its rows.
    const bool guardar = std::any_of(envios.begin(), envios.end(), [](const Envio &e) { return e.guardarFilas; });
    std::optional<std::size_t> catalogo; // the entry whose answer is the catalog's
    m_columnas.clear();
    if (!roto && guardar) {
        QStringList nombres;
        for (std::size_t i = 0; i < total; ++i)
            if (envios[i].guardarFilas && !nombres.contains(tablas[i]))
                nombres << tablas[i];
        const QByteArray lista = nombres.join(QLatin1Char(',')).toUtf8();
        const char *const listaValor[] = {lista.constData()};
        if (!pq->PQsendQueryParams(conn, ajustesDeSalida, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
            !pq->PQpipelineSync(conn))
            roto = true;
        else
            ++previas;
        if (!roto && (!pq->PQsendQueryParams(conn, columnasDeTablas, 1, nullptr, listaValor, nullptr, nullptr, 0) ||
                      !pq->PQpipelineSync(conn)))
            roto = true;
        else if (!roto)
            catalogo = previas++;
    }
    std::size_t enviadas = 0;
    for (; !roto && enviadas < total; ++enviadas) {
        const Envio &e = envios[enviadas];
        const QByteArray text = e.guardarFilas ? (e.texto + QStringLiteral(" RETURNING *")).toUtf8() : e.texto.toUtf8();
        const QByteArray value = e.valor.toUtf8();
        const std::vector<const char *> values(size_t(e.vecesValor), value.constData());
        // libpq copies the statement and its values into its buffer here.
        if (!pq->PQsendQueryParams(conn, text.constData(), e.vecesValor, nullptr, values.data(), nullptr, nullptr, 0)) {
            roto = true;
            break;
        }
        if (!pq->PQpipelineSync(conn)) {
            // Its statement may be on the wire without its sync: never
            // committed, but not to be told as not sent either.
            ++enviadas;
            roto = true;
            break;
        }
    }
    anotarEnviadas(enviadas);
    agrupar(socket, false);
    // Everything queued leaves now; while the server's answers fill the
    // other way, they are read in, or a full socket on each side would
    // hold both.
    int flush = roto ? -1 : 0;
    while (!roto && (flush = pq->PQflush(conn)) == 1) {
        if (!esperar(socket, POLLIN | POLLOUT) || !pq->PQconsumeInput(conn)) {
            flush = -1;
            break;
        }
    }
    bool perdida = flush < 0;
    QString motivo = perdida ? textoDeError(nullptr) : QString();

    // The answers, entry by entry: the set-up's first (their outcome not
    // looked at), then the deletions.
    const std::size_t entradas = previas + enviadas;
    std::size_t leidas = 0;
    Respuesta actual;
    Compuerta leida;
    int nulos = 0;
    while (!perdida && leidas < entradas) {
        while (pq->PQisBusy(conn)) {
            if (!esperar(socket, POLLIN) || !pq->PQconsumeInput(conn)) {
                perdida = true;
                break;
            }
        }
        if (perdida)
            break;
        PGresult *result = pq->PQgetResult(conn);
        if (!result) {
            // The end of one statement's answers; twice in a row, libpq has
            // nothing more to give.
            if (++nulos > 1 || pq->PQstatus(conn) != CONNECTION_OK)
                perdida = true;
            continue;
        }
        nulos = 0;
        // Freed however the entry ends: a batch given up on ends it with
        // the handover's exception.
        const auto liberar = qScopeGuard([&] { pq->PQclear(result); });
        switch (pq->PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
            actual.respondida = true;
            actual.filas = filasDe(result);
            if (compuerta && leidas == *compuerta && pq->PQresultStatus(result) == PGRES_TUPLES_OK)
                leida = lecturaDeCompuerta(result);
            else if (catalogo && leidas == *catalogo && pq->PQresultStatus(result) == PGRES_TUPLES_OK)
                leerCatalogo(result);
            else if (leidas >= previas && envios[leidas - previas].guardarFilas &&
                     pq->PQresultStatus(result) == PGRES_TUPLES_OK)
                leerFilas(result, tablas[leidas - previas], actual);
            break;
        case PGRES_PIPELINE_SYNC: {
            if (compuerta && leidas == *compuerta) {
                if (actual.fallida)
                    leida.error = actual.error;
                else if (!actual.respondida && leida.error.isEmpty())
                    leida.error = QStringLiteral("la lectura de los ajustes no devolvió respuesta");
                m_errorCompuerta = veredicto(leida);
            }
            if (leidas >= previas) {
                const std::size_t i = leidas - previas;
                Resultado r;
                const bool ultima = leidas + 1 == entradas;
                if (m_errorCompuerta && (actual.fallida || !actual.respondida))
                    // Refused by a session the gate left read-only: not
                    // done, for the gate's reason.
                    r.error = m_errorCompuerta;
                else if (actual.fallida)
                    r.error = std::make_exception_ptr(AutomationError(ErrStatement, actual.error));
                else if (!actual.respondida || !actual.filas)
                    r.error = std::make_exception_ptr(AutomationError(
                        ErrStatement, QStringLiteral("La base no informó cuántas filas borró la sentencia en la "
                                                     "tabla %1")
                                          .arg(tablas[i])));
                else if (ultima && pq->PQtransactionStatus(conn) != PQTRANS_IDLE)
                    r.error = std::make_exception_ptr(noConfirmado(tablas[i]));
                else if (envios[i].guardarFilas && actual.guardadas) {
                    r.filas = qlonglong(actual.guardadas->filas.size());
                    r.completo = actual.completo && r.filas == *actual.filas;
                    r.confirmadaAntes = true;
                    r.guardadas = std::move(actual.guardadas);
                } else
                    r.filas = *actual.filas;
                entrega(i, std::move(r));
                ++entregadas;
            }
            ++leidas;
            actual = Respuesta();
            break;
        }
        case PGRES_PIPELINE_ABORTED:
            if (!actual.fallida) {
                actual.fallida = true;
                actual.error = QStringLiteral("La sentencia no se ejecutó: el servidor descartó la tubería");
            }
            break;
        default: {
            // An ERROR ends the statement's transaction without its commit;
            // anything else (a FATAL that ends the session, an error of
            // libpq's own about the connection) leaves its outcome unknown.
            const char *severity = pq->PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
            const QString text = textoDeError(result);
            if (qstrcmp(severity, "ERROR") == 0 && !actual.fallida) {
                actual.fallida = true;
                actual.error = text;
            } else if (qstrcmp(severity, "ERROR") != 0) {
                motivo = text;
            }
            break;
        }
        }
        if (pq->PQstatus(conn) != CONNECTION_OK)
            perdida = true;
    }

    if (perdida) {
        if (motivo.isEmpty())
            motivo = textoDeError(nullptr);
        // The deletion whose answer was under way when the connection went:
        // an ERROR already answered leaves it not done; else, like every
        // later one sent, its outcome is unknown.
        // Once the gate's verdict shut the session, none of them could run.
        const bool cerrada = m_errorCompuerta && compuerta && leidas > *compuerta;
        if (entregadas < enviadas && leidas >= previas && actual.fallida) {
            entrega(entregadas,
                    Resultado{0, cerrada ? m_errorCompuerta
                                         : std::make_exception_ptr(AutomationError(ErrStatement, actual.error))});
            ++entregadas;
        }
        for (; cerrada && entregadas < enviadas; ++entregadas)
            entrega(entregadas, Resultado{0, m_errorCompuerta});
        for (; entregadas < enviadas; ++entregadas) {
            Resultado r{0, std::make_exception_ptr(AutomationError(
                               ErrOutcomeUnknown,
                               QStringLiteral("La conexión de la entidad «%1» con la base de datos se perdió "
                                              "mientras la sentencia en la tabla %2 esperaba su respuesta: no "
                                              "se sabe si se ejecutó (pudo haber borrado sus registros o no). "
                                              "Compruebe la tabla antes de volver a procesar el despacho (%3)")
                                   .arg(entity(), tablas[entregadas], motivo)))};
            // Its rows, when they came before the link went: what it
            // removed if it was committed.
            if (leidas >= previas && entregadas == leidas - previas && actual.guardadas) {
                r.completo = actual.completo;
                r.confirmadaAntes = true;
                r.guardadas = std::move(actual.guardadas);
            }
            entrega(entregadas, std::move(r));
        }
    } else {
        pq->PQexitPipelineMode(conn);
        pq->PQsetnonblocking(conn, 0);
    }
    sinEnviar(std::make_exception_ptr(
        AutomationError(ErrStatement, QStringLiteral("La sentencia no se envió a la base de datos de la entidad «%1»: "
                                                     "la conexión falló al enviar las anteriores (%2)")
                                          .arg(entity(), motivo.isEmpty() ? textoDeError(nullptr) : motivo))));
}

} // namespace

std::unique_ptr<Transporte> transporteLibpq(const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteLibpq>(connectionName, entity);
}

} // namespace qvx
