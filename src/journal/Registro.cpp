/*
 * Turns the facts collected about one removal command into a single line of JSON, reads such a
 * line back, and derives the outcome from the facts. Writing is done by hand through cadenaJson,
 * which fixes the order of the keys and the escaping. Reading goes through Qt's parser and a
 * Lector that remembers the first problem, so desdeJson can take every field in a row and decide
 * once at the end whether the line is a record. The functions keep no state between calls; a value
 * that one side writes in a special form, such as null for "not known", has its counterpart on the
 * other.
 */
#include "journal/Registro.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace journal
{
namespace
{

struct NombreResultado {
    Resultado valor;
    const char *texto;
};

// Read in both directions, by textoResultado and resultadoDesdeTexto. A Resultado added without a
// row here would be written as "interrumpido" and read back as that outcome.
constexpr NombreResultado nombres[] = {
    {Resultado::ValidacionFallida, "validacion_fallida"},
    {Resultado::BorradoFallido, "borrado_fallido"},
    {Resultado::Borrado, "borrado"},
    {Resultado::BorradoYCopiado, "borrado_y_copiado"},
    {Resultado::FaltaOrigen, "falta_origen"},
    {Resultado::CopiaFallida, "copia_fallida"},
    {Resultado::Interrumpido, "interrumpido"},
};

void hex4(QByteArray &out, char16_t u)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(u >> shift) & 0xF];
}

// An invalid date becomes null, and Lector::fecha turns null back into an invalid date, so a
// record without an end keeps that state.
QByteArray fecha(const QDateTime &t) { return t.isValid() ? cadenaJson(textoFecha(t)) : QByteArray("null"); }

QByteArray base(const std::optional<BaseDatos> &b)
{
    return b ? "{\"driver\":" + cadenaJson(b->driver) + ",\"nombre\":" + cadenaJson(b->nombre) + '}'
             : QByteArray("null");
}

// Three states, not two: null says that the step was not reported, which resultadoSegunDatos
// treats differently from false.
QByteArray opcional(const std::optional<bool> &b)
{
    if (!b)
        return "null";
    return *b ? "true" : "false";
}

QByteArray error(const std::optional<Error> &e)
{
    if (!e)
        return "null";
    return "{\"numero\":" + QByteArray::number(e->numero) + ",\"descripcion\":" + cadenaJson(e->descripcion) + '}';
}

// The function passed in must return finished JSON, since nothing is escaped here. The comma goes
// before each item except the first, so an empty list gives [].
template <typename List, typename F> QByteArray lista(const List &items, F each)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += each(items.at(i));
    }
    return out + ']';
}

// --- Reading back -------------------------------------------------------

struct Lector {
    // Empty while nothing is amiss. The first problem is the one kept; reading goes on after it
    // with default values, so a result counts only if this is still empty at the end.
    QString problema;

    void falla(const QString &texto)
    {
        if (problema.isEmpty())
            problema = texto;
    }

    // A missing key and a value of another type both count as failures and give an empty string.
    // An empty string alone proves nothing, since it is also a valid value.
    QString cadena(const QJsonObject &o, const char *clave)
    {
        const QJsonValue v = o.value(QLatin1String(clave));
        if (!v.isString())
            falla(QStringLiteral("falta el texto «%1»").arg(QLatin1String(clave)));
        return v.toString();
    }

    // null is accepted as "not reported", but a missing key is not: it reads as undefined, for
    // which isNull() is false, and so becomes a failure.
    std::optional<bool> booleano(const QJsonObject &o, const char *clave)
    {
        const QJsonValue v = o.value(QLatin1String(clave));
        if (v.isBool())
            return v.toBool();
        if (!v.isNull())
            falla(QStringLiteral("«%1» no es verdadero, falso ni null").arg(QLatin1String(clave)));
        return std::nullopt;
    }

