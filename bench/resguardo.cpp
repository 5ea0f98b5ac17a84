// The cost of a command's file of removed rows: nineteen tables of the given
// rows each, of twelve columns of every kind of value (text outside ASCII,
// big decimals, dates with zones, binary, NULL), written through the writer
// (the file synced to disk at its close) and read back with its digest
// checked. Prints the file's size, each step's time and the peak resident
// memory, which reading the whole file back holds once.
//   tqv_resguardo [rows per table] [folder]
// The folder (a scratch folder under TMPDIR by default) is removed at the
// end unless it was given.
#include "journal/Resguardo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <cstdio>
#include <sys/resource.h>

namespace
{

long picoKiB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

journal::TablaResguardada tabla(int t, int filas)
{
    journal::TablaResguardada out;
    out.tabla = QStringLiteral("TABLA_%1").arg(t);
    const QStringList tipos{QStringLiteral("character(16)"),
                            QStringLiteral("integer"),
                            QStringLiteral("numeric(38,9)"),
                            QStringLiteral("numeric(38,9)"),
                            QStringLiteral("character varying(200)"),
                            QStringLiteral("character varying(200)"),
                            QStringLiteral("timestamp with time zone"),
                            QStringLiteral("date"),
                            QStringLiteral("bytea"),
                            QStringLiteral("text"),
                            QStringLiteral("character varying(10)"),
                            QStringLiteral("integer")};
    for (int c = 0; c < tipos.size(); ++c)
        out.columnas << journal::Columna{QStringLiteral("COLUMNA_%1").arg(c), tipos.at(c)};
    QByteArray binario(64, '\0');
    for (int i = 0; i < binario.size(); ++i)
        binario[i] = char(i * 7);
    for (int f = 0; f < filas; ++f)
        out.filas << journal::Fila{QStringLiteral("12345ABCD123456Z"),
                                   QString::number(f),
                                   QStringLiteral("12345678901234567890.123456789"),
                                   QStringLiteral("-0.000000001"),
                                   QStringLiteral("Mercadería en tránsito, depósito fiscal Nº %1").arg(f),
                                   QStringLiteral("Таможня 海关 😀 %1").arg(t),
                                   QStringLiteral("2026-12-18 09:30:01.123456-03"),
                                   QStringLiteral("2026-12-18"),
                                   binario,
                                   journal::Valor{},
                                   QString(),
                                   QString::number(f * 3)};
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int filas = args.size() > 1 ? args.at(1).toInt() : 1000;
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/tqv-resguardo-XXXXXX"));
    const QString carpeta = args.size() > 2 ? args.at(2) : scratch.filePath(QStringLiteral("tarquelvimostan"));

    QList<journal::TablaResguardada> tablas;
    for (int t = 0; t < 19; ++t)
        tablas << tabla(t, filas);
    const long antes = picoKiB();

    const QString ejecucion = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString archivo = QDir(carpeta).filePath(journal::nombreResguardo(ejecucion));
    QElapsedTimer reloj;
    reloj.start();
    journal::Resguardo r(archivo);
    QString causa = r.abrir({journal::formatoResguardo, ejecucion, QDateTime::currentDateTime(),
                             QStringLiteral("12345ABCD123456Z"), QStringLiteral("HISTORIAL"), std::nullopt});
    qint64 agregar = 0;
    for (const journal::TablaResguardada &t : std::as_const(tablas)) {
        QElapsedTimer una;
        una.start();
        if (causa.isEmpty())
            causa = r.agregarTabla(t);
        agregar = std::max(agregar, una.nsecsElapsed());
    }
    QByteArray sha256;
    if (causa.isEmpty())
        causa = r.cerrar(&sha256);
    const double escrito = double(reloj.nsecsElapsed()) / 1e6;
    if (!causa.isEmpty()) {
        std::fprintf(stderr, "%s\n", causa.toLocal8Bit().constData());
        return 1;
    }
    reloj.restart();
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    const double leyo = double(reloj.nsecsElapsed()) / 1e6;
    if (!leido.problema.isEmpty() || leido.tablas != tablas) {
        std::fprintf(stderr, "lectura: %s\n", leido.problema.toLocal8Bit().constData());
        return 1;
    }
    std::printf("filas por tabla %d, filas %d, archivo %.1f KiB\n", filas, filas * 19,
                double(QFileInfo(archivo).size()) / 1024.0);
    std::printf("escritura con fsync %.1f ms (la tabla más lenta %.2f ms), lectura con huella %.1f ms\n", escrito,
                double(agregar) / 1e6, leyo);
    std::printf("memoria máxima %ld KiB (%ld KiB antes de escribir y leer)\n", picoKiB(), antes);
    return 0;
}
