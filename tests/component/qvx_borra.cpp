// A second process for the tests that kill the program in the middle of a
// removal: runs each statement given on its command line through the
// component in turn, saying "enviando <n>" before the n-th (from 1) and
// "hecha <n> <rows>" or "error <n> <number>" after it, then waits to be
// killed.
#include "automation/AutomationRegistry.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList statements = app.arguments().mid(1);
    try {
        automation::ObjectPtr qvx = automation::createObject(QStringLiteral("Corvalith.QvxMain"));
        qvx->call(QStringLiteral("LoadParameters"), {});
        for (qsizetype i = 0; i < statements.size(); ++i) {
            std::printf("enviando %lld\n", static_cast<long long>(i + 1));
            std::fflush(stdout);
            automation::ObjectRef connection =
                qvx->call(QStringLiteral("getDataConnectionByEntity"), {QStringLiteral("HISTORIAL")}).object;
            connection->setProperty(QStringLiteral("sql"), statements[i]);
            try {
                const qlonglong rows = connection->call(QStringLiteral("ejecutar"), {}).data.toLongLong();
                std::printf("hecha %lld %lld\n", static_cast<long long>(i + 1), rows);
            } catch (const automation::AutomationError &e) {
                std::printf("error %lld %d\n", static_cast<long long>(i + 1), e.number());
            }
            std::fflush(stdout);
        }
    } catch (const automation::AutomationError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (;;)
        QThread::sleep(1);
}
