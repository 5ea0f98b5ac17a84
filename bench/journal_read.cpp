// The journal reader's cost on a large journal: `--diario 5` (and --json)
// on one month's file of the given size, in megabytes (1024 by default),
// made of whole records. Prints the file's size, the time each read took and
// the process's peak resident memory after each, which a reader that takes
// only what it shows keeps near the program's own size, whatever the file's.
//   tqv_journal_read [megabytes] [folder]
// The folder (a scratch folder under TMPDIR by default) is removed at the
// end unless it was given.
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "journal/Registro.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <cstdio>
#include <sys/resource.h>

namespace
{

QByteArray lineaDeRegistro(qint64 i)
{
    journal::Registro r;
    r.ejecucion = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
    r.inicio = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::OffsetFromUTC, -3 * 3600).addSecs(i % 2000000);
    r.fin = r.inicio.addSecs(1);
    r.usuario = QStringLiteral("ana");
    r.equipo = QStringLiteral("mesa-3");
    r.version = QStringLiteral("1.1.0");
    r.boton = QStringLiteral("Borrar");
    r.despacho = QStringLiteral("N%1").arg(i, 15, 10, QLatin1Char('0'));
    r.validacion = true;
    for (int t = 0; t < 19; ++t)
        r.sentencias << journal::SentenciaRegistrada{QStringLiteral("TABLA_%1").arg(t), 2, std::nullopt, 0};
    r.borrado = true;
    r.volverAProcesar = false;
    r.resultado = r.resultadoSegunDatos();
    return journal::aJson(r) + '\n';
}

long picoKiB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 megas = args.size() > 1 ? args.at(1).toLongLong() : 1024;
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/tqv-journal-read-XXXXXX"));
    const QString base = args.size() > 2 ? args.at(2) : scratch.path();
    qputenv("XDG_STATE_HOME", QFile::encodeName(base));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/runtime")));

    const QString archivo = journal::carpeta() + QStringLiteral("/diario-2026-12.jsonl");
    if (!QFile::exists(archivo) || QFile(archivo).size() < megas << 20) {
        // The folder and the file as the writer makes them, then the bulk.
        QFile::remove(archivo);
        const QString why = journal::agregarLinea(archivo, lineaDeRegistro(0).chopped(1));
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        QFile f(archivo);
        if (!f.open(QIODevice::Append))
            return 1;
        QByteArray bloque;
        for (qint64 i = 1; f.size() + bloque.size() < megas << 20; ++i) {
            bloque += lineaDeRegistro(i);
            if (bloque.size() > (1 << 20)) {
                f.write(bloque);
                bloque.clear();
            }
        }
        f.write(bloque);
    }
    const long antes = picoKiB();
    std::printf("archivo\t%lld MiB\npico antes de leer\t%ld KiB\n", QFile(archivo).size() >> 20, antes);
    for (bool json : {false, true}) {
        QString out, err;
        QTextStream o(&out), e(&err);
        QElapsedTimer t;
        t.start();
        const int rc = journal::imprimir(5, json, o, e);
        std::printf("--diario 5%s\t%lld ms\tpico %ld KiB\tsalida %lld bytes\tcódigo %d\n", json ? " --json" : "",
                    t.elapsed(), picoKiB(), qlonglong(out.toUtf8().size()), rc);
    }
    return 0;
}
