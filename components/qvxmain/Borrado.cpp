/*
 * Splits a deletion statement into table, column and value, accepting one exact spelling.
 * leerBorrado walks the text once from left to right; identifier and literal share its position
 * and move it past what they match. The first mismatch returns nullopt, so a partly filled Borrado
 * never gets out.
 */
#include "Borrado.h"

namespace qvx
{
namespace
{

bool identifierChar(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}

// Reads an identifier at pos; empty when there is none.
QString identifier(const QString &sql, qsizetype *pos)
{
    const qsizetype start = *pos;
    while (*pos < sql.size() && identifierChar(sql.at(*pos)))
        ++*pos;
    return sql.mid(start, *pos - start);
}

bool literal(const QString &sql, qsizetype *pos, QLatin1StringView text)
{
    // Case matters here, and a mismatch leaves pos where it was.
    if (!QStringView(sql).sliced(*pos).startsWith(text))
        return false;
    *pos += text.size();
    return true;
}

} // namespace

std::optional<Borrado> leerBorrado(const QString &sql)
{
    qsizetype pos = 0;
    Borrado b;
    if (!literal(sql, &pos, QLatin1StringView("DELETE FROM ")))
        return std::nullopt;
    b.tabla = identifier(sql, &pos);
    if (b.tabla.isEmpty() || !literal(sql, &pos, QLatin1StringView(" WHERE ")))
        return std::nullopt;
    b.columna = identifier(sql, &pos);
    if (b.columna.isEmpty() || !literal(sql, &pos, QLatin1StringView(" = '")))
        return std::nullopt;
    // The literal runs to the last character, which closes it; inside, a
    // quote stands only doubled.
    if (sql.size() - pos < 1 || sql.back() != QLatin1Char('\''))
        return std::nullopt;
    // With an empty literal, pos already equals end and valor stays empty.
    const qsizetype end = sql.size() - 1;
    b.valor.reserve(end - pos);
    while (pos < end) {
        const QChar c = sql.at(pos);
        if (c == QLatin1Char('\'')) {
            // The closing quote cannot be half of a pair: in 'a'' the quote after a has pos + 1 ==
            // end, so the text is refused.
            if (pos + 1 >= end || sql.at(pos + 1) != QLatin1Char('\''))
                return std::nullopt;
            ++pos;
        }
        b.valor += c;
        ++pos;
    }
    return b;
}

} // namespace qvx
