#include "journal/Lectura.h"

#include "journal/Diario.h"
#include "platform/JournalFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <cstdio>

namespace journal
{
namespace
{

// Free text as it is when it holds only characters that show. Else in
// double quotes, each character that does not show (a line break, a control
// character, a bidirectional override, a lone surrogate) as its JSON escape,
// so that it shows instead of breaking the block or reaching the terminal;
// every other character as written, so that a Windows path in the text
// keeps its single backslashes. The exact text is in --json's lines.
QString visible(const QString &t)
{
    if (!tieneEscapes(t))
        return t;
    const auto escape = [](QStringView c) { return QString::fromUtf8(cadenaJson(c.toString())).chopped(1).sliced(1); };
    QString out = QStringLiteral("\"");
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c.isHighSurrogate() && i + 1 < t.size() && t.at(i + 1).isLowSurrogate()) {
            const QStringView pair = QStringView(t).sliced(i, 2);
            out += seEscapa(QChar::surrogateToUcs4(c, t.at(i + 1))) ? escape(pair) : pair.toString();
            ++i;
        } else {
            out += seEscapa(c.unicode()) ? escape(QStringView(&c, 1)) : QString(c);
        }
    }
    return out + QLatin1Char('"');
}

// "1 registro", "N registros".
QString registros(qlonglong n) { return n == 1 ? QStringLiteral("1 registro") : QStringLiteral("%1 registros").arg(n); }

// The number always in quotes: blanks at either end are part of it.
QString entreComillas(const QString &t) { return QString::fromUtf8(cadenaJson(t)); }

// The switch has no default label, so a compiler that checks enum switches can point out a
// Resultado added without a text here. A value outside the enum gives an empty text.
QString descripcionResultado(Resultado r)
{
    switch (r) {
    case Resultado::ValidacionFallida:
        return QStringLiteral("el número no pasó la validación; no se borró nada");
    case Resultado::BorradoFallido:
        return QStringLiteral("el borrado falló");
    case Resultado::Borrado:
        return QStringLiteral("borrado");
    case Resultado::BorradoYCopiado:
        return QStringLiteral("borrado y archivos RET devueltos");
    case Resultado::FaltaOrigen:
        return QStringLiteral("borrado; faltan archivos de origen, no se copió nada");
    case Resultado::CopiaFallida:
        return QStringLiteral("borrado; la copia de los archivos RET falló");
    case Resultado::Interrumpido:
        return QStringLiteral("interrumpido antes de terminar");
    }
    return {};
}

// The number is filled in first and the free text last, because a later arg() would also replace a
// "%1" found inside the description.
QString error(const Error &e) { return QStringLiteral("error %1 (%2)").arg(e.numero).arg(visible(e.descripcion)); }

QString fecha(const QDateTime &t) { return t.isValid() ? textoFecha(t) : QStringLiteral("desconocida"); }

// Three-way choice for a value that may never have been reported: nada when empty, else si or no.
// The texts are read as UTF-8, which accented ones such as "falló" need.
QString siNo(const std::optional<bool> &b, const char *si, const char *no, const char *nada)
{
    return QString::fromUtf8(!b ? nada : *b ? si : no);
}

// How many lines that are not records are named for each file; more are
// counted in one note, so that a file of anything but records does not fill
// memory with notes.
constexpr qsizetype notasPorArchivo = 100;

constexpr QByteArrayView lineaResguardoEliminado = "{\"tipo\":\"resguardo_eliminado\",";

// The journal's monthly files in the folder, oldest first. Links, FIFOs and
// the like are listed too, so that they are named when they are skipped.
QStringList archivosDelDiario(const QString &carpeta)
{
    static const QRegularExpression nombre(QStringLiteral("^diario-\\d{4}-\\d{2}\\.jsonl$"));
    return QDir(carpeta)
        .entryList({QStringLiteral("diario-*.jsonl")}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name)
        .filter(nombre);
}

// The lines of an open file from its last to its first, read a block at a
// time from the end: memory holds one block and the line being read, and of
// a line longer than lineaMaxima nothing but its length.
class LineasDesdeElFinal
{
public:
    struct Linea {
        qint64 inicio = 0;  // the offset of its first byte
        qint64 largo = 0;   // without its line feed
        bool entera = true; // false: longer than lineaMaxima, texto empty
        QByteArray texto;
    };

    explicit LineasDesdeElFinal(QFile &f) : m_f(f), m_inicio(f.size()) {}

