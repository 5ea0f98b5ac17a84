#include "Conexion.h"

#include "Errores.h"
#include "Odbc.h"
#include "Worker.h"

#include <QtCore/QScopeGuard>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>

#include "ClientLibraries.h"

#include <thread>

using automation::AutomationError;
using automation::Value;

namespace qvx
{

// A driver's error as an automation error: the driver's native number where
// it is one, else our own number. PostgreSQL's code is an SQLSTATE, a
// five-character code that only sometimes looks like a number, so it is never
// taken as one; Qt's PostgreSQL driver already puts it in the text.
AutomationError errorDelControlador(const QSqlError &error, const QString &driverName, int ownNumber,
                                    const QString &prefix)
{
    QString text = error.text().trimmed();
    if (text.isEmpty())
        // A driver says nothing about a connection that it has already
        // closed, which is the usual way to get here.
        text = QStringLiteral(
            "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
    const QString code = error.nativeErrorCode().trimmed();
    bool numeric = false;
    int number = code.toInt(&numeric);
    if (driverName == QLatin1String("QPSQL"))
        numeric = false;
    if (!numeric || number == 0)
        number = ownNumber;
    return AutomationError(number, prefix + text);
}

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

} // namespace

Canal::Canal(QString connectionName, QString entity, Sesion sesion)
    : m_connectionName(std::move(connectionName)), m_entity(std::move(entity)), m_sesion(std::move(sesion))
{
#ifdef QVX_CON_LIBPQ
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (db.driverName() == QLatin1String("QPSQL")) {
        // Qt names the handle's type after libpq's struct.
        const QVariant handle = db.driver()->handle();
        const bool pgconn = qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0;
        if (handle.isValid() && pgconn)
            m_pg = *static_cast<PGconn *const *>(handle.constData());
    }
#endif
}

void Canal::cerrar()
{
    if (m_cerrado)
        return;
    m_cerrado = true;
    m_pg = nullptr;
    // The statements go before their connection.
    m_preparadas.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enCurso.reset();
    }
    m_odbc.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    // Only now that no handle of ours is left can Qt drop the connection.
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Canal::interrumpir()
{
#ifdef QVX_CON_LIBPQ
    // Only a connection to PostgreSQL has an m_pg, and only then is libpq
    // wanted.
    auto *conn = static_cast<PGconn *>(m_pg.load());
    if (const Libpq *pq = conn ? libpq() : nullptr) {
        // PQcancel connects to the server and waits for its answer; a server
        // that does not answer must not hold the caller.
        if (PGcancel *cancel = pq->PQgetCancel(conn))
            std::thread([cancel, pq] {
                char why[256];
                pq->PQcancel(cancel, why, int(sizeof why));
                pq->PQfreeCancel(cancel);
            }).detach();
        return;
    }
#endif
    std::shared_ptr<OdbcDelete> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        running = m_enCurso;
    }
    if (running)
        std::thread([running] { running->cancel(); }).detach();
}

Conexion::Conexion(std::shared_ptr<Worker> worker, std::shared_ptr<Canal> canal, qint64 limitMs, int limitSeconds)
    : m_worker(std::move(worker)), m_canal(std::move(canal)), m_limitMs(limitMs), m_limitSeconds(limitSeconds)
{
}

Conexion::~Conexion()
{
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
    if (!sameMember(name, QStringLiteral("sql")))
        throw unknownMember(name);
    return Value(QVariant(m_sql));
}

Value Conexion::call(const QString &member, const QVariantList &args)
{
    if (!sameMember(member, QStringLiteral("ejecutar")))
        throw unknownMember(member);
    expectArgs(member, args, 0);
    return Value(QVariant(ejecutar()));
}

