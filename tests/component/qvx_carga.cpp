// A second process for the parameter-file tests: loads the component's
// parameters again and again until it is killed, saying "cargado" after the
// first load.
#include "automation/AutomationRegistry.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    try {
        automation::ObjectPtr qvx = automation::createObject(QStringLiteral("Corvalith.QvxMain"));
        for (bool first = true;; first = false) {
            qvx->call(QStringLiteral("LoadParameters"), {});
            if (first) {
                std::puts("cargado");
                std::fflush(stdout);
            }
        }
    } catch (const automation::AutomationError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
