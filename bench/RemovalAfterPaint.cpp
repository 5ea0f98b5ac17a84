// Linked into the program's start-up build: after the first paint, one
// removal as the operator makes it, of the dispatch in TQV_BENCH_NUMBER
// through the database that QVXMAIN_INI names, timed from the button's
// release to the end of the paint that shows it done. Exit status 0 when the log
// shows the removal ended well, 4 when it did not, 5 when a message box
// opened (the box is closed, so the program never waits on it).
#include "FirstPaint.h"
#include "PaintDrain.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include <cstdio>

namespace
{

int removeOne()
{
    QWidget *window = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->findChild<QPushButton *>(QStringLiteral("Cmd_Borrar")))
            window = w;
    if (!window)
        return 4;
    auto *number = window->findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    auto *borrar = window->findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
    auto *log = window->findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    if (!number || !log)
        return 4;
    const QString key = qEnvironmentVariable("TQV_BENCH_NUMBER");
    number->setText(key);
    bool boxSeen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            boxSeen = true;
            box->close();
        }
    });
    watch.start(50);
    // Timed as the warm removals of tqv_bench are: from the release of the
    // button to the end of the paint that shows the closing line and the
    // button enabled again.
    bool shown = false;
    {
        bench::PaintDrain drain(borrar, log);
        bench::workNs = drain.clickAndDrain(key + QStringLiteral(" Fin del Proceso"), &shown);
    }
    watch.stop();
    const QString text = log->toPlainText();
    if (boxSeen)
        return 5;
    if (!shown)
        return 4;
    if (!text.contains(key + QStringLiteral(" Fin del Proceso")) ||
        text.contains(QStringLiteral("Se produjo errores"))) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return 4;
    }
    return 0;
}

const bool installed = [] {
    bench::afterFirstPaint = removeOne;
    return true;
}();

} // namespace
