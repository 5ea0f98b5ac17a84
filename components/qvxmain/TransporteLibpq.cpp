// PostgreSQL through libpq, on the connection of Qt's PostgreSQL driver.
// Qt's driver does not bind: it writes a prepared query's values into
// EXECUTE texts, quoted by rules it reads once at connect, which a trigger or
// a driver's rollback can change later. So the deletion goes through libpq's
// own parameters on the driver's connection: one round trip, with the number
// sent apart from the statement, whatever the session's literal mode. The
// session's literal mode and limits come in the connection's start-up
// packet. Built only where libpq's headers are (see CMakeLists.txt); else
// TransporteLibpqAusente.cpp stands in.
#include "ClientLibraries.h"
#include "Errores.h"
#include "Transporte.h"

#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include <sys/socket.h>

using automation::AutomationError;

namespace qvx
{
namespace
{

#define QVX_LIBPQ_FUNCTIONS(X)                                                                                         \
    X(PQcancel)                                                                                                        \
    X(PQclear)                                                                                                         \
    X(PQclientEncoding)                                                                                                \
    X(PQcmdTuples)                                                                                                     \
    X(PQerrorMessage)                                                                                                  \
    X(PQexecParams)                                                                                                    \
    X(PQfreeCancel)                                                                                                    \
    X(PQgetCancel)                                                                                                     \
    X(PQresultErrorField)                                                                                              \
    X(PQresultErrorMessage)                                                                                            \
    X(PQresultStatus)                                                                                                  \
    X(PQsocket)                                                                                                        \
    X(PQstatus)                                                                                                        \
    X(PQtransactionStatus)                                                                                             \
    X(pg_encoding_to_char)

struct Libpq {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_LIBPQ_FUNCTIONS(QVX_POINTER)
#undef QVX_POINTER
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
        return ok ? &found : nullptr;
    }();
    return api;
}

class TransporteLibpq final : public Transporte
{
public:
    TransporteLibpq(QString connectionName, QString entity) : Transporte(std::move(connectionName), std::move(entity))
    {
    }

    // Without libpq the number could reach PostgreSQL only inside a literal
    // that Qt's driver writes.
    void comprobarParametros(const Parametros &, const QString &entity, const QString &file) const override
    {
        if (!libpq())
            throw errorSinLibpq(entity, file);
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilPostgres(); }

    // Qt hands the connect options to libpq with each ';' made a blank, and
    // libpq takes its keys separated by blanks: a key is looked for after
    // either. An options entry of the operator's own keeps the start-up
    // settings out, since one of ours would replace it. (By hand: this runs
    // on the component's worker thread, where PCRE2's compiled matcher
    // crashed in the Windows build.)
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

    // Nothing in libpq's start-up opens a transaction, and each deletion's
    // proof reads the session's state itself.
    void comprobarSesion(const Perfil &) override {}

    Marcadores marcadores() const override { return Marcadores::Numerados; }

    std::optional<qlonglong> enviar(const Envio &e) override
    {
        auto *conn = static_cast<PGconn *>(m_pg.load());
        const Libpq *pq = libpq();
        if (!conn || !pq || pq->PQstatus(conn) != CONNECTION_OK)
            throw AutomationError(ErrStatement, QStringLiteral("La conexión de la entidad «%1» con la base de datos "
                                                               "se perdió; no se ejecuta la sentencia")
                                                    .arg(entity()));
        // The value is sent in the client's encoding, which Qt set to UTF-8;
        // a session that changed it would read the number as other
        // characters.
        const char *encoding = pq->pg_encoding_to_char(pq->PQclientEncoding(conn));
        if (qstrcmp(encoding, "UTF8") != 0)
            throw AutomationError(ErrUnsupportedCharacter,
                                  QStringLiteral("La sesión de la entidad «%1» usa la codificación «%2» en lugar de "
                                                 "UTF8; no se envía la sentencia")
                                      .arg(entity(), QString::fromLatin1(encoding)));
        const QByteArray text = e.texto.toUtf8();
        const QByteArray value = e.valor.toUtf8();
        std::vector<const char *> values(size_t(e.vecesValor), value.constData());
        PGresult *result =
            pq->PQexecParams(conn, text.constData(), e.vecesValor, nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = result ? pq->PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK) {
            QString message =
                QString::fromUtf8(result ? pq->PQresultErrorMessage(result) : pq->PQerrorMessage(conn)).trimmed();
            const char *state = result ? pq->PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
            if (message.isEmpty())
                message = QStringLiteral(
                    "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
            if (state)
                message += QStringLiteral(" (%1)").arg(QString::fromLatin1(state));
            pq->PQclear(result);
            throw AutomationError(ErrStatement, message);
        }
        bool ok = false;
        const qlonglong rows = QByteArray(pq->PQcmdTuples(result)).toLongLong(&ok);
        pq->PQclear(result);
        if (!ok)
            return std::nullopt;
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
        throw AutomationError(ErrNotCommitted,
                              QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: la "
                                             "sesión sigue dentro de una transacción, que se deshace al cerrar la "
                                             "conexión; se toma como no hecho")
                                  .arg(tabla, entity()));
    }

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
            options.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            options.replace(QLatin1Char('\''), QStringLiteral("\\'"));
            parts << QStringLiteral("options='%1'").arg(options);
        }
        return parts.join(QLatin1Char(';'));
    }

    // Qt names the handle's type after libpq's struct.
    void alAbrir() override
    {
        const QVariant handle = QSqlDatabase::database(connectionName(), false).driver()->handle();
        const bool pgconn = qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0;
        if (handle.isValid() && pgconn)
            m_pg = *static_cast<PGconn *const *>(handle.constData());
    }

    void alCerrar() override { m_pg = nullptr; }

private:
    // libpq's connection, which interrumpir() reaches from the caller's
    // thread.
    std::atomic<void *> m_pg{nullptr};
};

} // namespace

std::unique_ptr<Transporte> transporteLibpq(const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteLibpq>(connectionName, entity);
}

} // namespace qvx
