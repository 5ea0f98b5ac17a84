#include "Sesion.h"

#include "Errores.h"

#include <QtCore/QStringList>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <optional>

using automation::AutomationError;

namespace qvx
{
namespace
{

// Runs one set-up statement; answers the first column of its first row.
bool setupQuery(QSqlDatabase &db, const QString &sql, QString *answer, QSqlError *error)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        if (error)
            *error = query.lastError();
        return false;
    }
    if (answer)
        *answer = query.next() ? query.value(0).toString() : QString();
    return true;
}

// An ODBC driver of 8 bits gets the statement through the driver manager's
// conversion, which, for what it cannot convert (characters outside the BMP,
// written as surrogate pairs, among them), keeps only the low byte of each
// UTF-16 unit: U+19C4F (D827 DC4F) arrives as a quote and an "O". A probe
// whose characters come back changed, or that fails, marks the range the
// connection cannot carry.
char32_t highestCarried(QSqlDatabase &db)
{
    const auto carries = [&db](const QString &probe) {
        QString answer;
        return setupQuery(db, QStringLiteral("SELECT '%1'").arg(probe), &answer, nullptr) && answer == probe;
    };
    if (!carries(QStringLiteral("Łñ€ħ\u5C27\uFF07")))
        return 0x7F;
    if (!carries(QStringLiteral("\U0001F600\U00019C4F")))
        return 0xFFFF;
    return 0x10FFFF;
}

// A time limit as PostgreSQL shows it, in milliseconds: a whole number and
// the largest unit that divides it ("0", "250ms", "5s", "1min", "2h", "1d");
// empty for anything else. Read by hand, not with QRegularExpression: this
// runs on the component's worker thread, and PCRE2's compiled matcher
// crashed there in the Windows build.
std::optional<qlonglong> milisegundos(const QString &shown)
{
    const QString text = shown.trimmed();
    qsizetype digits = 0;
    while (digits < text.size() && text.at(digits) >= QLatin1Char('0') && text.at(digits) <= QLatin1Char('9'))
        ++digits;
    if (digits == 0 || digits > 12)
        return std::nullopt;
    const QStringView unit = QStringView(text).mid(digits);
    qlonglong factor = 0;
    if (unit.isEmpty() || unit == QLatin1String("ms"))
        factor = 1;
    else if (unit == QLatin1String("s"))
        factor = 1000;
    else if (unit == QLatin1String("min"))
        factor = 60000;
    else if (unit == QLatin1String("h"))
        factor = 3600000;
    else if (unit == QLatin1String("d"))
        factor = 86400000;
    else
        return std::nullopt;
    return QStringView(text).left(digits).toLongLong() * factor;
}

class Preparacion
{
public:
    Preparacion(QSqlDatabase &db, const QString &entity, const Parametros &p) : m_db(db), m_entity(entity), m_p(p) {}

