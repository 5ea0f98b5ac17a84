// MariaDB and MySQL (QMARIADB or QMYSQL). Where the component is built with
// MariaDB Connector/C's headers (TQV_MARIADB_C_API, see CMakeLists.txt) and
// the library that Qt's driver loads is found at run time, the connection is
// opened and used through the client library itself: the database and the
// character set go in the handshake, the session's set-up and its read-back
// in one query, and each deletion in one round trip, its commit proven from
// the status flags of its own answer. Elsewhere (the Windows build) Qt's
// driver carries it, binding with the server's prepared statements; the
// client's connect, read and write limits are then connect options of the
// driver. Either way a statement is cancelled by KILL QUERY on a second
// connection of the same settings: the server's protocol has no other way.
#include "TransporteQtSql.h"

#ifdef TQV_MARIADB_C_API
#include "ClientLibraries.h"
#include "Errores.h"

#include <mysql.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>
#endif

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <thread>

using automation::AutomationError;

namespace qvx
{
namespace
{

// The client library's numbers for a connection lost during a query
// (CR_SERVER_LOST, CR_SERVER_LOST_EXTENDED): the query was sent and no
// answer came.
constexpr int perdidaDuranteLaConsulta = 2013;
constexpr int perdidaDuranteLaConsultaExtendida = 2055;

// Asks the server, on a connection of the same settings as connectionName's
// made here on the calling thread, to stop what session id runs; the
// connection's own limits bound each step.
void matarConsulta(const QString &connectionName, qulonglong id)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("%1-cancelar-%2").arg(connectionName).arg(++serial);
    {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(connectionName, name);
        if (db.isValid() && db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("KILL QUERY %1").arg(id));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

class TransporteMySQLQt final : public TransporteQtSql
{
public:
    TransporteMySQLQt(QString driver, QString connectionName, QString entity)
        : TransporteQtSql(std::move(driver), std::move(connectionName), std::move(entity))
    {
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilMySQLoMariaDB(); }

    void interrumpir() override
    {
        const qulonglong id = m_sesion.load();
        if (id == 0)
            return;
        // Connecting to a server that does not answer must not hold the
        // caller.
        std::thread([name = connectionName(), id] { matarConsulta(name, id); }).detach();
    }

    bool errorDeEnlace(const automation::AutomationError &e) const override
    {
        return e.number() == perdidaDuranteLaConsulta || e.number() == perdidaDuranteLaConsultaExtendida;
    }

protected:
    // The session's id, which KILL QUERY names.
    void alAbrir() override
    {
        QString id;
        bool ok = false;
        if (consulta(QStringLiteral("SELECT CONNECTION_ID()"), &id, nullptr))
            m_sesion = id.toULongLong(&ok);
        if (!ok)
            m_sesion = 0;
    }

    QString opcionesDeConexion(const Parametros &p, const Perfil *perfil) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        // The client's read and write limits bound a server that stops
        // answering; the profile leaves the server's own statement limit
        // time to answer first.
        const int io = perfil ? perfil->limiteDelCliente(p) : 0;
        parts << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(p.timeoutConexion)
              << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
              << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
        return parts.join(QLatin1Char(';'));
    }

private:
    std::atomic<qulonglong> m_sesion{0};
};

#ifdef TQV_MARIADB_C_API

#define QVX_MARIADB_FUNCTIONS(X)                                                                                       \
    X(mariadb_get_infov)                                                                                               \
    X(mysql_close)                                                                                                     \
    X(mysql_errno)                                                                                                     \
    X(mysql_error)                                                                                                     \
    X(mysql_fetch_row)                                                                                                 \
    X(mysql_field_count)                                                                                               \
    X(mysql_free_result)                                                                                               \
    X(mysql_get_server_info)                                                                                           \
    X(mysql_get_socket)                                                                                                \
    X(mysql_get_ssl_cipher)                                                                                            \
    X(mysql_init)                                                                                                      \
    X(mysql_next_result)                                                                                               \
    X(mysql_options)                                                                                                   \
    X(mysql_real_connect)                                                                                              \
    X(mysql_real_query)                                                                                                \
    X(mysql_stmt_affected_rows)                                                                                        \
    X(mysql_stmt_attr_set)                                                                                             \
    X(mysql_stmt_bind_param)                                                                                           \
    X(mysql_stmt_close)                                                                                                \
    X(mysql_stmt_errno)                                                                                                \
    X(mysql_stmt_error)                                                                                                \
    X(mysql_stmt_execute)                                                                                              \
    X(mysql_stmt_init)                                                                                                 \
    X(mysql_stmt_prepare)                                                                                              \
    X(mysql_store_result)                                                                                              \
    X(mysql_thread_id)

struct MariaDB {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_MARIADB_FUNCTIONS(QVX_POINTER)
#undef QVX_POINTER
    // Prepare and execute in one send; null in a client library older than
    // Connector/C 3.0, where the deletion is prepared and executed in two.
    // (The library itself does the same in two against a server that cannot
    // take both at once: MySQL, MariaDB before 10.2, a compressed link.)
    decltype(&::mariadb_stmt_execute_direct) mariadb_stmt_execute_direct = nullptr;
};

// The client library that Qt's MariaDB/MySQL driver is linked with on Debian
// (libmariadb.so.3, Connector/C 3); null when it or one of its functions is
// missing, and the connection then goes through Qt's driver.
const MariaDB *mariadb()
{
    static const MariaDB *api = [] {
        static QLibrary library(QStringLiteral("mariadb"), 3);
        static MariaDB found;
        const bool ok = resolverFunciones(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_MARIADB_FUNCTIONS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        if (ok)
            found.mariadb_stmt_execute_direct = reinterpret_cast<decltype(found.mariadb_stmt_execute_direct)>(
                library.resolve("mariadb_stmt_execute_direct"));
        return ok ? &found : nullptr;
    }();
    return api;
}

// What a connection is made with, kept for the second connection that
// cancels a statement. The options entry is read as Qt's driver reads it:
// "KEY=value" pairs separated by ';', the keys as written, a flag alone or
// set to TRUE or 1.
struct Ajustes {
    QByteArray host, user, database, socket;
    unsigned int port = 0;
    unsigned long flags = 0;
    unsigned int connectTimeout = 0;
    unsigned int io = 0;
    std::vector<std::pair<mysql_option, QByteArray>> textos;
    std::vector<std::pair<mysql_option, unsigned int>> numeros;
    std::vector<std::pair<mysql_option, my_bool>> logicos;

    // A handle with these settings, not yet connected; its limits connect,
    // read and write.
    MYSQL *preparar(const MariaDB &api, unsigned int connect, unsigned int readWrite) const
    {
        MYSQL *mysql = api.mysql_init(nullptr);
        if (!mysql)
            return nullptr;
        for (const auto &[option, value] : textos)
            api.mysql_options(mysql, option, value.constData());
        for (const auto &[option, value] : numeros)
            api.mysql_options(mysql, option, &value);
        for (const auto &[option, value] : logicos)
            api.mysql_options(mysql, option, &value);
        api.mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
        api.mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &readWrite);
        api.mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &readWrite);
        // Given before connecting, the character set goes in the handshake:
        // no SET NAMES afterwards.
        api.mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        return mysql;
    }