    // The line before the one last given; false past the first line, or
    // when the file could not be read (error()).
    bool anterior(Linea &l)
    {
        if (m_hecho)
            return false;
        for (;;) {
            const qsizetype salto = m_buf.lastIndexOf('\n');
            if (salto >= 0) {
                l = Linea{m_inicio + salto + 1, m_buf.size() - salto - 1, true, m_buf.mid(salto + 1)};
                m_buf.truncate(salto);
                return true;
            }
            if (m_inicio == 0) {
                l = Linea{0, m_buf.size(), true, m_buf};
                m_buf.clear();
                m_hecho = true;
                return true;
            }
            if (m_buf.size() >= lineaMaxima)
                return saltarLinea(l);
            // Twice as much each time: a long line costs a few reads.
            const qint64 bloque = std::min(m_inicio, std::max<qint64>(64 * 1024, m_buf.size()));
            QByteArray antes;
            if (!leer(m_inicio - bloque, bloque, antes))
                return false;
            m_inicio -= bloque;
            m_buf.prepend(antes);
        }
    }

    const QString &error() const { return m_error; }

private:
    bool leer(qint64 desde, qint64 cuanto, QByteArray &en)
    {
        en.resize(cuanto);
        const qint64 leidos = m_f.seek(desde) ? m_f.read(en.data(), cuanto) : -1;
        if (leidos == cuanto)
            return true;
        // A writer cuts off a line it could not finish: the file may end
        // before the size taken at the start.
        m_error = leidos < 0 ? m_f.errorString() : QStringLiteral("el archivo se acortó mientras se leía");
        m_hecho = true;
        return false;
    }

    // The rest of a line too long to be a record, found backwards without
    // keeping it.
    bool saltarLinea(Linea &l)
    {
        const qint64 fin = m_inicio + m_buf.size();
        m_buf.clear();
        QByteArray bloque;
        while (m_inicio > 0) {
            const qint64 cuanto = std::min<qint64>(m_inicio, 1024 * 1024);
            if (!leer(m_inicio - cuanto, cuanto, bloque))
                return false;
            m_inicio -= cuanto;
            const qsizetype salto = bloque.lastIndexOf('\n');
            if (salto >= 0) {
                m_buf = bloque.left(salto);
                l = Linea{m_inicio + salto + 1, fin - (m_inicio + salto + 1), false, {}};
                return true;
            }
        }
        l = Linea{0, fin, false, {}};
        m_hecho = true;
        return true;
    }

    QFile &m_f;
    qint64 m_inicio;  // where m_buf starts in the file
    QByteArray m_buf; // the bytes from m_inicio not yet given, before the last line given
    bool m_hecho = false;
    QString m_error;
};

// The number (from 1) of the line that starts at each offset, counting line
// feeds from the file's start as far as the last of them.
QHash<qint64, qint64> numerosDeLinea(QFile &f, QList<qint64> inicios)
{
    QHash<qint64, qint64> out;
    std::sort(inicios.begin(), inicios.end());
    if (inicios.isEmpty() || !f.seek(0))
        return out;
    qint64 pos = 0;
    qint64 linea = 1;
    QByteArray bloque;
    auto siguiente = inicios.cbegin();
    while (siguiente != inicios.cend()) {
        while (siguiente != inicios.cend() && *siguiente <= pos)
            out.insert(*siguiente++, linea);
        if (siguiente == inicios.cend())
            break;
        bloque.resize(std::min<qint64>(1024 * 1024, *siguiente - pos));
        const qint64 leidos = f.read(bloque.data(), bloque.size());
        if (leidos <= 0)
            break;
        linea += qint64(std::count(bloque.cbegin(), bloque.cbegin() + leidos, '\n'));
        pos += leidos;
    }
    return out;
}

// What a note of a refused record holds, written by anotarSinDiario: the
// identifier, the journal file and the cause, then the record itself in the
// journal's form as the last field.
constexpr QByteArrayView tipoNota = "{\"tipo\":\"sin_diario\",";
constexpr QByteArrayView campoRegistro = ",\"registro\":";

struct Nota {
    QString causa;
    Registro registro;
};

// A note's line read back, or nothing when it is not one. Every text before
// the record is a JSON string, whose quotes are escaped, so the record's
// field is where its name first stands.
std::optional<Nota> desdeNota(const QByteArray &linea)
{
    if (!linea.startsWith(tipoNota) || !linea.endsWith('}'))
        return std::nullopt;
    const qsizetype en = linea.indexOf(campoRegistro);
    if (en < 0)
        return std::nullopt;
    const QJsonDocument cabeza = QJsonDocument::fromJson(linea.left(en) + '}');
    std::optional<Registro> r =
        desdeJson(linea.mid(en + campoRegistro.size(), linea.size() - en - campoRegistro.size() - 1));
    if (!cabeza.isObject() || !r || r->soloApertura || r->ejecucion.isEmpty())
        return std::nullopt;
    return Nota{cabeza.object().value(QLatin1String("causa")).toString(), std::move(*r)};
}

