// A second process for the Windows tests, holding what another program on
// the desk would hold, or doing one piece of the program's work on its own:
//   bloquear-diario <file>  takes the byte the journal's writers lock, prints
//                           "bloqueado" and holds it until killed
//   retener <file>          opens the file sharing it with no one, prints
//                           "retenido" and keeps it open until killed
//   copiar <src> <dst>      prints "copiando", copies as the program does,
//                           prints "copiado" (or the error on stderr)
//   borrado <number> completo|incompleto
//                           one run of the journal: a complete removal, or
//                           one whose number check failed; its warning, if
//                           any, on stderr and exit status 1
//   a-medias <number>       opens a run of the number, reports its check
//                           and first statement, prints "abierto" and waits
//                           to be killed: a removal that never ends
//   resguardo <n>           a run that hands the journal the rows of n
//                           tables, prints "abierto" and waits to be killed
//   dias-resguardo          prints the days the machine keeps removed rows
#include "automation/Automation.h"
#include "journal/Diario.h"
#include "platform/FileSystem.h"
#include "removal/Mod_Main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QThread>

#include <cstdio>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

// The helper's journal, as main() makes the program's.
journal::Diario &diario()
{
    static journal::Diario d;
    return d;
}

[[noreturn]] void holdUntilKilled(const char *said)
{
    std::printf("%s\n", said);
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}

HANDLE open(const QString &path, DWORD share)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

int failed(const char *what)
{
    std::fprintf(stderr, "%s: error %lu\n", what, ::GetLastError());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString command = args.value(1);
    if (args.size() == 3 && command == QLatin1String("bloquear-diario")) {
        const HANDLE h = open(args.at(2), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (h == INVALID_HANDLE_VALUE)
            return failed("open");
        // The byte far past any data that the journal's writers take turns
        // on (src/platform/JournalFile_windows.cpp).
        OVERLAPPED at{};
        at.Offset = 0xfffffff0;
        at.OffsetHigh = 0x7fffffff;
        if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return failed("LockFileEx");
        holdUntilKilled("bloqueado");
    }
    if (args.size() == 3 && command == QLatin1String("retener")) {
        if (open(args.at(2), 0) == INVALID_HANDLE_VALUE)
            return failed("open");
        holdUntilKilled("retenido");
    }
    if (args.size() == 4 && command == QLatin1String("copiar")) {
        std::printf("copiando\n");
        std::fflush(stdout);
        try {
            platform::copyFile(args.at(2), args.at(3));
        } catch (const automation::AutomationError &e) {
            std::fprintf(stderr, "%d %s\n", e.number(), e.description().toUtf8().constData());
            return 1;
        }
        std::printf("copiado\n");
        return 0;
    }
    if (args.size() == 4 && command == QLatin1String("borrado")) {
        const bool completo = args.at(3) == QLatin1String("completo");
        journal::Ejecucion run(diario(), completo ? QStringLiteral("Borrar") : QStringLiteral("BorrarIND"), args.at(2));
        run.validacion(completo);
        if (completo) {
            for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
                run.sentencia(QString::fromLatin1(t.tabla), 1);
            run.borrado(true);
            run.volverAProcesar(false);
        }
        const QString aviso = run.terminar();
        if (!aviso.isEmpty())
            std::fprintf(stderr, "%s\n", aviso.toUtf8().constData());
        return aviso.isEmpty() ? 0 : 1;
    }
    if (args.size() == 3 && command == QLatin1String("a-medias")) {
        journal::Ejecucion run(diario(), QStringLiteral("Borrar"), args.at(2));
        const QString causa = run.abrir();
        if (!causa.isEmpty()) {
            std::fprintf(stderr, "%s\n", causa.toUtf8().constData());
            return 1;
        }
        run.validacion(true);
        run.sentencia(QString::fromLatin1(Mod_Main::TablasBorrado().at(0).tabla), 3);
        holdUntilKilled("abierto");
    }
    if (args.size() == 3 && command == QLatin1String("resguardo")) {
        journal::Ejecucion run(diario(), QStringLiteral("Borrar"), QStringLiteral("12345ABCD123456Z"));
        run.abrir();
        run.validacion(true);
        for (int i = 0; i < args.at(2).toInt(); ++i) {
            journal::TablaResguardada t;
            t.tabla = QString::fromLatin1(Mod_Main::TablasBorrado().at(std::size_t(i)).tabla);
            t.columnas = {{QStringLiteral("ID"), QStringLiteral("INTEGER")}};
            t.filas = {journal::Fila{QString::number(i)}};
            run.filasBorradas(t);
            run.sentencia(t.tabla, 1);
        }
        holdUntilKilled("abierto");
    }
    if (args.size() == 2 && command == QLatin1String("dias-resguardo")) {
        std::printf("%d\n", journal::diasDeResguardo());
        return 0;
    }
    std::fprintf(stderr, "usage: bloquear-diario|retener <file> | copiar <src> <dst> | "
                         "borrado <number> completo|incompleto | a-medias <number> | resguardo <n> | "
                         "dias-resguardo\n");
    return 2;
}