    // Connects mysql; database: whether to name the database.
    bool conectar(const MariaDB &api, MYSQL *mysql, unsigned long moreFlags, bool withDatabase) const
    {
        const auto text = [](const QByteArray &b) { return b.isNull() ? nullptr : b.constData(); };
        return api.mysql_real_connect(mysql, text(host), text(user), nullptr, withDatabase ? text(database) : nullptr,
                                      port, text(socket), flags | moreFlags) == mysql;
    }
};

Ajustes leerAjustes(const Parametros &p, unsigned int io)
{
    Ajustes a;
    if (!p.host.isEmpty())
        a.host = p.host.toUtf8();
    if (!p.user.isEmpty())
        a.user = p.user.toUtf8();
    if (!p.database.isEmpty())
        a.database = p.database.toUtf8();
    a.port = p.port > 0 ? unsigned(p.port) : 0;
    a.connectTimeout = unsigned(std::max(p.timeoutConexion, 0));
    a.io = io;
    static const std::pair<const char *, mysql_option> textos[] = {
        {"SSL_KEY", MYSQL_OPT_SSL_KEY},
        {"SSL_CERT", MYSQL_OPT_SSL_CERT},
        {"SSL_CA", MYSQL_OPT_SSL_CA},
        {"SSL_CAPATH", MYSQL_OPT_SSL_CAPATH},
        {"SSL_CIPHER", MYSQL_OPT_SSL_CIPHER},
        {"MYSQL_OPT_SSL_KEY", MYSQL_OPT_SSL_KEY},
        {"MYSQL_OPT_SSL_CERT", MYSQL_OPT_SSL_CERT},
        {"MYSQL_OPT_SSL_CA", MYSQL_OPT_SSL_CA},
        {"MYSQL_OPT_SSL_CAPATH", MYSQL_OPT_SSL_CAPATH},
        {"MYSQL_OPT_SSL_CIPHER", MYSQL_OPT_SSL_CIPHER},
        {"MYSQL_OPT_SSL_CRL", MYSQL_OPT_SSL_CRL},
        {"MYSQL_OPT_SSL_CRLPATH", MYSQL_OPT_SSL_CRLPATH},
        {"MYSQL_OPT_TLS_VERSION", MYSQL_OPT_TLS_VERSION},
        {"MYSQL_SHARED_MEMORY_BASE_NAME", MYSQL_SHARED_MEMORY_BASE_NAME},
    };
    static const std::pair<const char *, unsigned long> banderas[] = {
        {"CLIENT_COMPRESS", CLIENT_COMPRESS},
        {"CLIENT_FOUND_ROWS", CLIENT_FOUND_ROWS},
        {"CLIENT_IGNORE_SPACE", CLIENT_IGNORE_SPACE},
        {"CLIENT_INTERACTIVE", CLIENT_INTERACTIVE},
        {"CLIENT_NO_SCHEMA", CLIENT_NO_SCHEMA},
        {"CLIENT_ODBC", CLIENT_ODBC},
        {"CLIENT_SSL", CLIENT_SSL},
    };
    static const std::pair<const char *, mysql_protocol_type> protocolos[] = {
        {"TCP", MYSQL_PROTOCOL_TCP},       {"SOCKET", MYSQL_PROTOCOL_SOCKET},   {"PIPE", MYSQL_PROTOCOL_PIPE},
        {"MEMORY", MYSQL_PROTOCOL_MEMORY}, {"DEFAULT", MYSQL_PROTOCOL_DEFAULT},
    };
    bool tls = false;
    const auto flag = [&](QStringView key) {
        for (const auto &[name, bit] : banderas)
            if (key == QLatin1String(name)) {
                a.flags |= bit;
                return;
            }
        qWarning("QvxMain: la opción de conexión «%ls» no se reconoce y no se usa", qUtf16Printable(key.toString()));
    };
    for (QStringView entry : QStringView(p.options).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        const qsizetype at = entry.indexOf(QLatin1Char('='));
        if (at < 0) {
            flag(entry);
            continue;
        }
        const QStringView key = entry.left(at).trimmed();
        const QStringView value = entry.mid(at + 1).trimmed();
        const bool on = value == QLatin1String("TRUE") || value == QLatin1String("1");
        bool known = false;
        for (const auto &[name, option] : textos)
            if (key == QLatin1String(name)) {
                a.textos.emplace_back(option, value.toUtf8());
                tls = tls || option != MYSQL_SHARED_MEMORY_BASE_NAME;
                known = true;
            }
        if (known)
            continue;
        if (key == QLatin1String("UNIX_SOCKET")) {
            a.socket = value.toUtf8();
        } else if (key == QLatin1String("MYSQL_OPT_SSL_VERIFY_SERVER_CERT")) {
            a.logicos.emplace_back(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, my_bool(on ? 1 : 0));
        } else if (key == QLatin1String("MYSQL_OPT_LOCAL_INFILE")) {
            a.numeros.emplace_back(MYSQL_OPT_LOCAL_INFILE, value.toUInt());
        } else if (key == QLatin1String("MYSQL_OPT_PROTOCOL")) {
            for (const auto &[name, protocol] : protocolos)
                if (value == QLatin1String(name))
                    a.numeros.emplace_back(MYSQL_OPT_PROTOCOL, unsigned(protocol));
        } else if (key == QLatin1String("MYSQL_OPT_CONNECT_TIMEOUT") ||
                   key == QLatin1String("MYSQL_OPT_READ_TIMEOUT") || key == QLatin1String("MYSQL_OPT_WRITE_TIMEOUT") ||
                   key == QLatin1String("MYSQL_OPT_RECONNECT")) {
            // The connection's own limits replace these; a reconnecting
            // session is refused before this by the profile.
        } else if (on) {
            flag(key);
        } else {
            qWarning("QvxMain: la opción de conexión «%ls» no se reconoce y no se usa",
                     qUtf16Printable(entry.toString()));
        }
    }
    // A certificate, key or authority asks for TLS, as mysql_ssl_set did.
    if (tls)
        a.flags |= CLIENT_SSL;
    return a;
}

// The server's number for a statement that ran past the session's
// max_statement_time (ER_STATEMENT_TIMEOUT): MariaDB cancelled it itself,
// and in autocommit nothing of it stays. MariaDB's own limit ends a wait on
// another session's lock before the caller's limit asks for KILL QUERY.
constexpr unsigned int limiteDelServidor = 1969;

// The client library's number for a server gone before the query was sent
// whole (CR_SERVER_GONE_ERROR): what reached it is not known either.
constexpr int servidorPerdido = 2006;

// Asks the server, on a connection of a's settings made here on the calling
// thread, to stop what session id runs; the connect limit bounds each step,
// ten seconds where the connection has none.
void matarConsultaC(const Ajustes &a, unsigned long id)
{
    const MariaDB *api = mariadb();
    const unsigned int limit = a.connectTimeout > 0 ? a.connectTimeout : 10;
    MYSQL *mysql = api ? a.preparar(*api, limit, limit) : nullptr;
    if (!mysql)
        return;
    if (a.conectar(*api, mysql, 0, false)) {
        const QByteArray kill = "KILL QUERY " + QByteArray::number(qulonglong(id));
        api->mysql_real_query(mysql, kill.constData(), static_cast<unsigned long>(kill.size()));
    }
    api->mysql_close(mysql);
}

class TransporteMariaDB final : public Transporte
{
public:
    TransporteMariaDB(QString driver, QString connectionName, QString entity)
        : Transporte(std::move(connectionName), std::move(entity)), m_driver(std::move(driver))
    {
    }
    ~TransporteMariaDB() override { cerrarConexion(); }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilMySQLoMariaDB(); }