    // A missing key ends as a failure too: undefined converts to an empty string, which is no
    // date.
    QDateTime fecha(const QJsonObject &o, const char *clave)
    {
        const QJsonValue v = o.value(QLatin1String(clave));
        if (v.isNull())
            return {};
        const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        if (!t.isValid())
            falla(QStringLiteral("«%1» no es una fecha").arg(QLatin1String(clave)));
        return t;
    }

    // Null and a missing key both mean no error, because aJson leaves the key out for a statement
    // that ran and writes null for the deletion and the copy. An error that is present must have a
    // numeric "numero".
    std::optional<Error> error(const QJsonValue &v)
    {
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        const QJsonObject o = v.toObject();
        if (!o.value(QLatin1String("numero")).isDouble()) {
            falla(QStringLiteral("un error sin número"));
            return std::nullopt;
        }
        return Error{o.value(QLatin1String("numero")).toInt(), cadena(o, "descripcion")};
    }

    std::optional<BaseDatos> base(const QJsonObject &o)
    {
        const QJsonValue v = o.value(QLatin1String("base"));
        if (!v.isObject())
            return std::nullopt;
        const QJsonObject b = v.toObject();
        return BaseDatos{cadena(b, "driver"), cadena(b, "nombre")};
    }

    QStringList cadenas(const QJsonValue &v)
    {
        QStringList out;
        for (const QJsonValue &x : v.toArray())
            out << x.toString();
        return out;
    }
};

} // namespace

QString textoResultado(Resultado r)
{
    for (const NombreResultado &n : nombres)
        if (n.valor == r)
            return QString::fromLatin1(n.texto);
    return QStringLiteral("interrumpido");
}

// The comparison is exact, case included. Nothing is returned for an unknown text, so that
// desdeJson can refuse the line instead of assuming an outcome.
std::optional<Resultado> resultadoDesdeTexto(const QString &texto)
{
    for (const NombreResultado &n : nombres)
        if (texto == QLatin1String(n.texto))
            return n.valor;
    return std::nullopt;
}

QString textoFecha(const QDateTime &t)
{
    // Always the numeric offset, "+00:00" included: Qt writes "Z" for UTC.
    const int offset = t.offsetFromUtc();
    // Fixing the offset keeps the same instant and the same clock time, so the digits printed
    // below agree with the zone appended to them.
    const QDateTime local = t.toOffsetFromUtc(offset);
    // The sign is handled apart from the size, so both divisions work on a positive number: an
    // offset of -12600 seconds is 210 minutes, which gives 3 and 30, written "-03:30".
    const int minutos = qAbs(offset) / 60;
    const QString zona = QStringLiteral("%1%2:%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(minutos / 60, 2, 10, QLatin1Char('0'))
                             .arg(minutos % 60, 2, 10, QLatin1Char('0'));
    return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + zona;
}

bool esCompleto(Resultado r) { return r == Resultado::Borrado || r == Resultado::BorradoYCopiado; }

// The tests follow the course of the command, and the first that applies decides. An empty
// optional equals neither true nor false, so a fact that was not reported passes the two failure
// tests and is caught by the third.
Resultado Registro::resultadoSegunDatos() const
{
    if (validacion == false)
        return Resultado::ValidacionFallida;
    if (borrado == false)
        return Resultado::BorradoFallido;
    if (validacion != true || borrado != true)
        return Resultado::Interrumpido;
    // From here on the number was valid and the rows are deleted; what remains is how the return
    // of the files went. A copy error outranks a missing source when both were reported.
    if (errorCopia)
        return Resultado::CopiaFallida;
    if (!faltantes.isEmpty())
        return Resultado::FaltaOrigen;
    // huboCopia() is also false when the re-process box was not read. Then the command stopped
    // before it could show that nothing was to be copied, so the outcome is Interrumpido and not
    // Borrado.
    if (!huboCopia())
        return volverAProcesar == false ? Resultado::Borrado : Resultado::Interrumpido;
    // The return consists of two files. With one copied and no error reported, the command ended
    // between the two copies.
    return copiados.size() >= 2 ? Resultado::BorradoYCopiado : Resultado::Interrumpido;
}

bool seEscapa(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) // C0, DEL, C1
        return true;
    if (c == 0x2028 || c == 0x2029) // taken for line ends by some readers
        return true;
    // The bidirectional controls are format characters too; named here so
    // that no table of Qt's can leave them out.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C)
        return true;
    // A surrogate gets here only when it stands alone, because tieneEscapes and cadenaJson join a
    // valid pair into one code point before asking.
    if (QChar::isSurrogate(c) || QChar::isNonCharacter(c))
        return true;
    return c <= QChar::LastValidCodePoint && QChar::category(c) == QChar::Other_Format;
}

