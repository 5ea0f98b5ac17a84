/*
 * Keeps the rows that a removal deletes in a file of JSON lines, reads such a file back with its
 * checks, and removes files past their retention. The writer must be opened first, which writes
 * the header, then given one line per table, and closed with a line of totals; each line accepted
 * also enters a SHA-256, and the first write failure stops everything after it. The reader takes
 * the same digest over what it reads and checks it, the order of the lines and the totals before
 * it presents the rows as complete. Old files go only after their removal is noted in the journal.
 */
#include "journal/Resguardo.h"

#include "journal/Diario.h"

#include "ProgramInfo.h"
#include "platform/JournalFile.h"
#include "platform/SettingsStore.h"
#include "platform/UserInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>

namespace journal
{
namespace
{

// The reader compares against these names, while the writing functions spell them out inside their
// literals, so a change must be made in both places.
const QLatin1String tipoEncabezado("resguardo");
const QLatin1String tipoTabla("tabla");
const QLatin1String tipoCierre("cierre");
const QLatin1String claveBase64("base64");

// Bytes are wrapped in an object so that they cannot be confused with a text that happens to look
// like base64: FF 00 becomes {"base64":"/wA="}. The base64 alphabet has no character that JSON
// escapes, so it needs no cadenaJson.
QByteArray valorJson(const Valor &v)
{
    if (const QString *t = std::get_if<QString>(&v))
        return cadenaJson(*t);
    if (const QByteArray *b = std::get_if<QByteArray>(&v))
        return "{\"base64\":\"" + b->toBase64() + "\"}";
    return "null";
}

QByteArray fechaJson(const QDateTime &t) { return t.isValid() ? cadenaJson(textoFecha(t)) : QByteArray("null"); }

QByteArray baseJson(const std::optional<BaseDatos> &b)
{
    if (!b)
        return "null";
    return "{\"driver\":" + cadenaJson(b->driver) + ",\"nombre\":" + cadenaJson(b->nombre) + '}';
}

// For messages alone; files are opened with the path as it was given.
QString textoVisible(const QString &s) { return QDir::toNativeSeparators(s); }

// Reading back: each line's fields, the first thing amiss kept.
struct Lector {
    QString problema;

