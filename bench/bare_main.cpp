// The yardstick for start-up: a bare Qt window of the program's size, built
// with the same Qt, compiler and flags.
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Remueve Despacho Duplicado"));
    window.resize(490, 331);
    window.show();
    return app.exec();
}