    void abrir(const Parametros &p, const Perfil *perfil, const QString &prefix) override
    {
        // Listed among Qt SQL's connections under its name, never opened
        // there, as every connection of the component is: the one list of
        // what the component holds, which cerrar() empties.
        QSqlDatabase::addDatabase(m_driver, connectionName());
        const MariaDB *api = mariadb();
        const unsigned int io = unsigned(perfil ? std::max(perfil->limiteDelCliente(p), 0) : 0);
        auto ajustes = std::make_shared<const Ajustes>(leerAjustes(p, io));
        MYSQL *mysql = ajustes->preparar(*api, ajustes->connectTimeout, ajustes->io);
        if (!mysql)
            throw AutomationError(ErrConnection, prefix + QStringLiteral("no hay memoria para la conexión"));
        // Several statements in one query let the session's set-up and its
        // read-back share a round trip (consulta). Only the set-up is ever
        // sent as a query; every deletion goes as a prepared statement,
        // which the server takes as one statement whatever its text holds.
        if (!ajustes->conectar(*api, mysql, CLIENT_MULTI_STATEMENTS, true)) {
            const AutomationError error =
                errorDe(api->mysql_errno(mysql), api->mysql_error(mysql), ErrConnection, prefix);
            api->mysql_close(mysql);
            throw error;
        }
        // The client library only prefers TLS when asked for it, and goes
        // on in plain text with a server that offers none (or a man in the
        // middle that hides the offer). A connection asked to be encrypted
        // is used encrypted or not at all.
        if ((ajustes->flags & CLIENT_SSL) && !api->mysql_get_ssl_cipher(mysql)) {
            api->mysql_close(mysql);
            throw AutomationError(ErrConnection,
                                  prefix + QStringLiteral("las opciones de conexión piden TLS y el servidor no lo "
                                                          "ofreció; la conexión no se usa sin cifrar"));
        }
        m_mysql = mysql;
        m_limiteSentencia = p.timeoutSentencia;
        m_ajustes = std::move(ajustes);
        m_socket = int(api->mysql_get_socket(mysql));
        // The session's id came with the handshake. Stored last: a caller
        // that reads it sees the settings above.
        m_sesion = api->mysql_thread_id(mysql);
        leerEstado();
    }

