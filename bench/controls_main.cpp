// The yardstick for start-up: a window with the program's eleven controls,
// their places and captions, built plainly: no settings read, no component,
// no font fitted, no caption wrapped. It draws the same kinds of text as the
// program, so it pays for the font database, the fonts and the glyphs too.
//
// After its first paint with TQV_AFTER_PAINT set (FirstPaint.cpp), it runs the
// statements of TQV_BENCH_SQL_FILE, one a line, once through Qt SQL and the
// driver TQV_BENCH_SQL_DRIVER (database TQV_BENCH_SQL_DATABASE, and for a
// server TQV_BENCH_SQL_HOST, _PORT and _USER), as the floor of a removal does.
#include "FirstPaint.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

namespace
{

QRect twips(int left, int top, int width, int height) { return {left / 15, top / 15, width / 15, height / 15}; }

template <typename W, typename... Args> W *place(QWidget *parent, QRect geometry, Args &&...args)
{
    auto *w = new W(std::forward<Args>(args)..., parent);
    w->setGeometry(geometry);
    return w;
}

int runStatements()
{
    QFile file(qEnvironmentVariable("TQV_BENCH_SQL_FILE"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 4;
    const QStringList statements = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int status = 0;
    // Timed as the floor is: from the connection's making to its removal,
    // here with the driver's plugin loaded for the first time.
    QElapsedTimer clock;
    clock.start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(qEnvironmentVariable("TQV_BENCH_SQL_DRIVER"));
        db.setDatabaseName(qEnvironmentVariable("TQV_BENCH_SQL_DATABASE"));
        if (!qEnvironmentVariableIsEmpty("TQV_BENCH_SQL_HOST")) {
            db.setHostName(qEnvironmentVariable("TQV_BENCH_SQL_HOST"));
            db.setPort(qEnvironmentVariableIntValue("TQV_BENCH_SQL_PORT"));
            db.setUserName(qEnvironmentVariable("TQV_BENCH_SQL_USER"));
        }
        if (!db.open())
            return 4;
        for (const QString &sql : statements) {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            if (!q.exec(sql))
                status = 4;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    bench::workNs = clock.nsecsElapsed();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    bench::afterFirstPaint = runStatements;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Remueve Despacho Duplicado"));
    window.resize(twips(0, 0, 7350, 4965).size());
    place<QPlainTextEdit>(&window, twips(285, 2205, 6780, 2250));
    place<QPushButton>(&window, twips(300, 4560, 1305, 375), QStringLiteral("Borrar"));
    auto *number = place<QLineEdit>(&window, twips(255, 195, 2790, 300), QStringLiteral("#####@@@@######@"));
    QFont font(QStringLiteral("Terminal"));
    font.setPointSizeF(13.5);
    font.setBold(true);
    font.setStyleHint(QFont::TypeWriter);
    number->setFont(font);
    place<QPushButton>(&window, twips(1950, 4590, 1485, 330), QStringLiteral("Salir"));
    place<QCheckBox>(&window, twips(3285, 240, 2610, 495),
                     QStringLiteral("Volver a Procesar el Depacho, luego de haber sido borrado"));
    place<QLineEdit>(&window, twips(285, 945, 5685, 330));
    place<QLineEdit>(&window, twips(285, 1515, 5685, 330));
    place<QPushButton>(&window, twips(6165, 945, 945, 930), QStringLiteral("Guardar Rutas al Registro"));
    place<QLabel>(&window, twips(315, 720, 840, 195), QStringLiteral("RET Origen"));
    place<QLabel>(&window, twips(315, 1290, 915, 195), QStringLiteral("RET Destino"));
    place<QPushButton>(&window, twips(6030, 4590, 1185, 285), QStringLiteral("\"BorrarIND\""));
    window.show();
    return app.exec();
}
