// A second process for the parameter-file tests: loads the component's
// parameters again and again until it is killed, saying "cargado" after the
// first load. With --seguir a failed load does not end it: it writes one
// character a load instead ('.' loaded, 'F' refused as a FIFO, 'E' any other
// error), so that a test sees it keep going.
#include "automation/AutomationRegistry.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool seguir = app.arguments().contains(QStringLiteral("--seguir"));
    try {
        automation::ObjectPtr qvx = automation::createObject(QStringLiteral("Corvalith.QvxMain"));
        for (bool first = true;; first = false) {
            if (!seguir) {
                qvx->call(QStringLiteral("LoadParameters"), {});
                if (first) {
                    std::puts("cargado");
                    std::fflush(stdout);
                }
                continue;
            }
            char mark = '.';
            try {
                qvx->call(QStringLiteral("LoadParameters"), {});
            } catch (const automation::AutomationError &e) {
                mark = e.description().contains(QStringLiteral("(FIFO)")) ? 'F' : 'E';
                if (mark == 'E')
                    std::fprintf(stderr, "%s\n", e.what());
            }
            std::fputc(mark, stdout);
            std::fflush(stdout);
        }
    } catch (const automation::AutomationError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