// Answers for seEscapa() alone: quotes and backslashes, which cadenaJson also escapes, do not
// count here.
bool tieneEscapes(const QString &texto)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(texto.utf16());
    const qsizetype n = texto.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (QChar::isHighSurrogate(p[i]) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(p[i], p[i + 1]);
            // Steps over the low half. Without this it would be judged on its own as a lone
            // surrogate, and every character outside the BMP would count as escaped.
            ++i;
        }
        if (seEscapa(c))
            return true;
    }
    return false;
}

QByteArray cadenaJson(const QString &texto)
{
    QByteArray out;
    // Room for the two quotes and one byte per unit, which is enough for plain ASCII; escapes and
    // accented letters make the array grow.
    out.reserve(texto.size() + 2);
    out += '"';
    const char16_t *p = reinterpret_cast<const char16_t *>(texto.utf16());
    const qsizetype n = texto.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i];
        // The short escapes must be tried before seEscapa(), which also holds for \b, \f, \n, \r
        // and \t and would give them the long form. Each case uses continue to go straight to the
        // next unit of the loop.
        switch (u) {
        case u'"':
            out += "\\\"";
            continue;
        case u'\\':
            out += "\\\\";
            continue;
        case u'\b':
            out += "\\b";
            continue;
        case u'\f':
            out += "\\f";
            continue;
        case u'\n':
            out += "\\n";
            continue;
        case u'\r':
            out += "\\r";
            continue;
        case u'\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            // A whole character outside the BMP: as UTF-8, or as the pair of
            // escapes that JSON gives it.
            if (seEscapa(QChar::surrogateToUcs4(u, p[i + 1]))) {
                hex4(out, u);
                hex4(out, p[i + 1]);
            } else {
                // The pair is converted together, since half of it has no UTF-8 form of its own.
                out += QString(reinterpret_cast<const QChar *>(p + i), 2).toUtf8();
            }
            ++i;
        } else if (seEscapa(u)) {
            hex4(out, u);
        } else {
            // Lone surrogates were caught by the branch above, so the unit is a whole character
            // and converts without loss.
            out += QString(QChar(u)).toUtf8();
        }
    }
    out += '"';
    return out;
}

// Who ran the command, where, and on which database: the fields an opening
// line and a record both carry, in the order both write them.
static QByteArray quienYDonde(const Registro &r)
{
    // The text starts with a comma, so the caller must already have written at least one field.
    return ",\"usuario\":" + cadenaJson(r.usuario) + ",\"equipo\":" + cadenaJson(r.equipo) +
           ",\"version\":" + cadenaJson(r.version) + ",\"boton\":" + cadenaJson(r.boton) +
           ",\"despacho\":" + cadenaJson(r.despacho) + ",\"base\":" + base(r.base);
}

