// A close asked for during a run on Windows, on a display: another process
// holds the SQLite database locked, Borrar, and two seconds later a real
// click on Salir (the system's own mouse input) while the first statement
// waits for the lock. The statement fails at the lock limit and its box
// opens with the window still there; once the box is answered and the run
// has ended, the window closes.
#include "support/BoxWatcher.h"
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/WindowFixture.h"

#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <windows.h>

using namespace tqvtest;

namespace
{

const QString &number = tqvtest::numeroDeEjemplo;

// The second process: holds the database locked (BEGIN EXCLUSIVE), says
// "bloqueado" and keeps the lock until its standard input ends.
int holdLocked(const QString &path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
    QSqlQuery q(db);
    if (!db.open() || !q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
        std::fprintf(stderr, "%s\n", qPrintable(db.lastError().text() + q.lastError().text()));
        return 1;
    }
    std::printf("bloqueado\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    return 0;
}

// A left click at a point of the screen, through the system's input queue
// as the mouse makes it.
bool clickAt(QPoint at)
{
    if (!SetCursorPos(at.x(), at.y()))
        return false;
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    return SendInput(2, in, sizeof(INPUT)) == 2;
}

} // namespace

class TestWinClose : public QObject
{
    Q_OBJECT

private slots:
    void salirDuringLockedDatabase();
};

void TestWinClose::salirDuringLockedDatabase()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    QString error;
    QVERIFY2(db.seed(number, 2, &error), qPrintable(error));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_conexion=5\ntimeout_bloqueo=3\ntimeout_sentencia=5\n"));
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bloquear"), db.dbPath()});
    QVERIFY(holder.waitForStarted(20000));
    QVERIFY2(holder.waitForReadyRead(20000) && holder.readLine().trimmed() == "bloqueado",
             holder.readAllStandardError().constData());

    Window f;
    f.showActive();
    f.despacho->setText(number);
    const QPoint at = f.salir->mapToGlobal(f.salir->rect().center());
    bool clicked = false;
    std::thread clicker([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        clicked = clickAt(at);
    });
    int boxes = 0;
    bool visibleAtBox = false;
    tqvtest::BoxWatcher poll(&f.w, [&](QMessageBox *box) {
        ++boxes;
        visibleAtBox = f.w.isVisible();
        holder.closeWriteChannel();
        holder.waitForFinished(20000);
        QTimer::singleShot(300, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    poll.start(20);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    poll.stop();
    clicker.join();
    QCoreApplication::processEvents();

    QVERIFY(clicked);
    QCOMPARE(boxes, 1);
    QVERIFY(visibleAtBox); // nothing closed in the middle of the run
    QVERIFY2(f.logText().endsWith(number + QStringLiteral(" Fin del Proceso") + tqvtest::falloFinal),
             qPrintable(f.logText()));
    // Every table but the first was emptied of the dispatch.
    const QList<qlonglong> left = db.counts(number);
    QCOMPARE(left.value(0), 2);
    QCOMPARE(std::accumulate(left.cbegin(), left.cend(), qlonglong(0)), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!f.w.isVisible(), 2000);
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--bloquear") == 0) {
        QCoreApplication app(argc, argv);
        return holdLocked(QString::fromLocal8Bit(argv[2]));
    }
    QApplication app(argc, argv);
    TestWinClose test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_win_close.moc"