// Runs shown from their opening line alone whose record was refused: their
// record and its cause from the notes, read back from the end of the same
// month's file in carpetaNotas(), under the journal's own rules.
void completarConNotas(QList<Leido> &leidos)
{
    const QString dir = carpetaNotas();
    if (dir.isEmpty())
        return;
    QHash<QString, QSet<QString>> buscadas; // note file -> runs
    for (const Leido &l : std::as_const(leidos))
        if (l.registro.soloApertura && !l.registro.ejecucion.isEmpty())
            buscadas[QDir(dir).filePath(QFileInfo(l.linea.archivo).fileName())].insert(l.registro.ejecucion);
    QHash<QString, std::pair<QString, Nota>> halladas; // run -> note file and note
    for (auto it = buscadas.begin(); it != buscadas.end(); ++it) {
        QFile f;
        if (!QFileInfo::exists(it.key()) || !platform::openPrivateFileForReading(it.key(), f).isEmpty())
            continue;
        LineasDesdeElFinal lineas(f);
        LineasDesdeElFinal::Linea l;
        while (!it.value().isEmpty() && lineas.anterior(l)) {
            std::optional<Nota> nota = l.entera ? desdeNota(l.texto) : std::nullopt;
            if (!nota || !it.value().remove(nota->registro.ejecucion))
                continue;
            const QString ejecucion = nota->registro.ejecucion;
            halladas.insert(ejecucion, {it.key(), std::move(*nota)});
        }
    }
    for (Leido &l : leidos) {
        if (!l.registro.soloApertura)
            continue;
        const auto h = halladas.constFind(l.registro.ejecucion);
        if (h == halladas.cend())
            continue;
        l.registro = h->second.registro;
        l.sinDiario = h->second.causa;
        l.nota = h->first;
    }
}

} // namespace

QList<Leido> ultimosRegistros(int n, const QString &carpeta, QStringList *notas, QStringList *problemas)
{
    QList<Leido> out;
    if (n <= 0)
        return out;
    const QFileInfo info(carpeta);
    if (!info.exists() && !info.isSymLink())
        return out;
    // The folder as the writer takes it: a link or someone else's folder
    // holds no records of the user's.
    if (const QString why = platform::checkPrivateFolder(carpeta); !why.isEmpty()) {
        if (problemas)
            *problemas << QStringLiteral("Se omite la carpeta del diario: %1.").arg(visible(why));
        return out;
    }
    const QStringList archivos = archivosDelDiario(carpeta);
    // Per file, oldest first: its notes, in the order of its lines.
    QStringList omitidas;
    // Runs whose record has been seen: their opening lines, earlier in the
    // same file, are part of that record.
    QSet<QString> cerradas;
    // Newest file and line first, until n records are had; the result is
    // then reversed.
    for (auto it = archivos.crbegin(); it != archivos.crend() && out.size() < n; ++it) {
        const QString ruta = QDir(carpeta).filePath(*it);
        QFile f;
        bool ajeno = false;
        if (const QString why = platform::openPrivateFileForReading(ruta, f, &ajeno); !why.isEmpty()) {
            if (problemas)
                *problemas << (ajeno ? QStringLiteral("Se omite «%1»: %2; el programa no escribe en un archivo así "
                                                      "ni lo lee como parte del diario.")
                                     : QStringLiteral("no se pudo leer «%1»: %2"))
                                  .arg(visible(ruta), visible(why));
            continue;
        }
        struct Omitida {
            qint64 inicio;
            QString porque;
        };
        QList<Omitida> malas; // newest first
        qsizetype sinNombrar = 0;
        LineasDesdeElFinal lineas(f);
        LineasDesdeElFinal::Linea l;
        while (out.size() < n && lineas.anterior(l)) {
            QString porque;
            std::optional<Registro> r;
            if (!l.entera)
                porque = QStringLiteral("tiene %1 bytes, más de los %2 que puede tener un registro")
                             .arg(l.largo)
                             .arg(lineaMaxima);
            else if (l.texto.trimmed().isEmpty())
                continue;
            // The removal of an old file of removed rows, put on record at
            // a start: not a command's record.
            else if (l.texto.startsWith(lineaResguardoEliminado))
                continue;
            else
                r = desdeJson(l.texto, &porque);
            if (!r) {
                if (malas.size() < notasPorArchivo)
                    malas.append(Omitida{l.inicio, porque});
                else
                    ++sinNombrar;
                continue;
            }
            if (r->soloApertura && cerradas.contains(r->ejecucion))
                continue;
            if (!r->soloApertura && !r->ejecucion.isEmpty())
                cerradas.insert(r->ejecucion);
            out.append(Leido{std::move(*r), Linea{ruta, l.inicio, l.texto}, {}, {}});
        }
        if (!lineas.error().isEmpty() && problemas)
            *problemas << QStringLiteral("no se pudo leer «%1»: %2").arg(visible(ruta), lineas.error());
        // Line numbers, counted from the file's start only as far as the
        // lines that need one.
        QList<qint64> inicios;
        for (const Omitida &o : std::as_const(malas))
            inicios << o.inicio;
        const QHash<qint64, qint64> numeros = numerosDeLinea(f, inicios);
        QStringList deEste;
        for (auto o = malas.crbegin(); o != malas.crend(); ++o)
            deEste << QStringLiteral("La línea %1 de «%2» no es un registro del diario (%3); se omite.")
                          .arg(numeros.value(o->inicio))
                          .arg(visible(ruta), o->porque);
        if (sinNombrar > 0)
            deEste.prepend(QStringLiteral("Otras %1 líneas de «%2», antes de estas, no son registros del diario; "
                                          "se omiten.")
                               .arg(sinNombrar)
                               .arg(visible(ruta)));
        omitidas = deEste + omitidas;
    }
    std::reverse(out.begin(), out.end());
    if (notas)
        *notas += omitidas;
    completarConNotas(out);
    return out;
}

