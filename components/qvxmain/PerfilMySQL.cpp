// MariaDB and MySQL, through Qt's driver or ODBC: NO_BACKSLASH_ESCAPES added
// to the session's sql_mode, the lock waits, and on MariaDB the statement's
// limit. Which of the two it is, the server says once connected; until then
// the profile is the pair's.
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <limits>

namespace qvx
{
namespace
{

bool truthy(const QString &value)
{
    const QString v = value.trimmed().toLower();
    return !(v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no") ||
             v == QLatin1String("off"));
}

// A whole number in ASCII digits that fits in 32 bits, as MariaDB's ODBC
// driver reads its OPTION; anything else (a sign, a suffix, hexadecimal) is
// read by that driver as some other number, so it is not a number to us.
bool wholeNumber(const QString &value, qulonglong *number)
{
    if (value.isEmpty() || value.size() > 10)
        return false;
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    *number = value.toULongLong();
    return *number <= std::numeric_limits<quint32>::max();
}

enum class Servidor { SinSaber, MariaDB, MySQL };

class PerfilMySQL final : public Perfil
{
public:
    explicit PerfilMySQL(Servidor servidor) : m_servidor(servidor) {}

    // Every occurrence of a key counts: drivers disagree on whether the
    // first or the last of a repeated key wins, and Qt's MySQL driver turns
    // reconnecting on when any entry asks for it.
    QString opcionInsegura(const Entradas &map) const override
    {
        for (const auto &[name, value] : map) {
            // Qt's MySQL/MariaDB drivers and MariaDB's ODBC driver: a session
            // that reconnects starts in the server's default mode, and one
            // that runs statements of its own at connect may leave it.
            if ((name == QLatin1String("MYSQL_OPT_RECONNECT") || name == QLatin1String("AUTO_RECONNECT")) &&
                (truthy(value) || value.isEmpty()))
                return name;
            for (const char *k : {"MYSQL_INIT_COMMAND", "MYSQL_OPT_INIT_COMMAND", "INIT_COMMAND", "INITSTMT",
                                  "MYSQL_READ_DEFAULT_FILE", "MYSQL_READ_DEFAULT_GROUP"})
                if (name == QLatin1String(k))
                    return name;
            if (name == QLatin1String("USE_MYCNF") && truthy(value))
                return name;
            // MariaDB ODBC's OPTION bits 4194304 and 65536 are
            // auto-reconnect and reading my.cnf.
            if (name == QLatin1String("OPTION") || name == QLatin1String("OPTIONS")) {
                qulonglong bits = 0;
                if ((!value.isEmpty() && !wholeNumber(value, &bits)) || (bits & (4194304ULL | 65536ULL)))
                    return name;
            }
        }
        return {};
    }

    // The client's read and write limits bound a server that stops
    // answering; they leave the server's own statement limit time to answer
    // first. MySQL has no limit of its own for a DELETE: there this bounds
    // it.
    int limiteDelCliente(const Parametros &p) const override
    {
        return p.timeoutSentencia == 0 ? 0 : p.timeoutSentencia + std::max(p.timeoutConexion, 5);
    }

    std::shared_ptr<const Perfil> prepararSesion(Transporte &t, const QString &entity, const Parametros &p,
                                                 bool arranque) const override
    {
        if (arranque && m_servidor != Servidor::SinSaber)
            return deUnaVez(t, entity, p);
        modo(t, entity);
        Servidor servidor = m_servidor;
        if (servidor == Servidor::SinSaber) {
            QString version, error;
            if (!t.consulta(QStringLiteral("SELECT VERSION()"), &version, &error))
                fallaLimites(entity, error);
            servidor =
                version.contains(QLatin1String("MariaDB"), Qt::CaseInsensitive) ? Servidor::MariaDB : Servidor::MySQL;
        }
        limites(t, entity, p, servidor == Servidor::MariaDB);
        return servidor == Servidor::MariaDB ? mariadb() : mysql();
    }

    // A session whose autocommit was turned off (by the server's
    // init_connect, for one) keeps every deletion in a transaction. MySQL
    // has no @@in_transaction; there autocommit itself must be on.
    QString consultaSinTransaccion() const override
    {
        return m_servidor == Servidor::MariaDB ? QStringLiteral("SELECT @@in_transaction")
                                               : QStringLiteral("SELECT 1 - @@autocommit");
    }

    // The column's own "=" finds the rows through its index, under the
    // column's collation: the servers' defaults ignore case and accents, and
    // every PAD SPACE collation blanks at the end. The second comparison
    // reads both sides as Unicode characters first (a latin1 column's "Í"
    // and the value's are then the same character) and compares their
    // UTF-8 bytes, which count every character and every blank. MariaDB
    // and MySQL alike, whatever the versions' binary collations are called.
    Condicion condicionExacta(const QString &columna, Marcadores estilo) const override
    {
        return {QStringLiteral("%1 = %2 AND CAST(CONVERT(%1 USING utf8mb4) AS BINARY) = "
                               "CAST(CONVERT(%3 USING utf8mb4) AS BINARY)")
                    .arg(columna, marcador(estilo, 1), marcador(estilo, 2)),
                2};
    }

    static std::shared_ptr<const Perfil> mariadb()
    {
        static const auto perfil = std::make_shared<const PerfilMySQL>(Servidor::MariaDB);
        return perfil;
    }