qlonglong Conexion::ejecutar()
{
    if (m_sql.trimmed().isEmpty())
        throw AutomationError(
            ErrNoStatement,
            QStringLiteral("No hay sentencia para ejecutar en la conexión de la entidad «%1»").arg(m_canal->entity()));
    const QString why = malformed(m_sql);
    if (!why.isEmpty())
        throw AutomationError(ErrMalformedText,
                              QStringLiteral("La sentencia para la entidad «%1» no es un texto bien formado: %2; "
                                             "no se envía a la base de datos")
                                  .arg(m_canal->entity(), why));
    const std::optional<Borrado> borrado = leerBorrado(m_sql);
    if (!borrado)
        throw AutomationError(ErrUnsupportedForm,
                              QStringLiteral("La sentencia para la entidad «%1» no tiene la forma que el componente "
                                             "ejecuta, DELETE FROM <tabla> WHERE <columna> = '<valor>'; no se envía "
                                             "a la base de datos")
                                  .arg(m_canal->entity()));
    if (m_canal->highest() < 0x10FFFF)
        for (qsizetype i = 0; i < m_sql.size(); ++i)
            if (m_sql.at(i).unicode() > m_canal->highest() || m_sql.at(i).isSurrogate()) {
                const uint code = QStringView(m_sql).mid(i, 2).toUcs4().value(0);
                throw AutomationError(
                    ErrUnsupportedCharacter,
                    QStringLiteral("La sentencia para la entidad «%1» contiene el carácter «%2» (U+%3) en la "
                                   "posición %4, que el controlador ODBC no transmite tal cual (es un "
                                   "controlador de 8 bits); no se envía a la base de datos")
                        .arg(m_canal->entity(), QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1),
                             QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                        .arg(i + 1));
            }
    if (!m_perdida.isEmpty())
        throw AutomationError(ErrLimitExpired, m_perdida);
    auto rows = std::make_shared<qlonglong>(0);
    try {
        m_worker->run([canal = m_canal, b = *borrado, rows] { *rows = canal->borrar(b); }, m_limitMs,
                      [canal = m_canal] { canal->interrumpir(); });
    } catch (const Worker::Abandoned &) {
        m_perdida = QStringLiteral("La conexión de la entidad «%1» quedó sin respuesta de la base de datos en una "
                                   "sentencia anterior y no se vuelve a usar; no se ejecuta la sentencia")
                        .arg(m_canal->entity());
        throw AutomationError(ErrLimitExpired,
                              QStringLiteral("La base de datos de la entidad «%1» no respondió dentro del límite de %2 "
                                             "s de la sentencia (timeout_sentencia) ni al pedido de cancelarla; la "
                                             "sentencia se da por fallida y la conexión no se vuelve a usar")
                                  .arg(m_canal->entity())
                                  .arg(m_limitSeconds));
    }
    return *rows;
}

qlonglong Canal::borrar(const Borrado &b)
{
#ifdef QVX_CON_LIBPQ
    if (m_pg)
        return conLibpq(b);
#endif
    const qlonglong rows = preparada(b);
    comprobarConfirmado(b);
    return rows;
}

