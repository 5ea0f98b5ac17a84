// A second process for the journal tests.
//   append <count> <tag>   count passing removals of the numbers <tag>-<i>
//   uno <kind> <hex>       one run of the kind ("borrado" or "validacion"),
//                          the number given as UTF-16 code units in hex
//   imprimir <n> [json]    what `--diario` prints, on stdout
// Prints each warning it gets on stderr and exits 1 if there was one.
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "removal/Mod_Main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#include <cstdio>

namespace
{

bool borradoCompleto(const QString &despacho)
{
    journal::Ejecucion run(QStringLiteral("Borrar"), despacho);
    journal::validacion(true);
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
        journal::sentencia(QString::fromLatin1(t.tabla), 1);
    journal::borrado(true);
    journal::volverAProcesar(false);
    const QString aviso = run.terminar();
    if (!aviso.isEmpty())
        std::fprintf(stderr, "%s\n", aviso.toLocal8Bit().constData());
    return aviso.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("append")) {
        bool ok = true;
        const int n = args.at(2).toInt();
        for (int i = 0; i < n; ++i)
            ok = borradoCompleto(args.at(3) + QLatin1Char('-') + QString::number(i)) && ok;
        return ok ? 0 : 1;
    }
    if (args.size() == 4 && args.at(1) == QLatin1String("uno")) {
        const QByteArray hex = args.at(3).toLatin1();
        QString despacho;
        for (qsizetype i = 0; i + 4 <= hex.size(); i += 4)
            despacho += QChar(char16_t(hex.mid(i, 4).toUShort(nullptr, 16)));
        if (args.at(2) == QLatin1String("borrado"))
            return borradoCompleto(despacho) ? 0 : 1;
        journal::Ejecucion run(QStringLiteral("BorrarIND"), despacho);
        journal::validacion(false);
        const QString aviso = run.terminar();
        return aviso.isEmpty() ? 0 : 1;
    }
    if ((args.size() == 3 || args.size() == 4) && args.at(1) == QLatin1String("imprimir")) {
        QTextStream out(stdout);
        return journal::imprimir(args.at(2).toInt(), args.size() == 4 && args.at(3) == QLatin1String("json"), out);
    }
    std::fprintf(stderr, "usage: append <count> <tag> | uno borrado|validacion <hex> | imprimir <n> [json]\n");
    return 2;
}