    static std::shared_ptr<const Perfil> mysql()
    {
        static const auto perfil = std::make_shared<const PerfilMySQL>(Servidor::MySQL);
        return perfil;
    }

private:
    // NO_BACKSLASH_ESCAPES added to the session's sql_mode, keeping whatever
    // modes the server set, then read back.
    static void modo(Transporte &t, const QString &entity)
    {
        const QString mode = QStringLiteral("NO_BACKSLASH_ESCAPES");
        QString error, modes;
        if (!t.consulta(QStringLiteral("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                                       "'NO_BACKSLASH_ESCAPES')"),
                        nullptr, &error) ||
            !t.consulta(QStringLiteral("SELECT @@SESSION.sql_mode"), &modes, &error))
            fallaModo(entity, mode, error);
        const QStringList list = modes.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!list.contains(mode, Qt::CaseInsensitive))
            fallaModo(entity, mode, QStringLiteral("el modo de la sesión sigue siendo «%1»").arg(modes));
    }

    // The wire that opens its own connection (the client library's: it
    // says so with ajustesEnElArranque, and has told the server's kind from
    // the handshake) takes the whole set-up and its read-back as one query
    // of two statements, one round trip: the literal mode and the limits as
    // below, and the connection's character set again (utf8mb4, given in
    // the handshake), which a server's init_connect may have changed. The
    // read-back's
    // fields are separated by '|', which no mode's name holds.
    std::shared_ptr<const Perfil> deUnaVez(Transporte &t, const QString &entity, const Parametros &p) const
    {
        const bool maria = m_servidor == Servidor::MariaDB;
        const qlonglong lock = p.timeoutBloqueo == 0 ? 31536000 : p.timeoutBloqueo;
        QString set = QStringLiteral("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                                     "'NO_BACKSLASH_ESCAPES'), character_set_client = utf8mb4, "
                                     "character_set_connection = utf8mb4, character_set_results = utf8mb4, "
                                     "lock_wait_timeout = %1, innodb_lock_wait_timeout = %1")
                          .arg(lock);
        QString read = QStringLiteral("SELECT CONCAT_WS('|', @@SESSION.sql_mode, @@SESSION.lock_wait_timeout, "
                                      "@@SESSION.innodb_lock_wait_timeout");
        QString expected = QStringLiteral("%1,%1").arg(lock);
        if (maria) {
            set += QStringLiteral(", max_statement_time = %1").arg(p.timeoutSentencia);
            read += QStringLiteral(", CAST(@@SESSION.max_statement_time AS UNSIGNED)");
            expected += QLatin1Char(',') + QString::number(p.timeoutSentencia);
        }
        const QString mode = QStringLiteral("NO_BACKSLASH_ESCAPES");
        QString value, error;
        bool fila = false;
        // Nothing of a SET that fails is set: the literal mode is not there.
        if (!t.consulta(set + QStringLiteral("; ") + read + QLatin1Char(')'), &value, &error, &fila) || !fila)
            fallaModo(entity, mode, error);
        QStringList fields = value.split(QLatin1Char('|'));
        if (fields.size() < 2)
            fallaModo(entity, mode, QStringLiteral("el servidor responde «%1»").arg(value));
        const QString modes = fields.takeFirst();
        if (!modes.split(QLatin1Char(','), Qt::SkipEmptyParts).contains(mode, Qt::CaseInsensitive))
            fallaModo(entity, mode, QStringLiteral("el modo de la sesión sigue siendo «%1»").arg(modes));
        const QString limits = fields.join(QLatin1Char(','));
        if (limits != expected)
            fallaLimites(entity, QStringLiteral("el servidor responde «%1» en lugar de «%2»").arg(limits, expected));
        return shared_from_this();
    }

    // The lock waits of the table locks and of InnoDB's row locks, and on
    // MariaDB max_statement_time. A lock wait of 0 would mean "do not wait"
    // to the server, so "no limit" is a year, its largest value.
    static void limites(Transporte &t, const QString &entity, const Parametros &p, bool mariadb)
    {
        const qlonglong lock = p.timeoutBloqueo == 0 ? 31536000 : p.timeoutBloqueo;
        QString set = QStringLiteral("SET SESSION lock_wait_timeout = %1, innodb_lock_wait_timeout = %1").arg(lock);
        QString read = QStringLiteral("SELECT CONCAT_WS(',', @@SESSION.lock_wait_timeout, "
                                      "@@SESSION.innodb_lock_wait_timeout");
        QString expected = QStringLiteral("%1,%1").arg(lock);
        if (mariadb) {
            set += QStringLiteral(", max_statement_time = %1").arg(p.timeoutSentencia);
            read += QStringLiteral(", CAST(@@SESSION.max_statement_time AS UNSIGNED)");
            expected += QLatin1Char(',') + QString::number(p.timeoutSentencia);
        }
        read += QLatin1Char(')');
        QString value, error;
        if (!t.consulta(set, nullptr, &error) || !t.consulta(read, &value, &error))
            fallaLimites(entity, error);
        if (value != expected)
            fallaLimites(entity, QStringLiteral("el servidor responde «%1» en lugar de «%2»").arg(value, expected));
    }

    Servidor m_servidor;
};

} // namespace

std::shared_ptr<const Perfil> perfilMySQLoMariaDB()
{
    static const auto perfil = std::make_shared<const PerfilMySQL>(Servidor::SinSaber);
    return perfil;
}

std::shared_ptr<const Perfil> perfilMariaDB() { return PerfilMySQL::mariadb(); }

std::shared_ptr<const Perfil> perfilMySQL() { return PerfilMySQL::mysql(); }

} // namespace qvx
