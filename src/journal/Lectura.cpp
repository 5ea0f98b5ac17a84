#include "journal/Lectura.h"

#include "journal/Diario.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <QtCore/QSet>

#include <algorithm>
#include <cstdio>

namespace journal
{
namespace
{

// Free text as it is when it holds only characters that show, else its JSON
// form, so that a line break, a control character, a bidirectional override
// or a lone surrogate in a path shows as an escape instead of breaking the
// block or reaching the terminal.
QString visible(const QString &t) { return tieneEscapes(t) ? QString::fromUtf8(cadenaJson(t)) : t; }

// "1 registro", "N registros".
QString registros(qlonglong n) { return n == 1 ? QStringLiteral("1 registro") : QStringLiteral("%1 registros").arg(n); }

// The number always in quotes: blanks at either end are part of it.
QString entreComillas(const QString &t) { return QString::fromUtf8(cadenaJson(t)); }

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

QString error(const Error &e) { return QStringLiteral("error %1 (%2)").arg(e.numero).arg(visible(e.descripcion)); }

QString fecha(const QDateTime &t) { return t.isValid() ? textoFecha(t) : QStringLiteral("desconocida"); }

QString siNo(const std::optional<bool> &b, const char *si, const char *no, const char *nada)
{
    return QString::fromUtf8(!b ? nada : *b ? si : no);
}

} // namespace

QList<Leido> ultimosRegistros(int n, const QString &carpeta, QStringList *notas, QStringList *problemas)
{
    QList<Leido> out;
    if (n <= 0)
        return out;
    static const QRegularExpression nombre(QStringLiteral("^diario-\\d{4}-\\d{2}\\.jsonl$"));
    QStringList archivos = QDir(carpeta).entryList({QStringLiteral("diario-*.jsonl")}, QDir::Files, QDir::Name);
    archivos = archivos.filter(nombre);
    QStringList omitidas;
    // Runs whose record has been seen: their opening lines, earlier in the
    // same file, are part of that record.
    QSet<QString> cerradas;
    // Newest file and line first, until n records are had; the result is
    // then reversed.
    for (auto it = archivos.crbegin(); it != archivos.crend() && out.size() < n; ++it) {
        const QString ruta = QDir(carpeta).filePath(*it);
        QFile f(ruta);
        if (!f.open(QIODevice::ReadOnly)) {
            if (problemas)
                *problemas << QStringLiteral("no se pudo leer «%1»: %2").arg(visible(ruta), f.errorString());
            continue;
        }
        const QList<QByteArray> lineas = f.readAll().split('\n');
        for (qsizetype i = lineas.size() - 1; i >= 0 && out.size() < n; --i) {
            if (lineas.at(i).trimmed().isEmpty())
                continue;
            QString porque;
            std::optional<Registro> r = desdeJson(lineas.at(i), &porque);
            if (!r) {
                omitidas.prepend(QStringLiteral("La línea %1 de «%2» no es un registro del diario (%3); se omite.")
                                     .arg(i + 1)
                                     .arg(visible(ruta), porque));
                continue;
            }
            if (r->soloApertura && cerradas.contains(r->ejecucion))
                continue;
            if (!r->soloApertura && !r->ejecucion.isEmpty())
                cerradas.insert(r->ejecucion);
            out.append(Leido{std::move(*r), Linea{ruta, int(i + 1), lineas.at(i)}});
        }
    }
    std::reverse(out.begin(), out.end());
    if (notas)
        *notas += omitidas;
    return out;
}

QString bloque(const Registro &r)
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
            out << bloque(l.registro);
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

int imprimir(int n, bool json, QTextStream &out)
{
    QTextStream err(stderr);
    return imprimir(n, json, out, err);
}

} // namespace journal