    void falla(const QString &p)
    {
        if (problema.isEmpty())
            problema = p;
    }
    QString cadena(const QJsonObject &o, const char *clave)
    {
        const QJsonValue v = o.value(QLatin1String(clave));
        if (!v.isString())
            falla(QStringLiteral("«%1» no es un texto").arg(QLatin1String(clave)));
        return v.toString();
    }
    // The reverse of valorJson, with nothing else accepted: numbers, booleans, arrays and objects
    // with further keys are failures. An empty result is a failure, while SQL NULL is a Valor that
    // is present.
    std::optional<Valor> valor(const QJsonValue &v)
    {
        if (v.isNull())
            return Valor{};
        if (v.isString())
            return Valor{v.toString()};
        if (v.isObject() && v.toObject().size() == 1 && v.toObject().value(claveBase64).isString()) {
            // Decoding stops at the first invalid character and falls through to the failure
            // below. Without that flag such characters would be skipped, and altered bytes would
            // pass for the value of the row.
            const auto b = QByteArray::fromBase64Encoding(v.toObject().value(claveBase64).toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (b)
                return Valor{*b};
        }
        falla(QStringLiteral("tiene un valor que no es NULL, un texto ni datos en base64"));
        return std::nullopt;
    }
};

std::optional<EncabezadoResguardo> encabezadoDesde(const QJsonObject &o, Lector &l)
{
    EncabezadoResguardo e;
    // Type and format are settled before any other field is read, because the meaning of the rest
    // depends on the format. A format that is missing or no number is reported as -1.
    if (o.value(QLatin1String("tipo")) != QJsonValue(tipoEncabezado)) {
        l.falla(QStringLiteral("no es el encabezado de un resguardo"));
        return std::nullopt;
    }
    e.formato = o.value(QLatin1String("formato")).toInt(-1);
    if (e.formato != formatoResguardo) {
        l.falla(QStringLiteral("tiene un formato que esta versión no conoce (%1)").arg(e.formato));
        return std::nullopt;
    }
    e.ejecucion = l.cadena(o, "ejecucion");
    e.inicio = QDateTime::fromString(l.cadena(o, "inicio"), Qt::ISODateWithMs);
    e.despacho = l.cadena(o, "despacho");
    e.entidad = l.cadena(o, "entidad");
    const QJsonValue b = o.value(QLatin1String("base"));
    // A null database is valid and leaves e.base empty, but a missing key is neither object nor
    // null and is refused.
    if (b.isObject())
        e.base = BaseDatos{l.cadena(b.toObject(), "driver"), l.cadena(b.toObject(), "nombre")};
    else if (!b.isNull())
        l.falla(QStringLiteral("«base» no es un objeto ni null"));
    if (!l.problema.isEmpty())
        return std::nullopt;
    return e;
}

std::optional<TablaResguardada> tablaDesde(const QJsonObject &o, Lector &l)
{
    TablaResguardada t;
    t.tabla = l.cadena(o, "tabla");
    const QJsonValue columnas = o.value(QLatin1String("columnas"));
    const QJsonValue filas = o.value(QLatin1String("filas"));
    if (!columnas.isArray() || !filas.isArray())
        l.falla(QStringLiteral("no tiene sus columnas y sus filas"));
    // The columns come first because the length of each row is checked against their number.
    for (const QJsonValue &c : columnas.toArray())
        t.columnas << Columna{l.cadena(c.toObject(), "nombre"), l.cadena(c.toObject(), "tipo")};
    for (const QJsonValue &f : filas.toArray()) {
        const QJsonArray valores = f.toArray();
        if (!f.isArray() || valores.size() != t.columnas.size()) {
            l.falla(QStringLiteral("tiene una fila de otro largo que sus columnas"));
            break;
        }
        Fila fila;
        fila.reserve(valores.size());
        for (const QJsonValue &v : valores) {
            // A value that cannot be read is left out, which makes the row short, but l.valor has
            // then noted the problem and the whole table is refused below.
            if (const std::optional<Valor> valor = l.valor(v))
                fila << *valor;
        }
        t.filas << fila;
    }
    if (!l.problema.isEmpty())
        return std::nullopt;
    return t;
}

} // namespace

Valor valorDelServidor(const QByteArray &utf8)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. C3 A9 is kept as the text "é", and C3 alone as a byte. A leading byte order mark,
    // which the decoder drops, fails the comparison below and so stays as bytes too.
    QStringDecoder decodificar(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString texto = decodificar(utf8);
    // Valid only when nothing was replaced and the text gives back the very
    // bytes: an encoded surrogate, an overlong form, a cut character all
    // keep their bytes.
    if (!decodificar.hasError() && texto.toUtf8() == utf8)
        return texto;
    return utf8;
}

QString nombreResguardo(const QString &ejecucion) { return QStringLiteral("resguardo-%1.jsonl").arg(ejecucion); }

bool esNombreDeResguardo(const QString &nombre)
{
    // \A and \z hold the pattern to the entire name; $ would also accept a line feed at the end.
    // The retention deletes files by this test, so loosening it widens what may be removed.
    static const QRegularExpression forma(
        QStringLiteral("\\Aresguardo-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.jsonl\\z"));
    return forma.match(nombre).hasMatch();
}

QByteArray aJsonEncabezado(const EncabezadoResguardo &e)
{
    // This is the file's first line. encabezadoDesde needs every key written here, so a key
    // dropped or renamed makes new files unreadable to it.
    return "{\"tipo\":\"resguardo\",\"formato\":" + QByteArray::number(e.formato) +
           ",\"ejecucion\":" + cadenaJson(e.ejecucion) + ",\"inicio\":" + fechaJson(e.inicio) +
           ",\"despacho\":" + cadenaJson(e.despacho) + ",\"entidad\":" + cadenaJson(e.entidad) +
           ",\"base\":" + baseJson(e.base) + '}';
}

QByteArray aJsonTabla(const TablaResguardada &t)
{
    // Rows are arrays without column names, so a value belongs to a column by its position alone:
    // two columns and one row give "filas":[["a",null]]. That is why rows of another length must
    // be kept out beforehand.
    QByteArray out = "{\"tipo\":\"tabla\",\"tabla\":" + cadenaJson(t.tabla) + ",\"columnas\":[";
    for (qsizetype i = 0; i < t.columnas.size(); ++i) {
        if (i)
            out += ',';
        out += "{\"nombre\":" + cadenaJson(t.columnas.at(i).nombre) + ",\"tipo\":" + cadenaJson(t.columnas.at(i).tipo) +
               '}';
    }
    out += "],\"filas\":[";
    for (qsizetype i = 0; i < t.filas.size(); ++i) {
        if (i)
            out += ',';
        out += '[';
        const Fila &f = t.filas.at(i);
        for (qsizetype j = 0; j < f.size(); ++j) {
            if (j)
                out += ',';
            out += valorJson(f.at(j));
        }
        out += ']';
    }
    out += "]}";
    return out;
}

// --- The writer ----------------------------------------------------------------

Resguardo::Resguardo(const QString &archivo) : m_archivo(archivo) {}

Resguardo::~Resguardo() = default;

// The one way to the disk for header, tables and closing line. Once a cause is set, each later
// call returns it without writing, so nothing can follow a gap in the file.
QString Resguardo::escribir(const QByteArray &linea)
{
    if (!m_causa.isEmpty())
        return m_causa;
    if (!m_escritor)
        return m_causa = QStringLiteral("el resguardo no está abierto");
    // The line feed is part of what is written and of what is hashed, since the reader hashes its
    // lines with their ends.
    const QByteArray datos = linea + '\n';
    if (QString causa = m_escritor->append(datos); !causa.isEmpty()) {
        // What was written before stays: the file ends in whole lines.
        m_escritor->close();
        return m_causa = causa;
    }
    // Hashed only after the append succeeded, so the digest stands for the bytes that the writer
    // accepted.
    m_huella.addData(datos);
    return {};
}

QString Resguardo::abrir(const EncabezadoResguardo &encabezado, const std::function<void()> &mientras)
{
    // Opening twice is answered with a cause that is not stored, so the file already open can
    // still be written. After a failure the old cause is returned and no new attempt is made.
    if (m_escritor || !m_causa.isEmpty())
        return m_causa.isEmpty() ? QStringLiteral("el resguardo ya estaba abierto") : m_causa;
    auto escritor = std::make_unique<platform::PrivateFileWriter>();
    if (QString causa = escritor->open(m_archivo, esperaBloqueo, mientras); !causa.isEmpty())
        return m_causa = causa;
    // The writer becomes a member only once its file is open, so escribir can take a null
    // m_escritor to mean "not open".
    m_escritor = std::move(escritor);
    return escribir(aJsonEncabezado(encabezado));
}

// Needs no open file. agregarLineaDeTabla does not look inside its line, so whoever builds the
// line directly has to make this check first.
QString revisarTabla(const TablaResguardada &t)
{
    for (const Fila &f : t.filas) {
        if (f.size() != t.columnas.size())
            return QStringLiteral("la tabla %1 trae una fila de %2 valores para %3 columnas")
                .arg(t.tabla)
                .arg(f.size())
                .arg(t.columnas.size());
    }
    return {};
}

QString Resguardo::agregarTabla(const TablaResguardada &t)
{
    if (!m_causa.isEmpty())
        return m_causa;
    // A table with a row of the wrong length is refused before anything is written. The cause is
    // returned but not stored, so the file stays usable for the tables that follow.
    if (QString causa = revisarTabla(t); !causa.isEmpty())
        return causa;
    return agregarLineaDeTabla(aJsonTabla(t), t.filas.size());
}

// filas must be the number of rows inside the line: it goes into the closing total, and the reader
// counts the rows again and rejects the file if the two differ.
QString Resguardo::agregarLineaDeTabla(const QByteArray &linea, qsizetype filas)
{
    const QString causa = escribir(linea);
    // Only lines that were written count, so the totals describe what is in the file.
    if (causa.isEmpty()) {
        ++m_tablas;
        m_filas += filas;
    }
    return causa;
}

QString Resguardo::cerrar(QByteArray *sha256)
{
    // The closing line goes through escribir and so is part of the digest. After an earlier
    // failure it is not written, and a reader finds the file unclosed.
    QString causa = escribir("{\"tipo\":\"cierre\",\"tablas\":" + QByteArray::number(m_tablas) +
                             ",\"filas\":" + QByteArray::number(m_filas) + '}');
    if (causa.isEmpty() && m_escritor) {
        // The digest is handed out after the flush has succeeded; a failure here counts like a
        // failed write, even though the closing line was accepted.
        causa = m_escritor->flush();
        if (!causa.isEmpty())
            m_causa = causa;
    }
    if (m_escritor)
        m_escritor->close();
    // On failure *sha256 keeps the value it had, so the caller must go by the cause returned.
    if (causa.isEmpty() && sha256)
        *sha256 = m_huella.result().toHex();
    return causa;
}

// --- The reader ----------------------------------------------------------------

ResguardoLeido leerResguardo(const QString &archivo, const QByteArray &sha256)
{
    // The checks after the reading run from the strongest finding to the weakest: a read error,
    // another digest, an empty file, a damaged line, a missing closing line. The first three, like
    // damage, return no tables; an unclosed file keeps those it has.
    ResguardoLeido out;
    QFile f;
    bool ajeno = false;
    // ajeno separates a file refused because it is not private from one that could not be read,
    // which gives the operator a different message.
    if (const QString why = platform::openPrivateFileForReading(archivo, f, &ajeno); !why.isEmpty()) {
        out.problema = ajeno ? QStringLiteral("el resguardo «%1» no es privado: %2").arg(textoVisible(archivo), why)
                             : QStringLiteral("no se pudo leer el resguardo «%1»: %2").arg(textoVisible(archivo), why);
        return out;
    }
    // Read a line at a time, the digest taken on the way: only one table's
    // line is held at once beside what has been read.
    QCryptographicHash huella(QCryptographicHash::Sha256);
    QString danado;
    bool cerrado = false;
    qsizetype numero = 0;
    // Keeps the first damage with the number of the line being read; numero is captured by
    // reference, so it must be raised before a line is examined.
    const auto falla = [&](const QString &porque) {
        if (danado.isEmpty())
            danado = QStringLiteral("el resguardo «%1» está dañado: la línea %2 %3")
                         .arg(textoVisible(archivo))
                         .arg(numero)
                         .arg(porque);
    };
    while (!f.atEnd()) {
        const QByteArray linea = f.readLine();
        // The loop is left without judging the piece that was read; the error is reported after
        // it, ahead of the digest and of any damage.
        if (f.error() != QFileDevice::NoError)
            break;
        // Every line is hashed before it is looked at, torn and damaged ones included, or the
        // digest could not be compared with that of the whole file.
        huella.addData(linea);
        ++numero;
        // What was found damaged is not read on, but for the digest.
        if (!danado.isEmpty())
            continue;
        if (cerrado) {
            falla(QStringLiteral("sigue al cierre"));
            continue;
        }
        // The torn end of a line, the last thing a writer did: the file is
        // not closed.
        if (!linea.endsWith('\n'))
            continue;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(linea, &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            falla(QStringLiteral("no es JSON válido"));
            continue;
        }
        const QJsonObject o = doc.object();
        Lector l;
        // Whatever comes first has to be the header. A header on a later line matches no branch
        // below and counts as damage.
        if (numero == 1) {
            if (const std::optional<EncabezadoResguardo> e = encabezadoDesde(o, l))
                out.encabezado = *e;
        } else if (o.value(QLatin1String("tipo")) == QJsonValue(tipoTabla)) {
            if (std::optional<TablaResguardada> t = tablaDesde(o, l))
                out.tablas << std::move(*t);
        } else if (o.value(QLatin1String("tipo")) == QJsonValue(tipoCierre)) {
            // The rows are counted from what was read. If the closing line says 2 tables and 5
            // rows, and the tables hold 3 and 1, the sum of 4 shows that a part is missing. A
            // missing total reads as -1, which matches no count.
            qlonglong filas = 0;
            for (const TablaResguardada &t : std::as_const(out.tablas))
                filas += t.filas.size();
            if (o.value(QLatin1String("tablas")).toInteger(-1) != out.tablas.size() ||
                o.value(QLatin1String("filas")).toInteger(-1) != filas)
                l.falla(QStringLiteral("cierra con otra cantidad de tablas o de filas que las que hay: falta "
                                       "parte del resguardo"));
            cerrado = true;
        } else {
            l.falla(QStringLiteral("no es una tabla ni el cierre"));
        }
        if (!l.problema.isEmpty())
            falla(l.problema);
    }
    if (f.error() != QFileDevice::NoError) {
        out.problema =
            QStringLiteral("no se pudo leer el resguardo «%1»: %2").arg(textoVisible(archivo), f.errorString());
        out.tablas.clear();
        return out;
    }
    // A digest that differs tells more than what the lines show: the file
    // is not the one its run wrote.
    if (!sha256.isEmpty() && huella.result().toHex() != sha256.trimmed().toLower()) {
        // Reached only when a digest was given; an empty one skips the comparison. The given
        // digest is trimmed and put in lower case first, because toHex() writes lower case.
        out.problema = QStringLiteral("el resguardo «%1» no es el que se escribió: su huella SHA-256 no es la que "
                                      "guardó el diario (está dañado o fue editado)")
                           .arg(textoVisible(archivo));
        out.tablas.clear();
        return out;
    }
    if (numero == 0) {
        out.problema = QStringLiteral("el resguardo «%1» está dañado: la línea 1 falta: el archivo está vacío")
                           .arg(textoVisible(archivo));
        return out;
    }
    if (!danado.isEmpty()) {
        out.problema = danado;
        out.tablas.clear();
        return out;
    }
    if (!cerrado) {
        // The tables stay in the result here: each was a whole line and passed its own checks. The
        // caller has to look at incompleto to know that more may have been deleted than is listed.
        out.incompleto = true;
        out.problema = QStringLiteral("el resguardo «%1» está incompleto: la ejecución terminó sin cerrarlo; "
                                      "tiene las filas de %2 tablas")
                           .arg(textoVisible(archivo))
                           .arg(out.tablas.size());
    }
    return out;
}

// --- Retention -------------------------------------------------------------------

int diasDeResguardo()
{
    const QString valor =
        platform::getSystemSetting(QLatin1String(programinfo::settingsApplication),
                                   QLatin1String(programinfo::settingsSection), QLatin1String(claveDiasResguardo), {})
            .trimmed();
    bool ok = false;
    const int dias = valor.toInt(&ok);
    // A setting that is missing, negative or not a whole number gives the default: "30" with
    // spaces around it is 30, but "30 días" is not a number. Zero is valid and means that no files
    // are kept.
    return ok && dias >= 0 ? dias : diasResguardoPorOmision;
}

QByteArray aJsonEliminado(const ResguardoEliminado &e, int dias, const QDateTime &momento)
{
    QString usuario, equipo;
    // A name that cannot be found out stays empty and does not stop the line, since without the
    // line the file could not be removed. If the second call throws, the user name already
    // obtained is kept.
    try {
        usuario = platform::userName();
        equipo = platform::hostName();
    } catch (...) {
    }
    const QString motivo =
        dias == 0 ? QStringLiteral("no se guardan resguardos (retención de 0 días fijada para el equipo)")
                  : QStringLiteral("pasaron %1 días o más desde su última escritura (retención fijada para el equipo)")
                        .arg(dias);
    // desdeJson refuses this "tipo", so the line shares the month's journal with the records but
    // does not count as one.
    return "{\"tipo\":\"resguardo_eliminado\",\"momento\":" + fechaJson(momento) +
           ",\"usuario\":" + cadenaJson(usuario) + ",\"equipo\":" + cadenaJson(equipo) +
           ",\"archivo\":" + cadenaJson(e.archivo) + ",\"modificado\":" + fechaJson(e.modificado) +
           ",\"dias\":" + QByteArray::number(dias) + ",\"motivo\":" + cadenaJson(motivo) + '}';
}

QStringList eliminarResguardosViejos(const QString &carpeta, int dias, const QDateTime &ahora,
                                     QList<ResguardoEliminado> *eliminados)
{
    QStringList problemas;
    // A folder that does not exist has nothing to remove and is not reported as a problem.
    if (!QFileInfo(carpeta).isDir())
        return problemas;
    // Takes just the file name of the month's journal and places it in the folder given, so the
    // note lands beside the files it speaks of, whichever folder that is.
    const QString diario = QDir(carpeta).filePath(QFileInfo(archivoDelMes(ahora)).fileName());
    // The removal goes on record before the file goes: a kill in between
    // leaves a line for a file that the next start removes, never a file
    // gone without a line. A file whose line cannot be written stays.
    const auto anotar = [&](const platform::RemovedPrivateFile &q) {
        const QString causa = agregarLinea(diario, aJsonEliminado({q.name, q.modified}, dias, ahora));
        if (!causa.isEmpty())
            problemas << QStringLiteral("No se eliminó el resguardo «%1»: no se pudo anotar en el diario «%2»: %3.")
                             .arg(q.name, textoVisible(diario), causa);
        // The answer decides whether the file goes: false, after a failed note, keeps it for a
        // later start.
        return causa.isEmpty();
    };
    QStringList rechazados;
    // The limit is the present moment less the days: with 30 days, on the 31st at noon it is the
    // 1st at noon. With 0 days the limit is the present moment itself. The name filter keeps the
    // journal files in the same folder out of the removal.
    const QList<platform::RemovedPrivateFile> quitados = platform::removeOldPrivateFiles(
        carpeta, esNombreDeResguardo, ahora.addDays(-qint64(dias)), &rechazados, anotar);
    for (const QString &r : std::as_const(rechazados))
        problemas << QStringLiteral("No se eliminó un resguardo de «%1»: %2.").arg(textoVisible(carpeta), r);
    // The removed files are added to the caller's list, which is not emptied first. Problems with
    // some files do not keep the others from being listed.
    if (eliminados)
        for (const platform::RemovedPrivateFile &q : quitados)
            *eliminados << ResguardoEliminado{q.name, q.modified};
    return problemas;
}

} // namespace journal
