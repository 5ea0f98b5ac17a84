#include "Opciones.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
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

} // namespace

Entradas entradas(const QString &text, bool odbc, QStringList *raw)
{
    Entradas out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype start = i;
        while (i < n && text.at(i) != QLatin1Char('=') && text.at(i) != QLatin1Char(';'))
            ++i;
        const QString name = text.mid(start, i - start).trimmed().toUpper();
        QString value;
        if (i < n && text.at(i) == QLatin1Char('=')) {
            ++i;
            qsizetype j = i;
            while (j < n && text.at(j).isSpace())
                ++j;
            if (odbc && j < n && text.at(j) == QLatin1Char('{')) {
                for (++j; j < n; ++j) {
                    if (text.at(j) == QLatin1Char('}')) {
                        if (j + 1 < n && text.at(j + 1) == QLatin1Char('}')) {
                            value += QLatin1Char('}');
                            ++j;
                            continue;
                        }
                        ++j;
                        break;
                    }
                    value += text.at(j);
                }
                // Whatever stands between the closing brace and the next ';'
                // is kept with the value, so that no check misses it.
                const qsizetype rest = j;
                while (j < n && text.at(j) != QLatin1Char(';'))
                    ++j;
                value += text.mid(rest, j - rest).trimmed();
                i = j;
            } else {
                const qsizetype from = i;
                while (i < n && text.at(i) != QLatin1Char(';'))
                    ++i;
                value = text.mid(from, i - from).trimmed();
                if (!odbc && value.startsWith(QLatin1Char('{')) && value.endsWith(QLatin1Char('}')))
                    value = value.mid(1, value.size() - 2);
            }
        }
        const QString written = text.mid(start, i - start).trimmed();
        if (i < n && text.at(i) == QLatin1Char(';'))
            ++i;
        if (!name.isEmpty()) {
            out.append({name, value});
            if (raw)
                raw->append(written);
        }
    }
    return out;
}

Entradas seccionDsn(const QString &file, const QString &dsn)
{
    Entradas map;
    QFile f(file);
    if (dsn.isEmpty() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        return map;
    bool inside = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inside = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed().compare(dsn, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inside || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            map.append({line.left(eq).trimmed().toUpper(), line.mid(eq + 1).trimmed()});
    }
    return map;
}

Entradas atributosOdbc(const QString &database)
{
    const bool string = database.contains(QLatin1Char('='));
    const Entradas own = string ? entradas(database, true) : Entradas();
    QStringList dsns;
    if (string) {
        for (const auto &[name, value] : own)
            if (name == QLatin1String("DSN"))
                dsns << value;
    } else {
        dsns << database.trimmed();
    }
    QString user = qEnvironmentVariable("ODBCINI");
    if (user.isEmpty())
        user = QDir::homePath() + QStringLiteral("/.odbc.ini");
    const QString sysDir = qEnvironmentVariable("ODBCSYSINI", QStringLiteral("/etc"));
    // A string naming two DSNs is read by one driver manager one way and by
    // another the other: the keys of both count.
    Entradas all;
    for (const QString &dsn : std::as_const(dsns)) {
        Entradas section = seccionDsn(user, dsn);
        if (section.isEmpty())
            section = seccionDsn(sysDir + QStringLiteral("/odbc.ini"), dsn);
        all += section;
    }
    all += own;
    return all;
}

QString opcionInsegura(Motor motor, const Entradas &map)
{
    const auto mentionsMode = [](const QString &v) {
        return v.contains(QLatin1String("standard_conforming_strings"), Qt::CaseInsensitive) ||
               v.contains(QLatin1String("sql_mode"), Qt::CaseInsensitive) ||
               v.contains(QLatin1String("backslash"), Qt::CaseInsensitive);
    };
    // Every occurrence of a key counts: drivers disagree on whether the first
    // or the last of a repeated key wins, and Qt's MySQL driver turns
    // reconnecting on when any entry asks for it.
    switch (motor) {
    case Motor::MySQL:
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
    case Motor::PostgreSQL:
        // libpq's options and psqlODBC's pqopt and ConnSettings set session
        // variables at connect. libpq also takes its keys separated by
        // blanks, so any value that names the mode counts.
        for (const auto &[name, value] : map)
            if (mentionsMode(name) || mentionsMode(value))
                return name;
        return {};
    case Motor::SQLite:
    case Motor::Otro:
        return {};
    }
    return {};
}

bool ajustesAlConectar(const QString &driver, const Parametros &p)
{
    if (driver != QLatin1String("QPSQL"))
        return false;
    // Qt hands the connect options to libpq with each ';' made a blank, and
    // libpq takes its keys separated by blanks: a key is looked for after
    // either. (By hand: this runs on the component's worker thread, where
    // PCRE2's compiled matcher crashed in the Windows build.)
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

int sqliteBusyMs(int seconds) { return seconds == 0 ? std::numeric_limits<int>::max() : seconds * 1000; }

QString opcionesConLimites(Motor motor, const QString &driver, const Parametros &p)
{
    QStringList parts;
    if (!p.options.trimmed().isEmpty())
        parts << p.options.trimmed();
    if (motor == Motor::PostgreSQL && driver == QLatin1String("QPSQL")) {
        parts << QStringLiteral("connect_timeout=%1").arg(p.timeoutConexion);
        if (ajustesAlConectar(driver, p)) {
            // The server applies these before the session's first statement,
            // over the database's and the role's own settings: one round trip
            // fewer per setting. libpq reads PGOPTIONS only when the options
            // entry is missing, so its value goes first, ours after it, the
            // later of two settings being the one the server keeps. Inside
            // single quotes libpq takes a backslash before a quote or a
            // backslash as that character.
            QString options = qEnvironmentVariable("PGOPTIONS").trimmed();
            if (!options.isEmpty())
                options += QLatin1Char(' ');
            options += QStringLiteral("-c standard_conforming_strings=on -c lock_timeout=%1 -c statement_timeout=%2")
                           .arg(qlonglong(p.timeoutBloqueo) * 1000)
                           .arg(qlonglong(p.timeoutSentencia) * 1000);
            options.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            options.replace(QLatin1Char('\''), QStringLiteral("\\'"));
            parts << QStringLiteral("options='%1'").arg(options);
        }
    } else if (motor == Motor::MySQL) {
        // The client's read and write limits bound a server that stops
        // answering; they leave the server's own statement limit time to
        // answer first.
        const int io = p.timeoutSentencia == 0 ? 0 : p.timeoutSentencia + std::max(p.timeoutConexion, 5);
        parts << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(p.timeoutConexion)
              << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
              << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
    } else if (driver == QLatin1String("QSQLITE")) {
        parts << QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(sqliteBusyMs(p.timeoutBloqueo));
    } else if (driver == QLatin1String("QODBC")) {
        parts << QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(p.timeoutConexion);
    }
    return parts.join(QLatin1Char(';'));
}

} // namespace qvx
