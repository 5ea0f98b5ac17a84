// The delete statement for any dispatch number and every table: one statement
// of the fixed form, whose literal, read back by SQL's rule (a doubled single
// quote stands for one quote, a single quote ends the literal), gives back
// the number exactly, and which adds no line break of its own.
#include "FuzzInput.h"
#include "removal/Mod_Main.h"

namespace
{

qsizetype lineBreaks(const QString &s)
{
    qsizetype n = 0;
    for (QChar c : s)
        n += c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x0B) || c == QChar(0x0C) ||
             c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::decode(data, size);
    const QString despacho = in.text;
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado()) {
        const QString tabla = QString::fromLatin1(t.tabla), columna = QString::fromLatin1(t.columna);
        const QString sql = Mod_Main::Sentencia(tabla, columna, despacho);
        FUZZ_CHECK(despacho == in.text, in.text);

        const QString head =
            QStringLiteral("DELETE FROM ") + tabla + QStringLiteral(" WHERE ") + columna + QStringLiteral(" = '");
        FUZZ_CHECK(sql.startsWith(head), sql);
        // Read the literal as the database does.
        QString leido;
        qsizetype i = head.size();
        bool cerrado = false;
        while (i < sql.size()) {
            if (sql[i] == QLatin1Char('\'')) {
                if (i + 1 < sql.size() && sql[i + 1] == QLatin1Char('\'')) {
                    leido += QLatin1Char('\'');
                    i += 2;
                    continue;
                }
                cerrado = true;
                ++i;
                break;
            }
            leido += sql[i++];
        }
        FUZZ_CHECK(cerrado, sql);
        FUZZ_CHECK(i == sql.size(), sql); // nothing after the literal: no second statement, no semicolon
        FUZZ_CHECK(leido == despacho, sql);
        FUZZ_CHECK(lineBreaks(sql) == lineBreaks(despacho), sql);
    }
    return 0;
}
