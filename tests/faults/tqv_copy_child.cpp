// The hand-back of a dispatch's two return files in a process of its own,
// for the tests that stop or kill a copy in its middle:
//
//   tqv_copy_child <despacho> <origen> <destino>
//
// runs CopiarRet with the real file-system object and file copy, prints the
// log it wrote and exits 0 when both files were copied, 1 otherwise.
#include "removal/Mod_Main.h"
#include "widgets/TextBox.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tqv_copy_child <despacho> <origen> <destino>\n");
        return 2;
    }
    platform::MemoryTextBox log;
    const bool copied = Mod_Main::CopiarRet(args[0], args[1], args[2], log, nullptr);
    std::printf("%s\n", log.text().toUtf8().constData());
    std::fflush(stdout);
    return copied ? 0 : 1;
}