// Qt's PostgreSQL driver does not bind: it writes a prepared query's values
// into EXECUTE texts, quoted by rules it reads once at connect, which a
// trigger or a driver's rollback can change later. So the deletion goes
// through libpq's own parameters on the driver's connection: one round trip,
// with the number sent apart from the statement, whatever the session's
// literal mode.
qlonglong Canal::conLibpq(const Borrado &b)
{
#ifdef QVX_CON_LIBPQ
    auto *conn = static_cast<PGconn *>(m_pg.load());
    const Libpq *pq = libpq();
    if (!conn || !pq || pq->PQstatus(conn) != CONNECTION_OK)
        throw AutomationError(ErrStatement, QStringLiteral("La conexión de la entidad «%1» con la base de datos se "
                                                           "perdió; no se ejecuta la sentencia")
                                                .arg(m_entity));
    // The value is sent in the client's encoding, which Qt set to UTF-8; a
    // session that changed it would read the number as other characters.
    const char *encoding = pq->pg_encoding_to_char(pq->PQclientEncoding(conn));
    if (qstrcmp(encoding, "UTF8") != 0)
        throw AutomationError(ErrUnsupportedCharacter,
                              QStringLiteral("La sesión de la entidad «%1» usa la codificación «%2» en lugar de UTF8; "
                                             "no se envía la sentencia")
                                  .arg(m_entity, QString::fromLatin1(encoding)));
    const QByteArray text = QStringLiteral("DELETE FROM %1 WHERE %2 = $1").arg(b.tabla, b.columna).toUtf8();
    const QByteArray value = b.valor.toUtf8();
    const char *values[1] = {value.constData()};
    PGresult *result = pq->PQexecParams(conn, text.constData(), 1, nullptr, values, nullptr, nullptr, 0);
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
    // In autocommit the server ends each statement's transaction with it;
    // a session still inside one holds a deletion that is not committed.
    if (pq->PQtransactionStatus(conn) != PQTRANS_IDLE)
        throw AutomationError(ErrNotCommitted,
                              QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: la "
                                             "sesión sigue dentro de una transacción, que se deshace al cerrar la "
                                             "conexión; se toma como no hecho")
                                  .arg(b.tabla, m_entity));
    if (!ok)
        throw AutomationError(
            ErrStatement,
            QStringLiteral("La base no informó cuántas filas borró la sentencia en la tabla %1").arg(b.tabla));
    return rows;
#else
    Q_UNUSED(b);
    return 0;
#endif
}

// Every other driver binds at its protocol's level: SQLite's own parameters,
// MariaDB's and MySQL's prepared statements, ODBC's SQLBindParameter (made
// here, see Odbc.h).
qlonglong Canal::preparada(const Borrado &b)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const QString key = b.tabla + QLatin1Char('\n') + b.columna;
    const QString text = QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(b.tabla, b.columna);
    if (db.driverName() == QLatin1String("QODBC")) {
        auto found = m_odbc.find(key);
        if (found == m_odbc.end())
            found = m_odbc.insert(key, std::make_shared<OdbcDelete>(odbcHandle(db.driver()->handle()), text,
                                                                    db.driver()->hasFeature(QSqlDriver::Unicode)));
        const std::shared_ptr<OdbcDelete> statement = *found;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enCurso = statement;
        }
        const auto done = qScopeGuard([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enCurso.reset();
        });
        try {
            return statement->run(b.valor);
        } catch (const AutomationError &) {
            m_odbc.remove(key);
            throw;
        }
    }
    auto it = m_preparadas.find(key);
    if (it == m_preparadas.end()) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(text))
            throw errorDelControlador(query.lastError(), db.driverName(), ErrStatement, QString());
        it = m_preparadas.insert(key, query);
    }
    it->bindValue(0, b.valor);
    if (!it->exec()) {
        const QSqlError error = it->lastError();
        // A statement that failed to run is made again next time: some
        // drivers drop it with the error.
        m_preparadas.erase(it);
        throw errorDelControlador(error, db.driverName(), ErrStatement, QString());
    }
    const qlonglong rows = it->numRowsAffected();
    it->finish();
    return rows;
}

// A deletion counts only once committed: over a connection whose settings
// opened a transaction (psqlODBC's ConnSettings=BEGIN, a server that turns
// autocommit off) it would be rolled back when the connection closes.
void Canal::comprobarConfirmado(const Borrado &b)
{
    if (m_sesion.sinTransaccion.isEmpty())
        return;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const bool asked = query.exec(m_sesion.sinTransaccion) && query.next();
    const QString answer = asked ? query.value(0).toString().trimmed() : QString();
    if (asked && answer == QLatin1String("0"))
        return;
    const QString why = asked ? QStringLiteral("la sesión sigue dentro de una transacción, que se deshace al cerrar "
                                               "la conexión")
                              : QStringLiteral("no se pudo comprobar (%1)").arg(query.lastError().text().trimmed());
    throw AutomationError(ErrNotCommitted,
                          QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: %3; se "
                                         "toma como no hecho")
                              .arg(b.tabla, m_entity, why));
}

} // namespace qvx
