#include "Parametros.h"

#include "Errores.h"
#include "ParametrosSistema.h"

#include <QtCore/QFileInfo>
#include <QtCore/QList>

#include <optional>

using automation::AutomationError;

namespace qvx
{
namespace
{

AutomationError errorDelArchivo(const QString &text) { return AutomationError(ErrParameterFile, text); }

// The 1-based line of the byte at offset, for the messages.
int lineaDelByte(const QByteArray &bytes, qsizetype offset)
{
    int line = 1;
    for (qsizetype i = 0; i < offset && i < bytes.size(); ++i)
        if (bytes.at(i) == '\n' || (bytes.at(i) == '\r' && (i + 1 >= bytes.size() || bytes.at(i + 1) != '\n')))
            ++line;
    return line;
}

// The 1-based line at the end of text.
int lineasHasta(QStringView text)
{
    int line = 1;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text.at(i) == QLatin1Char('\n') ||
            (text.at(i) == QLatin1Char('\r') && (i + 1 >= text.size() || text.at(i + 1) != QLatin1Char('\n'))))
            ++line;
    return line;
}

// The offset of the first byte that does not belong to well-formed UTF-8,
// or -1 (overlong forms, surrogates and values past U+10FFFF are not).
qsizetype primerByteNoUtf8(const QByteArray &bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned c = b[i];
        qsizetype len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        for (qsizetype k = 1; k < len; ++k) {
            const unsigned cc = b[i + k];
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += len;
    }
    return -1;
}

// The text the bytes hold: UTF-8 with or without its byte-order mark, or
// UTF-16 (either byte order) with its mark, as Notepad saves "Unicode".
// Any other bytes are refused with what they look like, rather than read
// as something the file's writer did not write.
QString decodificar(const QByteArray &bytes, const QString &path)
{
    const auto refused = [&](const QString &what, int line) {
        return errorDelArchivo(QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no está escrito en "
                                              "UTF-8 ni en UTF-16 con marca de orden de bytes (BOM): %2 (línea %3). "
                                              "Guárdelo como UTF-8 o como UTF-16 con BOM (en el Bloc de notas, "
                                              "«UTF-8» o «Unicode»)")
                                   .arg(path, what, QString::number(line)));
    };
    const auto startsWith = [&](const char *mark, qsizetype size) {
        return bytes.size() >= size && std::equal(mark, mark + size, bytes.constData());
    };
    if (startsWith("\xFF\xFE\x00\x00", 4) || startsWith("\x00\x00\xFE\xFF", 4))
        throw refused(QStringLiteral("está en UTF-32, que el componente no lee"), 1);
    const bool le = startsWith("\xFF\xFE", 2), be = startsWith("\xFE\xFF", 2);
    if (le || be) {
        const QByteArray body = bytes.mid(2);
        QString text(body.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const auto lo = static_cast<unsigned char>(body.at(2 * i + (le ? 0 : 1)));
            const auto hi = static_cast<unsigned char>(body.at(2 * i + (le ? 1 : 0)));
            text[i] = QChar(char16_t(hi << 8 | lo));
        }
        // The first unit that is half a character, else the odd last byte.
        qsizetype unit = 0;
        while (unit < text.size()) {
            const QChar c = text.at(unit);
            if (c.isHighSurrogate() && unit + 1 < text.size() && text.at(unit + 1).isLowSurrogate())
                unit += 2;
            else if (c.isSurrogate())
                break;
            else
                ++unit;
        }
        if (unit < text.size() || body.size() % 2 != 0) {
            const QStringView before = QStringView(text).first(unit);
            throw refused(QStringLiteral("tiene la marca de UTF-16 %1 pero no es UTF-16 válido")
                              .arg(le ? QStringLiteral("LE") : QStringLiteral("BE")),
                          lineasHasta(before));
        }
        return text;
    }
    const bool bom = startsWith("\xEF\xBB\xBF", 3);
    const QByteArray body = bom ? bytes.mid(3) : bytes;
    const qsizetype bad = primerByteNoUtf8(body);
    const qsizetype nuls = body.count('\0');
    if (nuls > 0 && !bom) {
        // Text in UTF-16 without its mark has a zero byte in every other
        // place; other bytes with zeros in them are not text.
        qsizetype even = 0;
        for (qsizetype i = 0; i < body.size(); i += 2)
            even += body.at(i) == '\0';
        const bool utf16 = nuls * 3 >= body.size() && (even * 10 >= nuls * 9 || (nuls - even) * 10 >= nuls * 9);
        if (utf16)
            throw refused(QStringLiteral("parece UTF-16 sin marca de orden de bytes (BOM)"),
                          lineaDelByte(body, body.indexOf('\0')));
        if (bad >= 0)
            throw refused(QStringLiteral("no es un archivo de texto"), lineaDelByte(body, bad));
    }
    if (bad >= 0) {
        const auto byte = static_cast<unsigned char>(body.at(bad));
        throw refused(QStringLiteral("el byte 0x%1 no es UTF-8; el archivo parece guardado en una codificación de "
                                     "8 bits (ANSI: Windows-1252 o ISO-8859-1)")
                          .arg(QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'))),
                      lineaDelByte(body, bad));
    }
    return QString::fromUtf8(body);
}

// The keys an entity's section is read for.
const QStringList clavesLeidas{QStringLiteral("driver"),
                               QStringLiteral("database"),
                               QStringLiteral("host"),
                               QStringLiteral("user"),
                               QStringLiteral("options"),
                               QStringLiteral("port"),
                               QStringLiteral("timeout_conexion"),
                               QStringLiteral("timeout_bloqueo"),
                               QStringLiteral("timeout_sentencia")};

bool esBlanco(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QStringView recortar(QStringView s)
{
    while (!s.isEmpty() && esBlanco(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && esBlanco(s.back()))
        s.chop(1);
    return s;
}

// One key of a section, where it was written.
struct Valor {
    QString texto;
    int linea = 0;
};

struct Seccion {
    QString nombre;               // as first written
    QHash<QString, Valor> claves; // by ASCII-lower-cased key
};

// The text as an INI file of the form IT writes: [section] lines, key=value
// lines, comment lines that start with ';' or '#', blank lines. Blanks
// around the key and the value go; a ';' outside double quotes ends the
// line, as a comment; double quotes are taken away and keep what they hold
// (';', '=', blanks) in the value. Nothing else in a value is special: a
// backslash is a backslash, so C:\aduana\historial.db, srv\INSTANCIA and
// \\servidor\aduana\historial.db are read as written. A value written for a
// reader that took backslash escapes (a doubled backslash past its start)
// is refused, since it would now name another path or server.
QList<Seccion> secciones(const QString &text, const QString &path)
{
    const auto formato = [&](int line, const QString &what) {
        return errorDelArchivo(QStringLiteral("El archivo de parámetros «%1» tiene un error de formato en la línea %2: "
                                              "%3")
                                   .arg(path, QString::number(line), what));
    };
    QList<Seccion> result;
    QHash<QString, qsizetype> porNombre;
    qsizetype actual = -1; // the section the lines belong to, in result
    int line = 0;
    const QStringView all(text);
    for (qsizetype start = 0; start <= all.size();) {
        qsizetype end = start;
        while (end < all.size() && all.at(end) != QLatin1Char('\n') && all.at(end) != QLatin1Char('\r'))
            ++end;
        const QStringView raw = all.sliced(start, end - start);
        ++line;
        if (end < all.size() && all.at(end) == QLatin1Char('\r') && end + 1 < all.size() &&
            all.at(end + 1) == QLatin1Char('\n'))
            ++end;
        start = end + 1;

        for (const QChar c : raw)
            if (c.unicode() < 0x20 && c != QLatin1Char('\t'))
                throw formato(line,
                              QStringLiteral("tiene un carácter de control (U+%1)")
                                  .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        const QStringView l = recortar(raw);
        if (l.isEmpty() || l.front() == QLatin1Char(';') || l.front() == QLatin1Char('#'))
            continue;
        if (l.front() == QLatin1Char('[')) {
            const qsizetype close = l.indexOf(QLatin1Char(']'));
            if (close < 0)
                throw formato(line, QStringLiteral("abre una sección con «[» y no la cierra con «]»"));
            const QString name = recortar(l.sliced(1, close - 1)).toString();
            const QString key = claveEntidad(name);
            auto it = porNombre.constFind(key);
            if (it == porNombre.constEnd()) {
                it = porNombre.insert(key, result.size());
                result.append(Seccion{name, {}});
            }
            actual = *it;
            continue;
        }
        // The key ends at the first '=' outside quotes, the value at the
        // line's end or at a ';' outside quotes.
        bool quoted = false;
        qsizetype equals = -1, stop = l.size();
        for (qsizetype i = 0; i < l.size(); ++i) {
            const QChar c = l.at(i);
            if (c == QLatin1Char('"'))
                quoted = !quoted;
            else if (c == QLatin1Char('=') && !quoted && equals < 0)
                equals = i;
            else if (c == QLatin1Char(';') && !quoted) {
                stop = i;
                break;
            }
        }
        if (quoted)
            throw formato(line, QStringLiteral("abre unas comillas («\"») y no las cierra"));
        if (equals < 0)
            throw formato(line, QStringLiteral("no es «clave=valor», ni una sección entre corchetes, ni un "
                                               "comentario que empiece con «;» o «#»"));
        const QString key = recortar(l.first(equals)).toString();
        QString value = recortar(l.sliced(equals + 1, stop - equals - 1)).toString();
        value.remove(QLatin1Char('"'));

        // In a value the component reads, a run of backslashes is refused
        // unless it is one, or the two that start a UNC path (the value's
        // start, or a part's after '=' or ';' in a connection string).
        const QString lowered = key.toLower();
        for (qsizetype i = 0; clavesLeidas.contains(lowered) && i < value.size(); ++i) {
            if (value.at(i) != QLatin1Char('\\'))
                continue;
            qsizetype run = i;
            while (run < value.size() && value.at(run) == QLatin1Char('\\'))
                ++run;
            const bool partStart = i == 0 || value.at(i - 1) == QLatin1Char('=') || value.at(i - 1) == QLatin1Char(';');
            if (run - i > 2 || (run - i == 2 && !partStart))
                throw errorDelArchivo(
                    QStringLiteral("La línea %1 del archivo de parámetros «%2» (clave %3) tiene una barra invertida "
                                   "doble («\\\\») dentro del valor. Los valores se leen tal como están escritos: "
                                   "escriba cada barra invertida una sola vez, por ejemplo "
                                   "database=C:\\aduana\\historial.db o SERVER=servidor\\INSTANCIA, y dos solo al "
                                   "principio de una ruta de red (\\\\servidor\\carpeta)")
                        .arg(QString::number(line), path, key));
            i = run - 1;
        }
        // Keys before any section belong to no entity.
        if (actual < 0)
            continue;
        Seccion &seccion = result[actual];
        const auto previous = seccion.claves.constFind(lowered);
        if (previous != seccion.claves.constEnd())
            throw errorDelArchivo(
                QStringLiteral("La clave %1 de la sección [%2] del archivo de parámetros «%3» está "
                               "escrita dos veces (líneas %4 y %5): deje una sola")
                    .arg(key, seccion.nombre, path, QString::number(previous->linea), QString::number(line)));
        seccion.claves.insert(lowered, Valor{value, line});
    }
    return result;
}

Parametros entidad(const Seccion &s, const QString &path)
{
    const auto text = [&](const char *name) { return s.claves.value(QLatin1String(name)).texto; };
    Parametros p;
    p.driver = text("driver");
    p.database = text("database");
    p.host = text("host");
    p.user = text("user");
    p.options = text("options");
    const QString port = text("port");
    if (!port.isEmpty()) {
        bool ok = false;
        p.port = port.toInt(&ok);
        if (!ok || p.port <= 0 || p.port > 65535)
            throw errorDelArchivo(QStringLiteral("El puerto «%1» de la sección [%2] del archivo de parámetros «%3» "
                                                 "no es válido")
                                      .arg(port, s.nombre, path));
    }
    // A limit is written in ASCII digits only: "+10", " 1 0" or "١٠"
    // would each be read as some number by someone, so none is guessed.
    // A key given with no value is a mistake, not the default.
    const auto timeout = [&](const char *name, int *value) {
        const QString keyName = QLatin1String(name);
        const auto it = s.claves.constFind(keyName);
        if (it == s.claves.constEnd())
            return;
        const QString &t = it->texto;
        bool ok = !t.isEmpty() && t.size() <= 6;
        for (const QChar c : t)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (ok)
            *value = t.toInt(&ok);
        if (!ok || *value > maxTimeout)
            throw errorDelArchivo(QStringLiteral("El valor «%1» de la clave %2 de la sección [%3] del archivo de "
                                                 "parámetros «%4» no es válido: debe ser un número entero de "
                                                 "segundos entre 0 (sin límite) y %5, escrito solo con cifras")
                                      .arg(t, keyName, s.nombre, path, QString::number(maxTimeout)));
    };
    timeout("timeout_conexion", &p.timeoutConexion);
    timeout("timeout_bloqueo", &p.timeoutBloqueo);
    timeout("timeout_sentencia", &p.timeoutSentencia);
    return p;
}

} // namespace

AutomationError noExiste(const QString &path)
{
    const QStringList candidates = archivosCandidatos();
    if (candidates.size() == 2 && candidates.contains(path))
        return errorDelArchivo(QStringLiteral("No existe el archivo de parámetros del componente QvxMain: no está en "
                                              "«%1», el del usuario, ni en «%2», el de todos los usuarios del equipo")
                                   .arg(candidates.at(0), candidates.at(1)));
    return errorDelArchivo(QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));
}

QString archivoDeParametros()
{
    const QStringList candidates = archivosCandidatos();
    if (candidates.size() == 1)
        return candidates.first();
    const QString &user = candidates.at(0), &system = candidates.at(1);
    return QFileInfo(user).isFile() || !QFileInfo(system).isFile() ? user : system;
}

QHash<QString, Parametros> interpretarParametros(const QByteArray &bytes, const QString &path)
{
    QHash<QString, Parametros> entities;
    for (const Seccion &s : secciones(decodificar(bytes, path), path))
        entities.insert(claveEntidad(s.nombre), entidad(s, path));
    return entities;
}

QHash<QString, Parametros> leerParametros(const QString &path) { return interpretarParametros(leerBytes(path), path); }

} // namespace qvx