QString bloque(const Registro &r, const QString &sinDiario, const QString &nota)
{
    QString b;
    const auto linea = [&b](const QString &etiqueta, const QString &valor) {
        b += QStringLiteral("  ") + (etiqueta + QLatin1Char(':')).leftJustified(20) + valor + QLatin1Char('\n');
    };
    b += QStringLiteral("Despacho %1 (%2): %3\n")
             .arg(entreComillas(r.despacho), visible(r.boton),
                  r.soloApertura ? QStringLiteral("interrumpido; el programa terminó sin registrar cómo siguió")
                                 : descripcionResultado(r.resultado));
    linea(QStringLiteral("Inicio"), fecha(r.inicio));
    linea(QStringLiteral("Fin"), r.soloApertura ? QStringLiteral("desconocido") : fecha(r.fin));
    linea(QStringLiteral("Usuario"), visible(r.usuario) + QStringLiteral(" en ") + visible(r.equipo));
    linea(QStringLiteral("Versión"), visible(r.version));
    linea(QStringLiteral("Base de datos"),
          r.base ? visible(r.base->driver) + QLatin1Char(' ') + visible(r.base->nombre) : QStringLiteral("sin datos"));
    // Of a run that never wrote its record nothing more is known: what it
    // did to the database has to be looked up there.
    if (r.soloApertura)
        return b;
    linea(QStringLiteral("Validación"), siNo(r.validacion, "correcta", "falló", "no se hizo"));
    if (!r.sentencias.isEmpty()) {
        // The component's number for a statement sent and given up on: it
        // may or may not have run, and is shown as such, not as failed.
        constexpr int resultadoIncierto = 5015;
        const auto incierta = [](const SentenciaRegistrada &s) {
            return s.error && s.error->numero == resultadoIncierto;
        };
        qlonglong filas = 0;
        int errores = 0;
        int inciertas = 0;
        for (const SentenciaRegistrada &s : r.sentencias) {
            filas += s.filas.value_or(0);
            errores += s.error && !incierta(s) ? 1 : 0;
            inciertas += incierta(s) ? 1 : 0;
        }
        linea(QStringLiteral("Sentencias"),
              QStringLiteral("%1, con error %2, %3%4 %5")
                  .arg(r.sentencias.size())
                  .arg(errores)
                  .arg(inciertas == 0 ? QString() : QStringLiteral("de resultado incierto %1, ").arg(inciertas))
                  .arg(filas == 1 ? QStringLiteral("registro borrado") : QStringLiteral("registros borrados"))
                  .arg(filas));
        for (const SentenciaRegistrada &s : r.sentencias) {
            QString detalle;
            if (incierta(s))
                detalle = QStringLiteral("resultado incierto (pudo haberse ejecutado o no)");
            else if (!s.error || s.filas)
                detalle = s.filas ? registros(*s.filas) : QStringLiteral("? registros");
            if (s.error)
                detalle += (detalle.isEmpty() ? QString() : QStringLiteral("; ")) + error(*s.error) +
                           QStringLiteral(" en el paso %1").arg(s.paso);
            b += QStringLiteral("    ") + visible(s.tabla) + QStringLiteral(": ") + detalle + QLatin1Char('\n');
        }
    }
    if (r.errorBorrado)
        linea(QStringLiteral("Error del borrado"), error(*r.errorBorrado));
    linea(QStringLiteral("Borrado"), siNo(r.borrado, "correcto", "con errores", "no se hizo"));
    linea(QStringLiteral("Volver a procesar"), siNo(r.volverAProcesar, "sí", "no", "no se consultó"));
    for (const Archivo &a : r.copiados)
        linea(QStringLiteral("Copiado"), visible(a.origen) + QStringLiteral(" -> ") + visible(a.destino));
    for (const QString &f : r.faltantes)
        linea(QStringLiteral("Falta el origen"), visible(f));
    if (r.errorCopia)
        linea(QStringLiteral("Error de la copia"), error(*r.errorCopia));
    // Where the removed rows were kept, for putting them back.
    if (r.resguardo) {
        QString g = r.resguardo->archivo.isEmpty() ? QStringLiteral("no se guardó") : visible(r.resguardo->archivo);
        if (!r.resguardo->sha256.isEmpty())
            g += QStringLiteral(" (SHA-256 %1)").arg(visible(r.resguardo->sha256));
        if (!r.resguardo->causa.isEmpty())
            g += QStringLiteral("; ") + visible(r.resguardo->causa);
        linea(QStringLiteral("Resguardo"), g);
    }
    // The journal refused this record: what is shown comes from the note
    // the run left elsewhere.
    if (!nota.isEmpty())
        linea(QStringLiteral("Diario"), QStringLiteral("el registro no se pudo escribir (%1); se toma de «%2»")
                                            .arg(visible(sinDiario), visible(nota)));
    return b;
}

