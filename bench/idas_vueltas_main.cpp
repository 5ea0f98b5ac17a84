// For bench/contar-idas-vueltas: one removal of the dispatch given as the
// first argument, through BorrarDespacho and the component that
// TARQUELVIMOSTAN_AUTOMATION_PATH (or the program's automation folder) holds,
// on the database that QVXMAIN_INI names; no window, no journal. Prints the
// log; exit status 0 when every statement ran, 1 when one did not (a report
// box is closed at once, so the run never waits on it).
#include "removal/Mod_Main.h"
#include "widgets/TextBox.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "uso: tqv_idas_vueltas <despacho>\n");
        return 2;
    }
    // A report box would wait for a click: it is closed as soon as it shows.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
                std::fprintf(stderr, "caja: %s\n", qPrintable(box->text()));
                box->done(QMessageBox::Ok);
            }
    });
    closer.start(50);
    platform::MemoryTextBox log;
    const bool ok = Mod_Main::BorrarDespacho(QString::fromLocal8Bit(argv[1]), log, nullptr);
    std::printf("%s\n", qPrintable(log.text()));
    return ok ? 0 : 1;
}
