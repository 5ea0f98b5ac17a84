// A second yardstick for start-up, shown for reference: the bare window with
// one line of text, so that the cost of the first text (the font database,
// a font loaded, glyphs shaped and drawn) can be told from the program's own.
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Remueve Despacho Duplicado"));
    window.resize(490, 331);
    auto *label = new QLabel(QStringLiteral("RET Origen"), &window);
    label->move(21, 48);
    window.show();
    return app.exec();
}
