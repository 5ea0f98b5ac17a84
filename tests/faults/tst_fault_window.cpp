// An operator who keeps clicking: every button and the frame's close, while a
// real removal pumps events between its statements and while a real report
// box is open. No second run starts, nothing crashes, and the close is
// carried out once the run has ended.
#include "platform/SettingsStore.h"
#include "support/EveryPump.h"
#include "support/FaultKit.h"
#include "support/WindowFixture.h"
#include "window/RutasRegistro.h"

#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

using namespace tqvtest;

namespace
{

QString nombre(const char *letra) { return QLatin1String(letra) + numeroDeEjemplo + QStringLiteral(".RET"); }

// Clicks every button, with the mouse and by signal (which reaches a command
// even while its button is disabled), and closes the frame. Answers whether
// the window was still open afterwards.
bool pester(Window &f)
{
    for (QPushButton *b : {f.borrar, f.borrarIND, f.actualizar, f.salir}) {
        QTest::mouseClick(b, Qt::LeftButton);
        QMetaObject::invokeMethod(b, "clicked", Qt::DirectConnection, Q_ARG(bool, false));
    }
    f.w.close();
    return f.w.isVisible();
}

} // namespace

class TestFaultWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void clicksDuringRun_data();
    void clicksDuringRun();

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<ClearanceDb> m_db;
};

void TestFaultWindow::init()
{
    const QString why = prepareScene(QStringLiteral("tqv-window"), m_tmp, m_db);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestFaultWindow::cleanup()
{
    m_db.reset();
    m_tmp.reset();
}

void TestFaultWindow::clicksDuringRun_data()
{
    QTest::addColumn<bool>("duringBox");
    QTest::addColumn<bool>("ind");
    QTest::newRow("Borrar, during the pump") << false << false;
    QTest::newRow("BorrarIND, during the pump") << false << true;
    QTest::newRow("Borrar, while a report box is open") << true << false;
    QTest::newRow("BorrarIND, while a report box is open") << true << true;
}

void TestFaultWindow::clicksDuringRun()
{
    // Acts on the log line by line while the removal runs.
    const tqvtest::EveryPump everyPump;
    QFETCH(bool, duringBox);
    QFETCH(bool, ind);
    const QString failing = QStringLiteral("ITEMS_DOCUMENTOS");
    if (duringBox) {
        // A real fault: the table is gone, its statement fails in the
        // database and the real report box opens.
        QString error;
        QVERIFY2(m_db->exec(QStringLiteral("DROP TABLE ") + failing, &error), qPrintable(error));
    }
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    const QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen) && QDir().mkpath(destino));
    QVERIFY(writeAll(origen + nombre("C"), "C file"));
    QVERIFY(writeAll(origen + nombre("I"), "I file"));

    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, origen, destino);

    int pesteredWhileRunning = 0;
    int closedDuringRun = 0;
    int boxesSeen = 0;
    QString boxText;
    QTimer poll;
    if (duringBox) {
        QObject::connect(&poll, &QTimer::timeout, &f.w, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->property("tqv-seen").toBool())
                return;
            box->setProperty("tqv-seen", true);
            ++boxesSeen;
            boxText = box->text();
            if (f.w.removalRunning())
                ++pesteredWhileRunning;
            if (!pester(f))
                ++closedDuringRun;
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(10);
    } else {
        // Each statement's line queues the clicks; they are handled in the
        // event pump that follows the next statement.
        QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] {
            if (!f.w.removalRunning())
                return;
            QTimer::singleShot(0, &f.w, [&] {
                if (!f.w.removalRunning())
                    return;
                ++pesteredWhileRunning;
                if (!pester(f))
                    ++closedDuringRun;
            });
        });
    }
    QTest::mouseClick(ind ? f.borrarIND : f.borrar, Qt::LeftButton);
    poll.stop();

    QString expected = logBorrado(numeroDeEjemplo, [&](int i) {
        return duringBox && tablas().at(i).tabla == failing ? std::nullopt : std::optional<qlonglong>(1);
    });
    expected += duringBox ? falloFinal : logCopia(origen, numeroDeEjemplo);
    QCOMPARE(f.logText(), expected);

    if (duringBox) {
        QCOMPARE(boxesSeen, 1);
        QVERIFY2(boxText.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - 30")),
                 qPrintable(boxText));
        QCOMPARE(pesteredWhileRunning, 1);
        QCOMPARE(entries(destino), QStringList());
    } else {
        QVERIFY2(pesteredWhileRunning >= tablas().size() - 1, qPrintable(QString::number(pesteredWhileRunning)));
        QCOMPARE(entries(destino), QStringList({nombre("C"), nombre("I")}));
    }
    // The close asked for during the run was carried out after it.
    QCOMPARE(closedDuringRun, 0);
    QVERIFY(!f.w.isVisible());
    QVERIFY(!f.w.removalRunning());
    QVERIFY(f.borrar->isEnabled() && f.borrarIND->isEnabled());
    // The save clicked during the run was handled as a save, nothing more.
    QCOMPARE(platform::getSetting(rutas::aplicacion, rutas::seccion, rutas::claveOrigen, QString()), origen);
}

QTEST_MAIN(TestFaultWindow)
#include "tst_fault_window.moc"