QByteArray aJson(const Registro &r)
{
    QByteArray out = "{";
    // Records written before runs had an identifier read back without one,
    // and are written back without it.
    if (!r.ejecucion.isEmpty())
        out += "\"ejecucion\":" + cadenaJson(r.ejecucion) + ',';
    // No comma in front: the identifier, when there is one, brings its own, and otherwise this is
    // the first field.
    out += "\"inicio\":" + fecha(r.inicio);
    out += ",\"fin\":" + fecha(r.fin);
    out += quienYDonde(r);
    out += ",\"validacion\":" + opcional(r.validacion);
    out += ",\"sentencias\":" + lista(r.sentencias, [](const SentenciaRegistrada &s) {
               // The component's number for a statement sent and given up
               // on: it may or may not have run.
               constexpr int resultadoIncierto = 5015;
               // A statement that ran with 3 rows gives "tabla" and "filas":3, and one whose count
               // is unknown gives "filas":null. One that failed without a count has no "filas" at
               // all, but has "error" and "paso".
               QByteArray o = "{\"tabla\":" + cadenaJson(s.tabla);
               // A failure after the statement ran keeps the count it had.
               if (!s.error || s.filas)
                   o += ",\"filas\":" + (s.filas ? QByteArray::number(*s.filas) : QByteArray("null"));
               // Derived from the error number for whoever filters the lines. desdeJson does not
               // read it, and writing the record again produces it again.
               if (s.error && s.error->numero == resultadoIncierto)
                   o += ",\"resultado\":\"incierto\"";
               if (s.error)
                   o += ",\"error\":" + error(s.error) + ",\"paso\":" + QByteArray::number(s.paso);
               return o + '}';
           });
    out += ",\"error_borrado\":" + error(r.errorBorrado);
    out += ",\"borrado\":" + opcional(r.borrado);
    out += ",\"volver_a_procesar\":" + opcional(r.volverAProcesar);
    out += ",\"copia\":";
    // A requested copy that handled no file is still an object, with empty lists, while null means
    // that no copy was asked for or reported.
    if (r.huboCopia()) {
        out += "{\"archivos\":" + lista(r.copiados, [](const Archivo &a) {
                   return "{\"origen\":" + cadenaJson(a.origen) + ",\"destino\":" + cadenaJson(a.destino) + '}';
               });
        out += ",\"error\":" + error(r.errorCopia);
        out += ",\"faltan\":" + lista(r.faltantes, [](const QString &s) { return cadenaJson(s); });
        out += '}';
    } else {
        out += "null";
    }
    // Only in the records of commands that handed the journal rows: other
    // records stay as they were.
    if (r.resguardo) {
        // The empty strings of the structure are written as null and come back as empty strings,
        // because toString() gives an empty string for null.
        const auto oNulo = [](const QString &s) { return s.isEmpty() ? QByteArray("null") : cadenaJson(s); };
        out += ",\"resguardo\":{\"archivo\":" + oNulo(r.resguardo->archivo) +
               ",\"sha256\":" + oNulo(r.resguardo->sha256) + ",\"causa\":" + oNulo(r.resguardo->causa) + '}';
    }
    // Writes the outcome stored in the record without working it out, so whoever fills the record
    // must set it first.
    out += ",\"resultado\":" + cadenaJson(textoResultado(r.resultado));
    out += '}';
    return out;
}

QByteArray aJsonApertura(const Registro &r)
{
    // "tipo" is what tells this line from a record, which has no such key; desdeJson chooses its
    // branch by it.
    QByteArray out = "{\"tipo\":\"apertura\"";
    out += ",\"ejecucion\":" + cadenaJson(r.ejecucion);
    out += ",\"inicio\":" + fecha(r.inicio);
    out += quienYDonde(r);
    out += '}';
    return out;
}