    // MariaDB says so in its version, which came with the handshake.
    std::shared_ptr<const Perfil> identificar(std::shared_ptr<const Perfil>) override
    {
        const char *version = m_mysql ? mariadb()->mysql_get_server_info(m_mysql) : nullptr;
        return version && QByteArray(version).contains("MariaDB") ? perfilMariaDB() : perfilMySQL();
    }

    // The session's set-up and its read-back go as one query of several
    // statements (see abrir): the profile writes them so.
    bool ajustesEnElArranque(const Parametros &) const override { return true; }

    bool consulta(const QString &sql, QString *answer, QString *error, bool *fila) override
    {
        const MariaDB *api = mariadb();
        if (fila)
            *fila = false;
        if (answer)
            answer->clear();
        const auto failed = [&] {
            if (error)
                *error = QString::fromUtf8(api->mysql_error(m_mysql)).trimmed();
            leerEstado();
            return false;
        };
        if (!m_mysql)
            return false;
        const QByteArray text = sql.toUtf8();
        if (api->mysql_real_query(m_mysql, text.constData(), static_cast<unsigned long>(text.size())) != 0)
            return failed();
        bool taken = false;
        for (;;) {
            if (api->mysql_field_count(m_mysql) > 0) {
                MYSQL_RES *result = api->mysql_store_result(m_mysql);
                if (!result)
                    return failed();
                if (MYSQL_ROW row = api->mysql_fetch_row(result); row && !taken) {
                    taken = true;
                    if (answer)
                        *answer = QString::fromUtf8(row[0]);
                    if (fila)
                        *fila = true;
                }
                api->mysql_free_result(result);
            }
            const int next = api->mysql_next_result(m_mysql);
            if (next > 0)
                return failed();
            if (next < 0)
                break;
        }
        leerEstado();
        return true;
    }

