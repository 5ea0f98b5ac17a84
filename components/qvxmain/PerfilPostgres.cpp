// PostgreSQL, over libpq or psqlODBC alike: standard_conforming_strings on,
// and lock_timeout and statement_timeout in milliseconds (0 for none), all
// three read back in one query.
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QStringList>

#include <optional>

namespace qvx
{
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
    // in the connection's start-up packet (ajustesDeArranque) and only the
    // read-back is sent: one round trip in place of five.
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
        if (!leido && !t.consulta(QStringLiteral("SELECT current_setting('lock_timeout') || ',' || "
                                                 "current_setting('standard_conforming_strings') || ',' || "
                                                 "current_setting('statement_timeout')"),
                                  &value, &error))
            fallaModo(entity, mode, error);
        const QStringList values = value.split(QLatin1Char(','));
        const QString shown = values.value(1);
        if (values.size() != 3 || shown.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
            fallaModo(entity, mode, QStringLiteral("el servidor responde «%1» en lugar de «on»").arg(shown));
        const std::optional<qlonglong> lockMs = milisegundos(values.value(0));
        const std::optional<qlonglong> statementMs = milisegundos(values.value(2));
        if (!lockMs || !statementMs || *lockMs != qlonglong(p.timeoutBloqueo) * 1000 ||
            *statementMs != qlonglong(p.timeoutSentencia) * 1000)
            fallaLimites(entity, QStringLiteral("el servidor responde «%1» y «%2» en lugar de «%3» y «%4» ms")
                                     .arg(values.value(0), values.value(2), lock, statement));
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

std::shared_ptr<const Perfil> perfilPostgres()
{
    static const auto perfil = std::make_shared<const PerfilPostgres>();
    return perfil;
}

} // namespace qvx