// porque may be null and is written only when the line is refused.
std::optional<Registro> desdeJson(const QByteArray &linea, QString *porque)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(linea, &pe);
    Lector l;
    if (pe.error != QJsonParseError::NoError)
        l.falla(QStringLiteral("no es JSON válido (%1, posición %2)").arg(pe.errorString()).arg(pe.offset));
    else if (!doc.isObject())
        l.falla(QStringLiteral("no es un objeto JSON"));
    Registro r;
    const QJsonObject o = doc.object();
    // What an opening line and a record both carry.
    const auto leerComunes = [&] {
        r.inicio = l.fecha(o, "inicio");
        r.usuario = l.cadena(o, "usuario");
        r.equipo = l.cadena(o, "equipo");
        r.version = l.cadena(o, "version");
        r.boton = l.cadena(o, "boton");
        r.despacho = l.cadena(o, "despacho");
        r.base = l.base(o);
    };
    const QJsonValue tipo = o.value(QLatin1String("tipo"));
    // Any "tipo" other than "apertura" is refused, so other kinds of line can share the journal
    // without being taken for records.
    if (l.problema.isEmpty() && !tipo.isUndefined() && tipo != QJsonValue(QLatin1String("apertura")))
        l.falla(QStringLiteral("tipo de línea desconocido"));
    if (l.problema.isEmpty() && !tipo.isUndefined()) {
        r.soloApertura = true;
        r.ejecucion = l.cadena(o, "ejecucion");
        leerComunes();
        r.resultado = Resultado::Interrumpido;
    } else if (l.problema.isEmpty()) {
        if (o.contains(QLatin1String("ejecucion")))
            r.ejecucion = l.cadena(o, "ejecucion");
        leerComunes();
        r.fin = l.fecha(o, "fin");
        r.validacion = l.booleano(o, "validacion");
        // A missing list or one of another type reads as an empty array, so the record simply has
        // no statements. The same holds for the copied files below.
        for (const QJsonValue &v : o.value(QLatin1String("sentencias")).toArray()) {
            const QJsonObject s = v.toObject();
            SentenciaRegistrada st;
            st.tabla = l.cadena(s, "tabla");
            st.error = l.error(s.value(QLatin1String("error")));
            st.paso = s.value(QLatin1String("paso")).toInt();
            // A null or missing count leaves filas empty, which keeps "unknown" apart from zero
            // rows.
            if (s.value(QLatin1String("filas")).isDouble())
                st.filas = s.value(QLatin1String("filas")).toInteger();
            r.sentencias << st;
        }
        r.errorBorrado = l.error(o.value(QLatin1String("error_borrado")));
        r.borrado = l.booleano(o, "borrado");
        r.volverAProcesar = l.booleano(o, "volver_a_procesar");
        // For "copia":null this is an empty object, from which the reads below take empty lists
        // and no error, so huboCopia() then depends on the box alone.
        const QJsonObject c = o.value(QLatin1String("copia")).toObject();
        for (const QJsonValue &v : c.value(QLatin1String("archivos")).toArray())
            r.copiados << Archivo{l.cadena(v.toObject(), "origen"), l.cadena(v.toObject(), "destino")};
        r.errorCopia = l.error(c.value(QLatin1String("error")));
        r.faltantes = l.cadenas(c.value(QLatin1String("faltan")));
        if (const QJsonValue g = o.value(QLatin1String("resguardo")); g.isObject()) {
            const QJsonObject go = g.toObject();
            r.resguardo = ResguardoRegistrado{go.value(QLatin1String("archivo")).toString(),
                                              go.value(QLatin1String("sha256")).toString(),
                                              go.value(QLatin1String("causa")).toString()};
        } else if (!g.isUndefined() && !g.isNull()) {
            l.falla(QStringLiteral("«resguardo» no es un objeto"));
        }
        const std::optional<Resultado> res = resultadoDesdeTexto(o.value(QLatin1String("resultado")).toString());
        if (!res)
            l.falla(QStringLiteral("resultado desconocido"));
        // The outcome is taken as the line states it, not recomputed from the facts. The fallback
        // value does not leave this function, since an unknown outcome has already set the
        // problem.
        r.resultado = res.value_or(Resultado::Interrumpido);
    }
    if (!l.problema.isEmpty()) {
        if (porque)
            *porque = l.problema;
        return std::nullopt;
    }
    return r;
}

QString tablaDe(const QString &sentencia)
{
    static const QString prefijo = QStringLiteral("DELETE FROM ");
    if (!sentencia.startsWith(prefijo))
        return sentencia;
    // In "DELETE FROM Envios WHERE Id = 1" the prefix takes 12 characters and the next space is at
    // 18, so 6 characters are taken: "Envios". With no further space the rest of the text is the
    // table. The prefix must match in case too.
    const qsizetype fin = sentencia.indexOf(QLatin1Char(' '), prefijo.size());
    return sentencia.mid(prefijo.size(), fin < 0 ? -1 : fin - prefijo.size());
}

} // namespace journal