    // Puts the connection in standard string-literal mode, where a doubled
    // single quote is the only escape and a backslash is an ordinary
    // character. The number reaches the server as a bound value, never in a
    // literal; the mode is a second line of defence for every literal that
    // a driver may still build on its own.
    // PostgreSQL: standard_conforming_strings on, and lock_timeout and
    // statement_timeout in milliseconds (0 for none), all three read back in
    // one query. With
    // alConectar they came in the connection's start-up packet (see
    // opcionesConLimites) and only the read-back is sent: one round trip in
    // place of five.
    void postgres(bool alConectar)
    {
        const QString lock = QString::number(qlonglong(m_p.timeoutBloqueo) * 1000);
        const QString statement = QString::number(qlonglong(m_p.timeoutSentencia) * 1000);
        QSqlError error;
        if (!alConectar) {
            if (!setupQuery(m_db, QStringLiteral("SET standard_conforming_strings = on"), nullptr, &error))
                failMode(QStringLiteral("standard_conforming_strings"), error.text().trimmed());
            if (!setupQuery(m_db, QStringLiteral("SET lock_timeout = %1").arg(lock), nullptr, &error) ||
                !setupQuery(m_db, QStringLiteral("SET statement_timeout = %1").arg(statement), nullptr, &error))
                failLimits(error.text().trimmed());
        }
        // current_setting() answers a limit in the unit the server shows
        // it in ("5s", "1min"); reading pg_settings instead would cost a
        // fresh session about 2 ms more, for the view over every setting.
        QString value;
        if (!setupQuery(m_db,
                        QStringLiteral("SELECT current_setting('lock_timeout') || ',' || "
                                       "current_setting('standard_conforming_strings') || ',' || "
                                       "current_setting('statement_timeout')"),
                        &value, &error))
            failMode(QStringLiteral("standard_conforming_strings"), error.text().trimmed());
        const QStringList values = value.split(QLatin1Char(','));
        const QString mode = values.value(1);
        if (values.size() != 3 || mode.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
            failMode(QStringLiteral("standard_conforming_strings"),
                     QStringLiteral("el servidor responde «%1» en lugar de «on»").arg(mode));
        const std::optional<qlonglong> lockMs = milisegundos(values.value(0));
        const std::optional<qlonglong> statementMs = milisegundos(values.value(2));
        if (!lockMs || !statementMs || *lockMs != qlonglong(m_p.timeoutBloqueo) * 1000 ||
            *statementMs != qlonglong(m_p.timeoutSentencia) * 1000)
            failLimits(QStringLiteral("el servidor responde «%1» y «%2» en lugar de «%3» y «%4» ms")
                           .arg(values.value(0), values.value(2), lock, statement));
    }

    // MariaDB and MySQL: NO_BACKSLASH_ESCAPES added to the session's
    // sql_mode, keeping whatever modes the server set, then read back.
    void mysqlMode()
    {
        QSqlError error;
        QString modes;
        if (!setupQuery(m_db,
                        QStringLiteral("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                                       "'NO_BACKSLASH_ESCAPES')"),
                        nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), &modes, &error))
            failMode(QStringLiteral("NO_BACKSLASH_ESCAPES"), error.text().trimmed());
        const QStringList list = modes.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!list.contains(QLatin1String("NO_BACKSLASH_ESCAPES"), Qt::CaseInsensitive))
            failMode(QStringLiteral("NO_BACKSLASH_ESCAPES"),
                     QStringLiteral("el modo de la sesión sigue siendo «%1»").arg(modes));
    }

    // MariaDB and MySQL: the lock waits of the table locks and of InnoDB's
    // row locks, and on MariaDB max_statement_time. A lock wait of 0 would
    // mean "do not wait" to the server, so "no limit" is a year, its largest
    // value. MySQL has no limit for a DELETE; there the client's read
    // timeout, set at connect, bounds it. Answers whether the server is
    // MariaDB.
    bool mysqlLimits()
    {
        const qlonglong lock = m_p.timeoutBloqueo == 0 ? 31536000 : m_p.timeoutBloqueo;
        QSqlError error;
        QString version;
        if (!setupQuery(m_db, QStringLiteral("SELECT VERSION()"), &version, &error))
            failLimits(error.text().trimmed());
        const bool mariadb = version.contains(QLatin1String("MariaDB"), Qt::CaseInsensitive);
        QString set = QStringLiteral("SET SESSION lock_wait_timeout = %1, innodb_lock_wait_timeout = %1").arg(lock);
        QString read = QStringLiteral("SELECT CONCAT_WS(',', @@SESSION.lock_wait_timeout, "
                                      "@@SESSION.innodb_lock_wait_timeout");
        QString expected = QStringLiteral("%1,%1").arg(lock);
        if (mariadb) {
            set += QStringLiteral(", max_statement_time = %1").arg(m_p.timeoutSentencia);
            read += QStringLiteral(", CAST(@@SESSION.max_statement_time AS UNSIGNED)");
            expected += QLatin1Char(',') + QString::number(m_p.timeoutSentencia);
        }
        read += QLatin1Char(')');
        QString value;
        if (!setupQuery(m_db, set, nullptr, &error) || !setupQuery(m_db, read, &value, &error))
            failLimits(error.text().trimmed());
        if (value != expected)
            failLimits(QStringLiteral("el servidor responde «%1» en lugar de «%2»").arg(value, expected));
        return mariadb;
    }

    // SQLite: the busy timeout, set as a connect option, read back. No limit
    // is the largest the engine takes.
    void sqliteLimits()
    {
        QSqlError error;
        QString value;
        if (!setupQuery(m_db, QStringLiteral("PRAGMA busy_timeout"), &value, &error))
            failLimits(error.text().trimmed());
        const QString expected = QString::number(sqliteBusyMs(m_p.timeoutBloqueo));
        if (value != expected)
            failLimits(QStringLiteral("la base responde «%1» en lugar de «%2»").arg(value, expected));
    }

    // An ODBC driver whose engine Qt does not recognise by its SQL_DBMS_NAME
    // (MariaDB's own ODBC driver, for one): the engine is found by asking for
    // what only MariaDB/MySQL or only PostgreSQL can answer. The probes only
    // read; ODBC connections are in autocommit, so a refused probe leaves no
    // aborted transaction behind.
    Motor probe()
    {
        if (setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), nullptr, nullptr))
            return Motor::MySQL;
        if (setupQuery(m_db, QStringLiteral("SHOW standard_conforming_strings"), nullptr, nullptr))
            return Motor::PostgreSQL;
        return Motor::Otro;
    }

    [[noreturn]] void failMode(const QString &mode, const QString &why)
    {
        throw AutomationError(ErrLiteralMode,
                              QStringLiteral("No se pudo poner la conexión de la entidad «%1» en modo de cadenas "
                                             "estándar (%2); no se ejecuta ninguna sentencia: %3")
                                  .arg(m_entity, mode, why));
    }

    [[noreturn]] void failLimits(const QString &why)
    {
        throw AutomationError(ErrTimeLimits,
                              QStringLiteral("No se pudieron fijar los tiempos de espera de la conexión de la entidad "
                                             "«%1»; no se ejecuta ninguna sentencia: %2")
                                  .arg(m_entity, why));
    }

