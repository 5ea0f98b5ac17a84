/*
 * Loads SQL text as single statements and converts the deletion's table list to QString pairs, so
 * expectations follow the list in Mod_Main.
 */
#include "support/Fixture.h"

#include "removal/Mod_Main.h"

#include <QtCore/QFile>

namespace tqvtest
{

QStringList statementsOf(const QString &sqlFile)
{
    QFile file(sqlFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    // Comment lines go first, so a semicolon inside one cannot cut a statement; the split below
    // knows no SQL quoting, so a literal must hold none.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("--")))
            lines << line;
    QStringList statements;
    for (const QString &s : lines.join(QLatin1Char('\n')).split(QLatin1Char(';')))
        if (!s.trimmed().isEmpty())
            statements << s.trimmed();
    return statements;
}

QStringList fixtureStatements() { return statementsOf(QStringLiteral(TQV_FIXTURE_SQL)); }

QList<Tabla> tablas()
{
    QList<Tabla> list;
    for (const auto &t : Mod_Main::TablasBorrado())
        list.append({QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna)});
    return list;
}

} // namespace tqvtest
