// The database server goes down in the middle of a removal: the statements
// still to come are reported one by one, the run ends with the failure
// message, no return file is handed back, and once the server is up again a
// new removal completes. A PostgreSQL server of the test's own is stopped and
// started, so the shared servers of the other tests are never touched.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

using namespace faults;

class TestFaultDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void serverStopsBetweenStatements();

private:
    QTemporaryDir m_home;
};

void TestFaultDatabase::init()
{
    QVERIFY(m_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("home")));
}

void TestFaultDatabase::serverStopsBetweenStatements()
{
    PrivatePostgres server;
    if (!server.ok()) {
        if (qEnvironmentVariableIsSet("TQV_REQUIRE_SERVERS"))
            QFAIL(qPrintable(server.error()));
        QSKIP(qPrintable(server.error()));
    }
    const QString dbName = QStringLiteral("clearance");
    const auto direct = [&] {
        return std::make_unique<Direct>(QStringLiteral("QPSQL"), dbName, server.socketDir(), server.port(),
                                        server.user());
    };
    QString error;
    {
        Direct admin(QStringLiteral("QPSQL"), QStringLiteral("postgres"), server.socketDir(), server.port(),
                     server.user());
        QVERIFY2(admin.ok(), qPrintable(admin.error()));
        QVERIFY2(admin.exec(QStringLiteral("CREATE DATABASE ") + dbName, &error), qPrintable(error));
    }
    {
        auto d = direct();
        QVERIFY2(d->ok(), qPrintable(d->error()));
        QVERIFY2(d->loadFixture(&error), qPrintable(error));
        QVERIFY2(d->seed(numero, 2, &error), qPrintable(error));
    }
    QTemporaryDir files;
    const QString origen = files.filePath(QStringLiteral("origen/"));
    const QString destino = files.filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen) && QDir().mkpath(destino));
    QVERIFY(writeAll(origen + QStringLiteral("C") + numero + QStringLiteral(".RET"), "C file"));
    QVERIFY(writeAll(origen + QStringLiteral("I") + numero + QStringLiteral(".RET"), "I file"));
    QVERIFY(writeAll(files.filePath(QStringLiteral("QvxMain.ini")),
                     postgresSection(dbName, server.socketDir(), server.port(), server.user())));
    qputenv("QVXMAIN_INI", QFile::encodeName(files.filePath(QStringLiteral("QvxMain.ini"))));

    const int before = 5;
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numero, origen, destino);
    // The server goes down as soon as the fifth statement's line is in the
    // log: the connection the removal holds dies under it.
    bool stopped = false;
    QString stopError;
    QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] {
        if (!stopped && f.logText().count(QStringLiteral("Registros afectados")) == before) {
            stopped = true;
            if (!server.stop(&stopError))
                qWarning("%s", qPrintable(stopError));
        }
    });
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    QVERIFY2(stopped && stopError.isEmpty(), qPrintable(stopError));

    // Every statement after the stop was tried and reported on its own.
    const QList<Tabla> t = tablas();
    QString expected = crlf + numero + QStringLiteral(" validacion OK");
    for (int i = 0; i < t.size(); ++i)
        expected += crlf + (i < before ? lineaSentencia(t[i], numero, 2) : QString());
    expected += crlf + numero + QStringLiteral(" Fin del Proceso") + falloFinal;
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), t.size() - before);
    for (const msgbox::Shown &b : std::as_const(boxes.shown)) {
        QCOMPARE(b.icon, QMessageBox::Warning);
        QCOMPARE(b.title, QStringLiteral("Tarquelvimostan - v.1.1.0"));
        QVERIFY2(b.text.startsWith(QStringLiteral("Error ")), qPrintable(b.text));
        QVERIFY2(b.text.endsWith(QStringLiteral(")\r\nin procedure EjecutarSql of Módulo Mod_Main - 30")),
                 qPrintable(b.text));
    }
    // The window lives on and takes commands; nothing was handed back.
    QVERIFY(f.w.isVisible());
    QVERIFY(f.borrar->isEnabled() && f.borrarIND->isEnabled());
    QVERIFY(!f.w.removalRunning());
    QCOMPARE(entries(destino), QStringList());

    QVERIFY2(server.start(&error), qPrintable(error));
    {
        // What the log says is what happened: the first tables are empty,
        // the others keep the dispatch's rows.
        auto d = direct();
        QVERIFY2(d->ok(), qPrintable(d->error()));
        const QList<qlonglong> counts = d->counts(numero);
        for (int i = 0; i < t.size(); ++i)
            QCOMPARE(counts[i], qlonglong(i < before ? 0 : 2));
    }

    boxes.shown.clear();
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    expected = crlf + numero + QStringLiteral(" validacion OK");
    for (int i = 0; i < t.size(); ++i)
        expected += crlf + lineaSentencia(t[i], numero, i < before ? 0 : 2);
    expected += crlf + numero + QStringLiteral(" Fin del Proceso") + origen + QStringLiteral("C") + numero +
                QStringLiteral(".RET") + origen + QStringLiteral("I") + numero + QStringLiteral(".RET") +
                QStringLiteral("Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);
    QCOMPARE(entries(destino), QStringList({QStringLiteral("C") + numero + QStringLiteral(".RET"),
                                            QStringLiteral("I") + numero + QStringLiteral(".RET")}));
    auto d = direct();
    QVERIFY2(d->ok(), qPrintable(d->error()));
    QCOMPARE(d->counts(numero), QList<qlonglong>(t.size(), 0));
    // The other dispatch's rows are untouched.
    QCOMPARE(d->counts(QStringLiteral("99999ZZZZ999999Z")), QList<qlonglong>(t.size(), 1));
}

QTEST_MAIN(TestFaultDatabase)
#include "tst_fault_database.moc"
