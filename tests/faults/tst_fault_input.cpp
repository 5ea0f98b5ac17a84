// Dispatch numbers that hold what a database or a file name takes badly,
// put in the window's number box and removed with Borrar, on SQLite and on
// PostgreSQL. One with a control character (a NUL, a line feed, CR LF, a
// tab) fails the number check: no statement is sent and every row stays. One
// that passes it (a blank at the end, small letters, letters outside ASCII,
// a no-break space) removes exactly the rows of the number as given, and
// those of its trimmed, upper-case and lower-case neighbours stay; a
// statement the engine refuses is reported for every table and touches no row.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

using namespace tqvtest;

namespace
{

// The other dispatches a careless statement would reach.
QStringList vecinos(const QString &despacho)
{
    QStringList v;
    const qsizetype nul = despacho.indexOf(QChar(0));
    if (nul >= 0)
        v << despacho.left(nul) << QString(despacho).remove(QChar(0));
    v << despacho.trimmed() << despacho.toUpper() << despacho.toLower() << QStringLiteral("12345ABCD123456Z");
    // Only texts the key column can hold: no NUL, at most 16 characters.
    v.removeIf([&despacho](const QString &s) { return s == despacho || s.contains(QChar(0)) || s.size() > 16; });
    v.removeDuplicates();
    return v;
}

} // namespace

class TestFaultInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void awkwardNumbers_data();
    void awkwardNumbers();

private:
    ClearanceDb *database(Engine engine) { return engine == Engine::SQLite ? m_sqlite.get() : m_postgres.get(); }

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<ClearanceDb> m_sqlite, m_postgres;
    QString m_pgMissing;
};

void TestFaultInput::initTestCase()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_tmp->filePath(QStringLiteral("home")));
    m_sqlite = std::make_unique<ClearanceDb>(Engine::SQLite);
    QVERIFY2(m_sqlite->ok(), qPrintable(m_sqlite->error()));
    m_pgMissing = missingServer(Engine::PostgreSQL);
    if (!m_pgMissing.isEmpty())
        return;
    m_postgres = std::make_unique<ClearanceDb>(Engine::PostgreSQL);
    QVERIFY2(m_postgres->ok(), qPrintable(m_postgres->error()));
}

void TestFaultInput::cleanupTestCase()
{
    m_postgres.reset();
    m_sqlite.reset();
}

void TestFaultInput::init() { m_sqlite->select(); }

void TestFaultInput::awkwardNumbers_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("despacho");

    const QList<QPair<const char *, QString>> numbers{
        {"NUL", QStringLiteral("12345AB") + QChar(0) + QStringLiteral("D123456Z")},
        {"line break", QStringLiteral("12345A\nCD123456Z")},
        {"carriage return and line feed", QStringLiteral("12345A\r\nD123456Z")},
        {"tab", QStringLiteral("12345A\tCD123456Z")},
        {"letters outside ASCII", QStringLiteral("12345ÑÇÉ\u00DF123456Ω")},
        {"no-break space", QStringLiteral("12345A\u00A0CD123456Z")},
        {"blank at the end", QStringLiteral("12345ABCD123456 ")},
        {"small letters", QStringLiteral("12345abcd123456z")},
    };
    for (Engine e : {Engine::SQLite, Engine::PostgreSQL})
        for (const auto &[name, number] : numbers)
            QTest::addRow("%s/%s", e == Engine::SQLite ? "SQLite" : "PostgreSQL", name) << e << number;
}

void TestFaultInput::awkwardNumbers()
{
    QFETCH(Engine, engine);
    QFETCH(QString, despacho);
    if (engine == Engine::PostgreSQL && !m_pgMissing.isEmpty())
        TQV_UNAVAILABLE(m_pgMissing);
    QString error;
    ClearanceDb *d = database(engine);
    QVERIFY(d);
    for (const Tabla &t : tablas())
        QVERIFY2(d->exec(QStringLiteral("DELETE FROM ") + t.tabla, &error), qPrintable(error));
    const QStringList otros = vecinos(despacho);
    for (const QString &v : otros)
        QVERIFY2(d->seed(v, 1, &error), qPrintable(error));
    // The engine may refuse to store the number itself (PostgreSQL takes no
    // NUL in a text); then there is nothing of it to remove.
    const bool stored = d->seed(despacho, 2, &error);
    if (engine == Engine::PostgreSQL)
        QVERIFY2(stored || despacho.contains(QChar(0)), qPrintable(error));
    d->select();

    MessageBoxRecorder boxes;
    Window f;
    f.despacho->setText(despacho);
    QCOMPARE(f.despacho->text(), despacho);
    QTest::mouseClick(f.borrar, Qt::LeftButton);
    // The log as the procedures read it, exactly as they wrote it.
    const QString log = f.logText();
    const QString shown = despacho;
    // A control character fails the number check: nothing reaches the
    // database, and every row stays.
    if (std::any_of(despacho.cbegin(), despacho.cend(), [](QChar c) { return c.category() == QChar::Other_Control; })) {
        QCOMPARE(log, crlf + despacho + QStringLiteral(" validacion Falló") + falloFinal);
        QVERIFY(boxes.shown.isEmpty());
        if (stored)
            QCOMPARE(d->counts(despacho), QList<qlonglong>(tablas().size(), 2));
        for (const QString &v : otros)
            QVERIFY2(d->counts(v) == QList<qlonglong>(tablas().size(), 1),
                     qPrintable(QStringLiteral("«%1» lost rows").arg(v)));
        return;
    }

    QVERIFY2(log.startsWith(crlf + shown + QStringLiteral(" validacion OK")), qPrintable(log));
    const QList<qlonglong> after = d->counts(despacho);
    if (boxes.shown.isEmpty()) {
        // Every statement ran: every line carries its count and the rows of
        // the number are gone.
        QCOMPARE(log, logBorrado(shown, stored ? 2 : 0));
        QCOMPARE(after, QList<qlonglong>(tablas().size(), 0));
    } else {
        // The engine refused the statement: each table was reported, none
        // was touched, and the run failed.
        if (boxes.shown.size() != tablas().size())
            qWarning("%s", qPrintable(boxes.shown.first().text));
        QCOMPARE(boxes.shown.size(), tablas().size());
        QVERIFY2(log.endsWith(QStringLiteral(" Fin del Proceso") + falloFinal), qPrintable(log));
        if (stored)
            QCOMPARE(after, QList<qlonglong>(tablas().size(), 2));
        qInfo("the engine refused the statement: %s", qPrintable(boxes.shown.first().text));
    }
    for (const QString &v : otros)
        QVERIFY2(d->counts(v) == QList<qlonglong>(tablas().size(), 1),
                 qPrintable(QStringLiteral("«%1» lost rows").arg(v)));
}

QTEST_MAIN(TestFaultInput)
#include "tst_fault_input.moc"
