// A second process for the journal tests.
//   append <count> <tag>   count passing removals of the numbers <tag>-<i>
//   uno <kind> <hex>       one run of the kind ("borrado" or "validacion"),
//                          the number given as UTF-16 code units in hex
//   imprimir <n> [json]    what `--diario` prints, on stdout; with
//                          TQV_LIMITE_MEMORIA_MB set, within that much
//                          address space (a reader that takes a huge file
//                          whole then fails instead of taking the machine's
//                          memory)
//   a-medias <hex>         opens a run of the number and reports its check and
//                          first statement, prints "abierto" and waits to be
//                          killed: a removal that never ends
//   bloquear <file>        takes the file's lock, prints "bloqueado" and
//                          holds it until killed
//   bloquear-base <db>     holds an exclusive transaction on the SQLite
//                          database until killed, after printing "bloqueado"
//   resguardo <n> [matar|esperar]
//                          one removal of the number 12345ABCD123456Z that
//                          hands the journal the rows of n tables; with
//                          matar it prints "abierto" after them and waits to
//                          be killed; with esperar it prints "abierto" once
//                          the opening line is written and waits for a line
//                          on its input before the tables; then it ends the run
//   dias-resguardo         prints the days the machine keeps removed rows
//   limpiar                what the program's start does with old files of
//                          removed rows; prints each problem on stderr
// With TQV_AJUSTES_SISTEMA set, the system scope of the settings is that
// folder (in place of /etc/xdg).
// Prints each warning it gets on stderr and exits 1 if there was one.
#include "automation/AutomationRegistry.h"
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "removal/Mod_Main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTextStream>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

namespace
{

// The helper's journal, as main() makes the program's.
journal::Diario &diario()
{
    static journal::Diario d;
    return d;
}

bool borradoCompleto(const QString &despacho)
{
    journal::Ejecucion run(diario(), QStringLiteral("Borrar"), despacho);
    run.validacion(true);
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
        run.sentencia(QString::fromLatin1(t.tabla), 1);
    run.borrado(true);
    run.volverAProcesar(false);
    const QString aviso = run.terminar();
    if (!aviso.isEmpty())
        std::fprintf(stderr, "%s\n", aviso.toLocal8Bit().constData());
    return aviso.isEmpty();
}

QString desdeHex(const QString &texto)
{
    const QByteArray hex = texto.toLatin1();
    QString out;
    for (qsizetype i = 0; i + 4 <= hex.size(); i += 4)
        out += QChar(char16_t(hex.mid(i, 4).toUShort(nullptr, 16)));
    return out;
}

[[noreturn]] void esperarElFin()
{
    for (;;)
        QThread::sleep(60);
}

} // namespace

// The rows of one table, as the component hands them: an id and a text.
journal::TablaResguardada filasDe(int i)
{
    journal::TablaResguardada t;
    t.tabla = QString::fromLatin1(Mod_Main::TablasBorrado().at(std::size_t(i)).tabla);
    t.columnas = {{QStringLiteral("ID"), QStringLiteral("INTEGER")}, {QStringLiteral("TEXTO"), QStringLiteral("TEXT")}};
    for (int f = 0; f < 3; ++f)
        t.filas << journal::Fila{QString::number(f), QStringLiteral("fila %1 de %2").arg(f).arg(t.tabla)};
    return t;
}

