/*
 * Breaks connect options and ODBC connection strings into upper-cased keys with their values, and
 * gathers the keys an ODBC connection takes from its DSN. atributosOdbc parses the string with
 * entradas, looks up the DSNs it names with seccionDsn, and puts the string's own entries after
 * theirs. The results are lists, not maps, so a repeated key keeps all its values for the caller
 * to check. Nothing is kept between calls: the environment and the files are read afresh.
 */
#include "Opciones.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

namespace qvx
{
Entradas entradas(const QString &text, bool odbc, QStringList *raw)
{
    Entradas out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype start = i;
        // An entry that ends before any '=' is still reported, with an empty value.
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
                // A doubled '}' adds one brace and skips both; a single one ends the quoted part.
                // So "{p}}q}x;" gives "p}q" here, and the text left over makes it "p}qx".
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
                // Without odbc, braces don't protect a ';': "K={a;b}" has already been cut into K
                // with "{a" and a nameless-value entry "B}". Only a pair that survives whole is
                // taken off.
                if (!odbc && value.startsWith(QLatin1Char('{')) && value.endsWith(QLatin1Char('}')))
                    value = value.mid(1, value.size() - 2);
            }
        }
        const QString written = text.mid(start, i - start).trimmed();
        if (i < n && text.at(i) == QLatin1Char(';'))
            ++i;
        // Entries without a key, as in ";;" or "=x", are left out of both lists, so raw and the
        // result stay matched index by index.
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
    // A file that can't be opened gives the same empty answer as a missing section, which lets
    // atributosOdbc go on to the system file.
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
    // Without an '=', the whole text is taken as a DSN's name.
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
        // The files are not merged: one key in the user's section is enough to leave the system's
        // unread.
        if (section.isEmpty())
            section = seccionDsn(sysDir + QStringLiteral("/odbc.ini"), dsn);
        all += section;
    }
    all += own;
    return all;
}

} // namespace qvx
