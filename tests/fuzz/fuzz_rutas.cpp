// The four return-file paths for any number and folder texts: each is the
// plain join of folder, letter, number and ".RET"; with the IND removal the
// destination paths keep every "IND" and the source paths are the joins with
// every "IND" (capitals only) taken out in one pass from the left; a number
// holding a character that Windows refuses in a file name ("/", "\", ":",
// "<", ">", '"', "|", "?", "*" or a control character) makes no path at all.
#include "FuzzInput.h"
#include "removal/Mod_Main.h"

namespace
{

// One pass from the left, as the removal is defined. Each character kept
// remembers where it stood, so that an "IND" in the result can be told from
// one that was in the text: the letters of a new one stood apart.
struct Quitado {
    QString texto;
    QList<qsizetype> origen;
};

Quitado quitarIND(const QString &s)
{
    Quitado q;
    for (qsizetype i = 0; i < s.size();) {
        if (s.mid(i, 3) == QLatin1String("IND")) {
            i += 3;
            continue;
        }
        q.texto += s[i];
        q.origen << i;
        ++i;
    }
    return q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::decode(data, size);
    const QStringList f = fuzz::fields(in.text, 3);
    const QString despacho = f[0], origen = f[1], destino = f[2];
    const bool conIND = in.flag;
    const QString detail = despacho + QStringLiteral(" | ") + origen + QStringLiteral(" | ") + destino;

    // The characters that no file name may hold on Windows, refused on every
    // system: the separators, the stream mark ":", < > " | ? * and the
    // control characters U+0000 to U+001F.
    bool prohibido = false;
    for (const QChar c : despacho)
        prohibido = prohibido || c.unicode() <= 0x1F || QStringLiteral("/\\<>:\"|?*").contains(c);
    Mod_Main::RutasRet r;
    try {
        r = Mod_Main::ArmarRutas(despacho, origen, destino, conIND);
        FUZZ_CHECK(!prohibido, detail);
    } catch (const automation::AutomationError &e) {
        FUZZ_CHECK(prohibido, detail);
        FUZZ_CHECK(e.number() != 0 && !e.description().isEmpty(), detail);
        return 0;
    }

    const auto unir = [&despacho](const QString &carpeta, const char *letra) {
        return carpeta + QLatin1String(letra) + despacho + QStringLiteral(".RET");
    };
    FUZZ_CHECK(r.destinoC == unir(destino, "C"), r.destinoC);
    FUZZ_CHECK(r.destinoI == unir(destino, "I"), r.destinoI);
    // The exact joins keep every "IND" of the destination folder and of the
    // number, in any case of letters.
    for (const auto &[ruta, letra] : {std::pair{r.origenC, "C"}, std::pair{r.origenI, "I"}}) {
        const QString junta = unir(origen, letra);
        if (!conIND) {
            FUZZ_CHECK(ruta == junta, ruta);
            continue;
        }
        const Quitado q = quitarIND(junta);
        FUZZ_CHECK(ruta == q.texto, ruta + QStringLiteral(" <- ") + junta);
        // Every "IND" of the joined path is gone: any left in the result was
        // formed by the removal itself, from letters that stood apart.
        for (qsizetype p = ruta.indexOf(QStringLiteral("IND")); p >= 0; p = ruta.indexOf(QStringLiteral("IND"), p + 1))
            FUZZ_CHECK(q.origen[p + 2] - q.origen[p] != 2, ruta + QStringLiteral(" <- ") + junta);
    }
    return 0;
}