int main(int argc, char *argv[])
{
    if (const QString sistema = qEnvironmentVariable("TQV_AJUSTES_SISTEMA"); !sistema.isEmpty())
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sistema);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 3 || args.size() == 4) && args.at(1) == QLatin1String("resguardo")) {
        journal::Ejecucion run(diario(), QStringLiteral("Borrar"), QStringLiteral("12345ABCD123456Z"));
        run.abrir();
        run.validacion(true);
        // As before the first statement: the opening line is on the disk.
        run.antesDeSentencia();
        if (args.size() == 4 && args.at(3) == QLatin1String("esperar")) {
            std::printf("abierto\n");
            std::fflush(stdout);
            for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            }
        }
        for (int i = 0; i < args.at(2).toInt(); ++i) {
            run.filasBorradas(filasDe(i));
            run.sentencia(filasDe(i).tabla, 3);
        }
        if (args.size() == 4 && args.at(3) == QLatin1String("matar")) {
            std::printf("abierto\n");
            std::fflush(stdout);
            esperarElFin();
        }
        run.borrado(true);
        run.volverAProcesar(false);
        const QString aviso = run.terminar();
        if (!aviso.isEmpty())
            std::fprintf(stderr, "%s\n", aviso.toLocal8Bit().constData());
        return aviso.isEmpty() ? 0 : 1;
    }
    if (args.size() == 2 && args.at(1) == QLatin1String("limpiar")) {
        const QStringList problemas = diario().limpiarResguardos();
        for (const QString &p : problemas)
            std::fprintf(stderr, "%s\n", p.toLocal8Bit().constData());
        return problemas.isEmpty() ? 0 : 1;
    }
    if (args.size() == 2 && args.at(1) == QLatin1String("dias-resguardo")) {
        std::printf("%d\n", journal::diasDeResguardo());
        return 0;
    }
    if (args.size() == 4 && args.at(1) == QLatin1String("append")) {
        bool ok = true;
        const int n = args.at(2).toInt();
        for (int i = 0; i < n; ++i)
            ok = borradoCompleto(args.at(3) + QLatin1Char('-') + QString::number(i)) && ok;
        return ok ? 0 : 1;
    }
    if (args.size() == 4 && args.at(1) == QLatin1String("uno")) {
        const QString despacho = desdeHex(args.at(3));
        if (args.at(2) == QLatin1String("borrado"))
            return borradoCompleto(despacho) ? 0 : 1;
        journal::Ejecucion run(diario(), QStringLiteral("BorrarIND"), despacho);
        run.validacion(false);
        const QString aviso = run.terminar();
        return aviso.isEmpty() ? 0 : 1;
    }
    if ((args.size() == 3 || args.size() == 4) && args.at(1) == QLatin1String("imprimir")) {
        // AddressSanitizer maps its shadow of the whole address space at
        // start, so no limit on the address space can hold there: the
        // reader's output is still checked, its memory is the benchmark's.
#if !defined(__SANITIZE_ADDRESS__)
        if (const int mb = qEnvironmentVariableIntValue("TQV_LIMITE_MEMORIA_MB"); mb > 0) {
            const rlimit limite{rlim_t(mb) << 20, rlim_t(mb) << 20};
            if (::setrlimit(RLIMIT_AS, &limite) != 0) {
                std::perror("setrlimit");
                return 2;
            }
        }
#endif
        QTextStream out(stdout);
        return journal::imprimir(args.at(2).toInt(), args.size() == 4 && args.at(3) == QLatin1String("json"), out);
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("a-medias")) {
        journal::Ejecucion run(diario(), QStringLiteral("Borrar"), desdeHex(args.at(2)));
        try {
            const automation::ObjectPtr qvx = automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId));
            qvx->call(QStringLiteral("LoadParameters"), {});
            run.registro().base = journal::baseDe(*qvx);
        } catch (const automation::AutomationError &) {
        }
        const QString causa = run.abrir();
        if (!causa.isEmpty()) {
            std::fprintf(stderr, "%s\n", causa.toLocal8Bit().constData());
            return 1;
        }
        run.validacion(true);
        run.sentencia(QString::fromLatin1(Mod_Main::TablasBorrado().at(0).tabla), 3);
        std::printf("abierto\n");
        std::fflush(stdout);
        esperarElFin();
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("bloquear")) {
        const int fd = ::open(QFile::encodeName(args.at(2)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            std::perror("bloquear");
            return 1;
        }
        std::printf("bloqueado\n");
        std::fflush(stdout);
        esperarElFin();
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("bloquear-base")) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(args.at(2));
        if (!db.open() || !QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
            std::fprintf(stderr, "bloquear-base: no se pudo bloquear la base\n");
            return 1;
        }
        std::printf("bloqueado\n");
        std::fflush(stdout);
        esperarElFin();
    }
    std::fprintf(stderr,
                 "usage: append <count> <tag> | uno borrado|validacion <hex> | imprimir <n> [json] | a-medias <hex> | "
                 "bloquear <file> | bloquear-base <db> | resguardo <n> [matar|esperar] | dias-resguardo | limpiar\n");
    return 2;
}