private:
    QSqlDatabase &m_db;
    const QString &m_entity;
    const Parametros &m_p;
};

} // namespace

Motor motorDelControlador(const QString &driver)
{
    if (driver == QLatin1String("QPSQL"))
        return Motor::PostgreSQL;
    if (driver == QLatin1String("QMYSQL") || driver == QLatin1String("QMARIADB"))
        return Motor::MySQL;
    if (driver == QLatin1String("QSQLITE"))
        return Motor::SQLite;
    return Motor::Otro;
}

Sesion prepararSesion(QSqlDatabase &db, Motor motor, const QString &entity, const Parametros &p)
{
    Preparacion set(db, entity, p);
    const bool odbc = db.driverName() == QLatin1String("QODBC");
    Sesion s;
    if (odbc) {
        switch (db.driver()->dbmsType()) {
        case QSqlDriver::PostgreSQL:
            motor = Motor::PostgreSQL;
            break;
        case QSqlDriver::MySqlServer:
            motor = Motor::MySQL;
            break;
        case QSqlDriver::MSSqlServer:
            // An open transaction counts in @@TRANCOUNT.
            s.sinTransaccion = QStringLiteral("SELECT @@TRANCOUNT");
            break;
        case QSqlDriver::UnknownDbms:
            motor = set.probe();
            break;
        default:
            // Oracle, DB2, Interbase, Sybase, Mimer: their literals are
            // standard already, and the ODBC driver's autocommit is on.
            break;
        }
    }
    s.motor = motor;
    // The probes go first: one that fails inside a transaction that the
    // driver's settings opened makes the driver roll back, and with it every
    // SET made before it.
    if (odbc)
        s.highest = highestCarried(db);
    if (motor == Motor::PostgreSQL) {
        set.postgres(ajustesAlConectar(db.driverName(), p));
        // Over ODBC, a statement inside a transaction that the driver or its
        // settings opened is not committed: a deletion gives that
        // transaction an id. Qt's own driver is asked through libpq instead.
        // PostgreSQL gives the first command of a transaction the
        // transaction's own start time, so a query that is not the first of
        // its transaction is inside one that something else opened.
        if (odbc)
            s.sinTransaccion =
                QStringLiteral("SELECT CASE WHEN transaction_timestamp() = statement_timestamp() THEN 0 ELSE 1 END");
    } else if (motor == Motor::MySQL) {
        set.mysqlMode();
        // A session whose autocommit was turned off (by the server's
        // init_connect, for one) keeps every deletion in a transaction.
        // MySQL has no @@in_transaction; there autocommit itself must be on.
        s.sinTransaccion =
            set.mysqlLimits() ? QStringLiteral("SELECT @@in_transaction") : QStringLiteral("SELECT 1 - @@autocommit");
    } else if (motor == Motor::SQLite) {
        // Nothing but an explicit BEGIN opens a transaction in SQLite, and
        // the component sends none.
        set.sqliteLimits();
    }
    // A session that its settings left inside a transaction (psqlODBC's
    // ConnSettings=BEGIN, a server's init_connect that turns autocommit off)
    // would keep every deletion uncommitted, and a rollback of it would undo
    // the mode and the limits set above: it is not used.
    if (!s.sinTransaccion.isEmpty()) {
        QString open;
        QSqlError error;
        if (!setupQuery(db, s.sinTransaccion, &open, &error) || open.trimmed() != QLatin1String("0"))
            throw AutomationError(
                ErrNotCommitted,
                QStringLiteral("La conexión de la entidad «%1» queda dentro de una transacción abierta por su "
                               "configuración (por ejemplo ConnSettings=BEGIN o autocommit desactivado), donde ningún "
                               "borrado quedaría confirmado; no se ejecuta ninguna sentencia%2")
                    .arg(entity,
                         error.text().trimmed().isEmpty() ? QString() : QStringLiteral(": ") + error.text().trimmed()));
    }
    return s;
}

} // namespace qvx
