/*
 * Builds the expected text of a removal's log from tablas() and a row count per table, and cuts
 * the same lines out of a real log. logBorrado wraps lineasBorrado, which turns each table into a
 * line through lineaSentencia. lineasEsperadas uses the same formatter, so its list compares
 * directly with what lineasDeBorrado returns.
 */
#include "support/ExpectedLog.h"

#include <QtCore/QRegularExpression>

namespace tqvtest
{

QString lineaSentencia(const Tabla &t, const QString &despacho, qlonglong filas)
{
    QString literal = despacho;
    literal.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QStringLiteral("[DELETE FROM %1 WHERE %2 = '%3': Registros afectados %4]")
        .arg(t.tabla, t.columna, literal)
        .arg(filas);
}

QString lineasBorrado(const QString &despacho, const Filas &filas, const QString &salto)
{
    const QList<Tabla> list = tablas();
    QString text;
    for (int i = 0; i < list.size(); ++i) {
        const std::optional<qlonglong> n = filas(i);
        // The break goes in even for nullopt, so the lines of later tables keep their position.
        text += salto + (n ? lineaSentencia(list[i], despacho, *n) : QString());
    }
    return text;
}

QString logBorrado(const QString &despacho, const Filas &filas, const QString &salto)
{
    return salto + despacho + QStringLiteral(" validacion OK") + lineasBorrado(despacho, filas, salto) + salto +
           despacho + QStringLiteral(" Fin del Proceso");
}

QString logBorrado(const QString &despacho, qlonglong filas, const QString &salto)
{
    return logBorrado(
        despacho, [filas](int) { return std::optional<qlonglong>(filas); }, salto);
}

QStringList lineasDeBorrado(const QString &log)
{
    const QStringList lines = log.split(QLatin1Char('\n'));
    // indexOf matches the whole line, hence the leading .*; the closing pattern also allows
    // trailing text because logCopia begins without a line break.
    const qsizetype start = lines.indexOf(QRegularExpression(QStringLiteral(".* validacion OK")));
    const qsizetype end = lines.indexOf(QRegularExpression(QStringLiteral(".* Fin del Proceso.*")));
    // A missing closing line gives -1, which is below any valid start.
    if (start < 0 || end < start)
        return {};
    // With the markers at 1 and 21, mid(2, 19) leaves out both.
    return lines.mid(start + 1, end - start - 1);
}

QStringList lineasEsperadas(const QString &despacho, const std::function<int(int)> &filas)
{
    QStringList expected;
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i)
        expected << lineaSentencia(list[i], despacho, filas(i));
    return expected;
}

QString logCopia(const QString &origen, const QString &despacho)
{
    return origen + QStringLiteral("C") + despacho + QStringLiteral(".RET") + origen + QStringLiteral("I") + despacho +
           QStringLiteral(".RET") + QStringLiteral("Fin de la copia");
}

} // namespace tqvtest