int imprimir(int n, bool json, QTextStream &out, QTextStream &err)
{
    const QString dir = carpeta();
    QStringList notas, problemas;
    const QList<Leido> leidos = ultimosRegistros(n, dir, &notas, &problemas);
    for (const QString &nota : std::as_const(notas))
        err << nota << '\n';
    int impresos = 0;
    for (const Leido &l : leidos) {
        if (json) {
            // Written anew rather than copied: a line from an older version
            // or edited by hand carries no character raw that the journal
            // escapes.
            out << QString::fromUtf8(aJson(l.registro)) << '\n';
        } else {
            if (impresos)
                out << '\n';
            out << bloque(l.registro, l.sinDiario, l.nota);
        }
        ++impresos;
    }
    if (!json && impresos == 0 && n > 0)
        out << QStringLiteral("El diario no tiene registros en «%1».\n").arg(visible(dir));
    for (const QString &p : std::as_const(problemas))
        err << p << '\n';
    out.flush();
    err.flush();
    return problemas.isEmpty() ? 0 : 1;
}

// The stream lives only for this call; the other overload flushes it before returning.
int imprimir(int n, bool json, QTextStream &out)
{
    QTextStream err(stderr);
    return imprimir(n, json, out, err);
}

// --- A record the journal refused -------------------------------------------

QString carpetaNotas()
{
#ifdef Q_OS_WIN
    return QDir::cleanPath(QDir::tempPath() + QStringLiteral("/tarquelvimostan"));
#else
    // The XDG rule: without the variable, or with a relative value, there is
    // no such folder.
    const QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        return {};
    return QDir::cleanPath(base + QStringLiteral("/tarquelvimostan"));
#endif
}

QString anotarSinDiario(const Registro &r, const QString &archivo, const QString &causa)
{
    const QString dir = carpetaNotas();
    if (dir.isEmpty())
        return QStringLiteral("no hay carpeta de la sesión");
    const QByteArray linea = QByteArray(tipoNota.data(), tipoNota.size()) + "\"ejecucion\":" + cadenaJson(r.ejecucion) +
                             ",\"archivo\":" + cadenaJson(archivo) + ",\"causa\":" + cadenaJson(causa) +
                             campoRegistro.toByteArray() + aJson(r) + '}';
    return agregarLinea(QDir(dir).filePath(QFileInfo(archivo).fileName()), linea);
}

} // namespace journal
