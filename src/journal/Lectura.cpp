#include "journal/Lectura.h"

#include "journal/Diario.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstdio>

namespace journal
{
namespace
{

// Free text as it is when it holds only printable characters, else its JSON
// form, so that a line break, a control character or a lone surrogate in a
// path shows instead of breaking the block.
QString visible(const QString &t)
{
    for (const QChar c : t) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.isSurrogate() || c.unicode() == 0x2028 ||
            c.unicode() == 0x2029)
            return QString::fromUtf8(cadenaJson(t));
    }
    return t;
}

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

QList<Linea> ultimasLineas(int n, const QString &carpeta, QStringList *problemas)
{
    QList<Linea> out;
    if (n <= 0)
        return out;
    static const QRegularExpression nombre(QStringLiteral("^diario-\\d{4}-\\d{2}\\.jsonl$"));
    QStringList archivos = QDir(carpeta).entryList({QStringLiteral("diario-*.jsonl")}, QDir::Files, QDir::Name);
    archivos = archivos.filter(nombre);
    // Newest file first, until n lines are had; the result is then reversed.
    for (auto it = archivos.crbegin(); it != archivos.crend() && out.size() < n; ++it) {
        const QString ruta = QDir(carpeta).filePath(*it);
        QFile f(ruta);
        if (!f.open(QIODevice::ReadOnly)) {
            if (problemas)
                *problemas << QStringLiteral("no se pudo leer «%1»: %2").arg(ruta, f.errorString());
            continue;
        }
        const QList<QByteArray> lineas = f.readAll().split('\n');
        for (qsizetype i = lineas.size() - 1; i >= 0 && out.size() < n; --i) {
            if (lineas.at(i).trimmed().isEmpty())
                continue;
            out.append(Linea{ruta, int(i + 1), lineas.at(i)});
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

QString bloque(const Registro &r)
{
    QString b;
    const auto linea = [&b](const QString &etiqueta, const QString &valor) {
        b += QStringLiteral("  ") + (etiqueta + QLatin1Char(':')).leftJustified(20) + valor + QLatin1Char('\n');
    };
    b += QStringLiteral("Despacho %1 (%2): %3\n")
             .arg(entreComillas(r.despacho), visible(r.boton), descripcionResultado(r.resultado));
    linea(QStringLiteral("Inicio"), fecha(r.inicio));
    linea(QStringLiteral("Fin"), fecha(r.fin));
    linea(QStringLiteral("Usuario"), visible(r.usuario) + QStringLiteral(" en ") + visible(r.equipo));
    linea(QStringLiteral("Versión"), visible(r.version));
    linea(QStringLiteral("Base de datos"),
          r.base ? visible(r.base->driver) + QLatin1Char(' ') + visible(r.base->nombre) : QStringLiteral("sin datos"));
    linea(QStringLiteral("Validación"), siNo(r.validacion, "correcta", "falló", "no se hizo"));
    if (!r.sentencias.isEmpty()) {
        qlonglong filas = 0;
        int errores = 0;
        for (const Sentencia &s : r.sentencias) {
            filas += s.filas.value_or(0);
            errores += s.error ? 1 : 0;
        }
        linea(
            QStringLiteral("Sentencias"),
            QStringLiteral("%1, con error %2, registros borrados %3").arg(r.sentencias.size()).arg(errores).arg(filas));
        for (const Sentencia &s : r.sentencias) {
            QString detalle;
            if (!s.error || s.filas)
                detalle = QStringLiteral("%1 registros").arg(s.filas ? QString::number(*s.filas) : QStringLiteral("?"));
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
    QStringList problemas;
    const QList<Linea> lineas = ultimasLineas(n, dir, &problemas);
    int impresos = 0;
    for (const Linea &l : lineas) {
        QString porque;
        const std::optional<Registro> r = desdeJson(l.texto, &porque);
        if (!r) {
            err << QStringLiteral("La línea %1 de «%2» no es un registro del diario (%3); se omite.\n")
                       .arg(l.numero)
                       .arg(l.archivo, porque);
            continue;
        }
        if (json) {
            out << QString::fromUtf8(l.texto) << '\n';
        } else {
            if (impresos)
                out << '\n';
            out << bloque(*r);
        }
        ++impresos;
    }
    if (!json && impresos == 0 && n > 0)
        out << QStringLiteral("El diario no tiene registros en «%1».\n").arg(dir);
    for (const QString &p : problemas)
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
