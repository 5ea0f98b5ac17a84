// The numeric test and the number check on any text under any of several
// regional settings: no crash; the check's one log line is the number and its
// verdict; it passes only for 16 characters; and a number of the form it
// documents (digits where digits go, a letter last) always passes.
#include "FuzzInput.h"
#include "removal/Mod_Main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::decode(data, size);
    platform::isNumeric(in.text, in.regional);

    const QString despacho = in.text;
    platform::MemoryTextBox log;
    const bool ok = Mod_Main::ValidarDespacho(despacho, log, in.regional, nullptr);
    FUZZ_CHECK(despacho == in.text, in.text);
    FUZZ_CHECK(log.text() == QStringLiteral("\r\n") + in.text +
                                 (ok ? QStringLiteral(" validacion OK") : QStringLiteral(" validacion Falló")),
               log.text());
    if (ok)
        FUZZ_CHECK(fuzz::characters(in.text) == 16, in.text);

    // The same text put into the documented form: five digits, four free
    // characters, six digits and a letter. Characters 6 to 9 come from the
    // input as they are, surrogate pairs and all, but for control characters
    // and noncharacters.
    QString forma;
    for (int i = 0; i < 5; ++i)
        forma += QChar(u'0' + (i < in.text.size() ? in.text[i].unicode() % 10 : i));
    QString libres = in.text.mid(5);
    // A control character or a noncharacter fails the check wherever it
    // stands.
    for (QChar &c : libres)
        if (c.category() == QChar::Other_Control || c.isNonCharacter())
            c = QLatin1Char('x');
    int tomados = 0;
    qsizetype corte = 0;
    while (tomados < 4 && corte < libres.size()) {
        if (libres[corte].isSurrogate()) {
            // A lone surrogate counts as one character; keep only whole pairs
            // so that the count below stays exact.
            if (libres[corte].isHighSurrogate() && corte + 1 < libres.size() && libres[corte + 1].isLowSurrogate()) {
                // A noncharacter outside the BMP becomes one 'x'.
                if (QChar::isNonCharacter(QChar::surrogateToUcs4(libres[corte], libres[corte + 1]))) {
                    libres.replace(corte, 2, QStringLiteral("x"));
                    corte += 1;
                } else {
                    corte += 2;
                }
                ++tomados;
            } else {
                libres[corte] = QLatin1Char('x');
                ++corte;
                ++tomados;
            }
        } else {
            ++corte;
            ++tomados;
        }
    }
    forma += libres.left(corte) + QString(4 - tomados, QLatin1Char('@'));
    for (int i = 0; i < 6; ++i)
        forma += QChar(u'0' + (9 + i < in.text.size() ? in.text[9 + i].unicode() % 10 : i));
    forma += QChar(u'A' + (in.text.isEmpty() ? 0 : in.text.back().unicode() % 26));
    FUZZ_CHECK(fuzz::characters(forma) == 16, forma);
    platform::MemoryTextBox log2;
    FUZZ_CHECK(Mod_Main::ValidarDespacho(forma, log2, in.regional, nullptr), forma);
    return 0;
}
