// PostgreSQL, over libpq or psqlODBC alike: standard_conforming_strings on,
// and lock_timeout and statement_timeout in milliseconds (0 for none), all
// three read back in one query.
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace qvx
{

// For libpq's transport, which carries the settings in the start-up packet
// and reads them back ahead of its first deletion (TransporteLibpq.cpp).
QStringList compuertaPostgres(const Parametros &p);
void comprobarAjustesPostgres(const QString &entity, const Parametros &p, const QString &leido);

namespace
{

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

// A time limit in milliseconds as PostgreSQL shows it: the largest unit
// that divides it, "0" for none (milisegundos' inverse).
QString mostrado(qlonglong ms)
{
    if (ms == 0)
        return QStringLiteral("0");
    const std::pair<qlonglong, const char *> units[] = {
        {86400000, "d"}, {3600000, "h"}, {60000, "min"}, {1000, "s"}, {1, "ms"}};
    for (const auto &[factor, unit] : units)
        if (ms % factor == 0)
            return QString::number(ms / factor) + QLatin1String(unit);
    return QString::number(ms) + QLatin1String("ms");
}

bool mentionsMode(const QString &v)
{
    return v.contains(QLatin1String("standard_conforming_strings"), Qt::CaseInsensitive) ||
           v.contains(QLatin1String("sql_mode"), Qt::CaseInsensitive) ||
           v.contains(QLatin1String("backslash"), Qt::CaseInsensitive);
}

class PerfilPostgres final : public Perfil
{
public:
    // libpq's options and psqlODBC's pqopt and ConnSettings set session
    // variables at connect. libpq also takes its keys separated by blanks,
    // so any value that names the mode counts. Every occurrence of a key
    // counts: drivers disagree on whether the first or the last of a
    // repeated key wins.
    QString opcionInsegura(const Entradas &map) const override
    {
        for (const auto &[name, value] : map)
            if (mentionsMode(name) || mentionsMode(value))
                return name;
        return {};
    }

    QStringList ajustesDeArranque(const Parametros &p) const override
    {
        return {QStringLiteral("standard_conforming_strings=on"),
                QStringLiteral("lock_timeout=%1").arg(qlonglong(p.timeoutBloqueo) * 1000),
                QStringLiteral("statement_timeout=%1").arg(qlonglong(p.timeoutSentencia) * 1000)};
    }

    // Puts the connection in standard string-literal mode, where a doubled
    // single quote is the only escape and a backslash is an ordinary
    // character. The number reaches the server as a bound value, never in a
    // literal; the mode is a second line of defence for every literal that
    // a driver may still build on its own. With arranque the settings came
    // in the connection's start-up packet (ajustesDeArranque), which only
    // libpq's transport sends: it reads them back itself, with the gate of
    // compuertaPostgres ahead of its first deletion, and no round trip goes
    // to the set-up.
    std::shared_ptr<const Perfil> prepararSesion(Transporte &t, const QString &entity, const Parametros &p,
                                                 bool arranque) const override
    {
        const QString lock = QString::number(qlonglong(p.timeoutBloqueo) * 1000);
        const QString statement = QString::number(qlonglong(p.timeoutSentencia) * 1000);
        const QString mode = QStringLiteral("standard_conforming_strings");
        QString error;
        QString value;
        // set_config() sets a setting for the session and answers its value
        // as current_setting() would: the mode and both limits set and read
        // back in one round trip. Should the server refuse it, each is set
        // alone, so that the error says which one it refused.
        const bool leido =
            !arranque && t.consulta(QStringLiteral("SELECT set_config('lock_timeout', '%1', false) || ',' || "
                                                   "set_config('standard_conforming_strings', 'on', false) || "
                                                   "',' || set_config('statement_timeout', '%2', false)")
                                        .arg(lock, statement),
                                    &value, nullptr);
        if (!arranque && !leido) {
            if (!t.consulta(QStringLiteral("SET standard_conforming_strings = on"), nullptr, &error))
                fallaModo(entity, mode, error);
            if (!t.consulta(QStringLiteral("SET lock_timeout = %1").arg(lock), nullptr, &error) ||
                !t.consulta(QStringLiteral("SET statement_timeout = %1").arg(statement), nullptr, &error))
                fallaLimites(entity, error);
        }
        // current_setting() answers a limit in the unit the server shows it
        // in ("5s", "1min"); reading pg_settings instead would cost a fresh
        // session about 2 ms more, for the view over every setting.
        if (!arranque && !leido &&
            !t.consulta(QStringLiteral("SELECT current_setting('lock_timeout') || ',' || "
                                       "current_setting('standard_conforming_strings') || ',' || "
                                       "current_setting('statement_timeout')"),
                        &value, &error))
            fallaModo(entity, mode, error);
        if (!arranque)
            comprobarAjustesPostgres(entity, p, value);
        // A backend that stops hearing from its client, as when the client
        // gave a statement up and cut the connection, stops the statement
        // at the next check instead of running it to its end (PostgreSQL 14
        // and later, on servers whose system can tell; elsewhere the
        // setting is missing or refused, and the session goes on without
        // it).
        t.consulta(QStringLiteral("SELECT CASE WHEN current_setting('client_connection_check_interval', true) IS NOT "
                                  "NULL THEN set_config('client_connection_check_interval', '1000', false) END"),
                   nullptr, nullptr);
        return perfilPostgres();
    }

    // A statement inside a transaction that a driver or its settings opened
    // is not committed: a deletion gives that transaction an id. PostgreSQL
    // gives the first command of a transaction the transaction's own start
    // time, so a query that is not the first of its transaction is inside
    // one that something else opened.
    QString consultaSinTransaccion() const override
    {
        return QStringLiteral("SELECT CASE WHEN transaction_timestamp() = statement_timestamp() THEN 0 ELSE 1 END");
    }

    // The first parameter is left untyped, so the server gives it the
    // column's own type and "=": citext's, or that of a non-deterministic
    // collation, which ignore case or accents but find the rows through the
    // column's index. The second comparison keeps those whose key, as text
    // under the "C" collation, is the value byte for byte in the database's
    // encoding: character for character. libpq names its one parameter
    // twice; a transport of "?" binds the value twice.
    Condicion condicionExacta(const QString &columna, Marcadores estilo) const override
    {
        const bool numerados = estilo == Marcadores::Numerados;
        return {QStringLiteral("%1 = %2 AND %1::text COLLATE \"C\" = %3::text")
                    .arg(columna, marcador(estilo, 1), marcador(estilo, numerados ? 1 : 2)),
                numerados ? 1 : 2};
    }
};

} // namespace

// The read-back answers the three settings as "lock,mode,statement", each
// as the server shows it.
void comprobarAjustesPostgres(const QString &entity, const Parametros &p, const QString &leido)
{
    const QString lock = QString::number(qlonglong(p.timeoutBloqueo) * 1000);
    const QString statement = QString::number(qlonglong(p.timeoutSentencia) * 1000);
    const QStringList values = leido.split(QLatin1Char(','));
    const QString shown = values.value(1);
    if (values.size() != 3 || shown.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
        fallaModo(entity, QStringLiteral("standard_conforming_strings"),
                  QStringLiteral("el servidor responde «%1» en lugar de «on»").arg(shown));
    const std::optional<qlonglong> lockMs = milisegundos(values.value(0));
    const std::optional<qlonglong> statementMs = milisegundos(values.value(2));
    if (!lockMs || !statementMs || *lockMs != qlonglong(p.timeoutBloqueo) * 1000 ||
        *statementMs != qlonglong(p.timeoutSentencia) * 1000)
        fallaLimites(entity, QStringLiteral("el servidor responde «%1» y «%2» en lugar de «%3» y «%4» ms")
                                 .arg(values.value(0), values.value(2), lock, statement));
}

// Two queries, each on a sync of its own ahead of the deletions. The first
// keeps the session's own default_transaction_read_only in a setting of
// ours and makes the session read-only; it cannot fail on a session that
// runs anything. The second compares the three settings with what was
// asked, in the form the server shows them, and answers its verdict ("t"
// when they are right), the three as "lock,mode,statement" and the schema
// that the search path names first. A session whose search path puts a
// schema ahead of pg_catalog is not right either: a function or operator
// of that schema would answer for the server's own, in the deletion's
// comparison as in the set-up's queries (a fresh session has no temporary
// schema, which would come first). When they
// are right it gives the session its own read-only setting back, else the
// session stays read-only. So a deletion that the server reads after them
// runs only on a session whose settings were right; on any other it fails
// with SQLSTATE 25006 and deletes nothing, whether the second query found
// them wrong or failed itself. Every function and operator is named in
// pg_catalog, where a search path that puts a schema of the database first
// cannot replace it.
QStringList compuertaPostgres(const Parametros &p)
{
    const QString lock = mostrado(qlonglong(p.timeoutBloqueo) * 1000);
    const QString statement = mostrado(qlonglong(p.timeoutSentencia) * 1000);
    return {QStringLiteral("SELECT pg_catalog.set_config('tqv.solo_lectura', "
                           "pg_catalog.current_setting('default_transaction_read_only'), false), "
                           "pg_catalog.set_config('default_transaction_read_only', 'on', false)"),
            QStringLiteral("SELECT pg_catalog.set_config('default_transaction_read_only', CASE WHEN v.l "
                           "OPERATOR(pg_catalog.=) '%1' AND v.m OPERATOR(pg_catalog.=) 'on' AND v.s "
                           "OPERATOR(pg_catalog.=) '%2' AND v.r OPERATOR(pg_catalog.=) 'pg_catalog' THEN "
                           "pg_catalog.current_setting('tqv.solo_lectura') ELSE 'on' END, false) IS NOT NULL AND "
                           "v.l OPERATOR(pg_catalog.=) '%1' AND v.m OPERATOR(pg_catalog.=) 'on' AND v.s "
                           "OPERATOR(pg_catalog.=) '%2' AND v.r OPERATOR(pg_catalog.=) 'pg_catalog', "
                           "pg_catalog.concat_ws(',', v.l, v.m, v.s), v.r FROM (SELECT "
                           "pg_catalog.current_setting('lock_timeout') AS l, "
                           "pg_catalog.current_setting('standard_conforming_strings') AS m, "
                           "pg_catalog.current_setting('statement_timeout') AS s, "
                           "(pg_catalog.current_schemas(true))[1] AS r) AS v")
                .arg(lock, statement)};
}

std::shared_ptr<const Perfil> perfilPostgres()
{
    static const auto perfil = std::make_shared<const PerfilPostgres>();
    return perfil;
}

} // namespace qvx