    // The set-up's own answer says whether the session is in autocommit and
    // outside a transaction: no query. A server's init_connect that turns
    // autocommit off or opens a transaction is caught here.
    void comprobarSesion(const Perfil &) override
    {
        if (confirmaSolo())
            return;
        throw AutomationError(
            ErrNotCommitted,
            QStringLiteral("La conexión de la entidad «%1» queda %2 por su configuración (por ejemplo el "
                           "init_connect del servidor), donde ningún borrado quedaría confirmado; no se ejecuta "
                           "ninguna sentencia")
                .arg(entity(), estadoDeLaSesion()));
    }

    std::optional<qlonglong> enviar(const Envio &e) override
    {
        const MariaDB *api = mariadb();
        if (!enlaceAbierto())
            throw AutomationError(ErrStatement, QStringLiteral("La conexión de la entidad «%1» con la base de datos "
                                                               "se perdió; no se ejecuta la sentencia")
                                                    .arg(entity()));
        MYSQL_STMT *stmt = api->mysql_stmt_init(m_mysql);
        if (!stmt)
            throw errorDe(api->mysql_errno(m_mysql), api->mysql_error(m_mysql), ErrStatement, QString());
        const QByteArray text = e.texto.toUtf8();
        QByteArray value = e.valor.toUtf8();
        unsigned long length = static_cast<unsigned long>(value.size());
        std::vector<MYSQL_BIND> binds(static_cast<std::size_t>(std::max(e.vecesValor, 0)));
        for (MYSQL_BIND &b : binds) {
            std::memset(&b, 0, sizeof b);
            // A string in the connection's character set, utf8mb4.
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = value.data();
            b.buffer_length = length;
            b.length = &length;
        }
        unsigned int count = static_cast<unsigned int>(binds.size());
        int failed = 0;
        if (api->mariadb_stmt_execute_direct) {
            // The statement is not prepared yet: the client must be told how
            // many values it binds before it binds them.
            failed = api->mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count) ||
                     (count > 0 && api->mysql_stmt_bind_param(stmt, binds.data())) ||
                     api->mariadb_stmt_execute_direct(stmt, text.constData(), size_t(text.size()));
        } else {
            // An older client library: prepare, then execute, two round
            // trips.
            failed = api->mysql_stmt_prepare(stmt, text.constData(), static_cast<unsigned long>(text.size())) ||
                     (count > 0 && api->mysql_stmt_bind_param(stmt, binds.data())) || api->mysql_stmt_execute(stmt);
        }
        const unsigned long long rows = failed ? 0 : api->mysql_stmt_affected_rows(stmt);
        const unsigned int number = failed ? api->mysql_stmt_errno(stmt) : 0;
        const QByteArray message = failed ? QByteArray(api->mysql_stmt_error(stmt)) : QByteArray();
        leerEstado();
        // The server answers no COM_STMT_CLOSE: closing costs no round trip.
        api->mysql_stmt_close(stmt);
        if (failed && number == limiteDelServidor)
            throw AutomationError(ErrLimitExpired,
                                  QStringLiteral("La sentencia de la entidad «%1» no terminó dentro del límite de %2 s "
                                                 "(timeout_sentencia) y el servidor la canceló (error %3: %4)")
                                      .arg(entity(), QString::number(m_limiteSentencia), QString::number(number),
                                           QString::fromUtf8(message).trimmed()));
        if (failed)
            throw errorDe(number, message.constData(), ErrStatement, QString());
        if (rows == static_cast<unsigned long long>(-1))
            return std::nullopt;
        return static_cast<qlonglong>(rows);
    }

    // The deletion's own answer carried the session's status flags: in
    // autocommit and outside a transaction, the server has committed it.
    void comprobarConfirmado(const Perfil &, const QString &tabla) override
    {
        if (confirmaSolo())
            return;
        throw AutomationError(ErrNotCommitted,
                              QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: la "
                                             "sesión queda %3, que se deshace al cerrar la conexión; se toma como "
                                             "no hecho")
                                  .arg(tabla, entity(), estadoDeLaSesion()));
    }

    void interrumpir() override
    {
        const unsigned long id = m_sesion.load();
        if (id == 0)
            return;
        std::shared_ptr<const Ajustes> ajustes = m_ajustes;
        // Connecting to a server that does not answer must not hold the
        // caller.
        std::thread([ajustes, id] { matarConsultaC(*ajustes, id); }).detach();
    }

    // The socket is shut down, not closed: the worker's client library
    // still holds it, and its wait then ends with the connection lost.
    void cortar() override
    {
        const int socket = m_socket.load();
        if (socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
    }

    // The client library drops its socket once it has lost the link.
    bool enlaceAbierto() const override { return m_mysql && int(mariadb()->mysql_get_socket(m_mysql)) >= 0; }

    bool errorDeEnlace(const AutomationError &e) const override
    {
        return e.number() == perdidaDuranteLaConsulta || e.number() == perdidaDuranteLaConsultaExtendida ||
               e.number() == servidorPerdido;
    }

protected:
    QString driver() const override { return m_driver; }

    void alCerrar() override { cerrarConexion(); }

private:
    // The server's own number where it gave one, else ownNumber.
    static AutomationError errorDe(unsigned int number, const char *message, int ownNumber, const QString &prefix)
    {
        QString text = QString::fromUtf8(message).trimmed();
        if (text.isEmpty())
            text = QStringLiteral(
                "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
        return AutomationError(number != 0 ? int(number) : ownNumber, prefix + text);
    }

    // The status flags of the server's last answer.
    void leerEstado()
    {
        unsigned int status = 0;
        if (m_mysql && mariadb()->mariadb_get_infov(m_mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0)
            m_estado = status;
        else
            m_estado.reset();
    }

    // Whether the last answer says that each statement commits alone.
    bool confirmaSolo() const
    {
        return m_estado && (*m_estado & SERVER_STATUS_AUTOCOMMIT) && !(*m_estado & SERVER_STATUS_IN_TRANS);
    }

    QString estadoDeLaSesion() const
    {
        if (!m_estado)
            return QStringLiteral("sin que el servidor informe su estado");
        if (!(*m_estado & SERVER_STATUS_AUTOCOMMIT))
            return QStringLiteral("con autocommit desactivado");
        return QStringLiteral("dentro de una transacción abierta");
    }

    void cerrarConexion()
    {
        m_sesion = 0;
        m_socket = -1;
        if (m_mysql)
            mariadb()->mysql_close(m_mysql);
        m_mysql = nullptr;
    }

    QString m_driver;
    // Used on the worker thread alone.
    MYSQL *m_mysql = nullptr;
    std::optional<unsigned int> m_estado;
    int m_limiteSentencia = 0;
    // What interrumpir and cortar reach from the caller's thread: the
    // settings, written once before the session's id, which tells that
    // they are there.
    std::shared_ptr<const Ajustes> m_ajustes;
    std::atomic<unsigned long> m_sesion{0};
    std::atomic<int> m_socket{-1};
};

#endif // TQV_MARIADB_C_API

} // namespace

std::unique_ptr<Transporte> transporteMySQL(const QString &driver, const QString &connectionName, const QString &entity)
{
#ifdef TQV_MARIADB_C_API
    if (mariadb())
        return std::make_unique<TransporteMariaDB>(driver, connectionName, entity);
#endif
    return std::make_unique<TransporteMySQLQt>(driver, connectionName, entity);
}

} // namespace qvx
