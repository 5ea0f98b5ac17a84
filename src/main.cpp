#include "ProgramInfo.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtWidgets/QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(programinfo::title));
    QApplication::setApplicationVersion(QString::fromLatin1(programinfo::version));

    Frm_Tarquelvimostan window;
    window.show();
    return app.exec();
}
