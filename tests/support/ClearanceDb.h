// A fresh clearance database for one test case, on one engine, with the
// component's parameter file pointing at it. Servers come from the variables
// that scripts/test-servers.sh exports; every case gets a database of its own,
// so test programs that run in parallel never share rows.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include "support/Fixture.h"

#include <functional>
#include <optional>

namespace tqvtest
{

// A driver path to an engine. ODBC is PostgreSQL through its Unicode ODBC
// driver, OdbcAnsi through its ANSI one; MariaDB is Qt's QMYSQL driver,
// MariaDBNative the same plugin under its other name QMARIADB, MariaDBOdbc
// MariaDB's own ODBC driver.
enum class Engine { SQLite, PostgreSQL, ODBC, MariaDB, OdbcAnsi, MariaDBNative, MariaDBOdbc };

// The engine behind a path.
inline bool isPostgres(Engine e) { return e == Engine::PostgreSQL || e == Engine::ODBC || e == Engine::OdbcAnsi; }
inline bool isMariaDB(Engine e)
{
    return e == Engine::MariaDB || e == Engine::MariaDBNative || e == Engine::MariaDBOdbc;
}

QString engineName(Engine engine);

// Why the engine's server cannot be reached from here; empty when it can.
QString missingServer(Engine engine);

class ClearanceDb
{
public:
    explicit ClearanceDb(Engine engine);
    ~ClearanceDb();
    ClearanceDb(const ClearanceDb &) = delete;
    ClearanceDb &operator=(const ClearanceDb &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    Engine engine() const { return m_engine; }
    QString tempPath() const { return m_temp.path(); }

    // The [HISTORIAL] section that reaches this database; hostOverride puts
    // another PostgreSQL socket folder in its place.
    QString section(const QString &hostOverride = QString()) const;
    // Writes the parameter file (QVXMAIN_INI points at it from construction).
    void writeIni(const QString &text) const;
    QString iniPath() const { return m_temp.filePath(QStringLiteral("QvxMain.ini")); }
    // Points QVXMAIN_INI at this database's parameter file again.
    void select() const;

    // Direct access through Qt SQL, bypassing the component.
    bool insert(const QString &tabla, const QString &columna, const QString &despacho, int rows);
    // rows(i) rows in the i-th table of the deletion list.
    bool seed(const QString &despacho, const std::function<int(int)> &rows);
    qlonglong count(const QString &tabla, const QString &columna, const QString &despacho);
    qlonglong total(const QString &tabla);
    qlonglong totalAll();
    // Runs a statement directly; answers the rows affected, or nullopt.
    std::optional<qlonglong> exec(const QString &sql, QString *error = nullptr);
    QString connectionName() const { return m_direct; }
    // The server database of this case (empty on SQLite).
    QString serverDatabase() const { return m_dbName; }

private:
    QString fail(const QString &why);

    Engine m_engine;
    QTemporaryDir m_temp;
    QString m_error;
    QString m_dbName; // server database (PostgreSQL, MariaDB)
    QString m_direct; // Qt SQL connection name of the direct connection
    QByteArray m_previousIni;
    bool m_hadPreviousIni = false;
};

} // namespace tqvtest

// Fails or skips the current case when the engine's server is missing: a
// developer running one test by hand has no servers, CI always does.
#define TQV_REQUIRE_ENGINE(engine)                                                                                     \
    do {                                                                                                               \
        const QString tqvWhy = tqvtest::missingServer(engine);                                                         \
        if (!tqvWhy.isEmpty()) {                                                                                       \
            if (qEnvironmentVariableIsSet("TQV_REQUIRE_SERVERS"))                                                      \
                QFAIL(qPrintable(tqvWhy));                                                                             \
            QSKIP(qPrintable(tqvWhy));                                                                                 \
        }                                                                                                              \
    } while (0)

#define TQV_OPEN_DB(var, engine)                                                                                       \
    TQV_REQUIRE_ENGINE(engine);                                                                                        \
    tqvtest::ClearanceDb var(engine);                                                                                  \
    QVERIFY2(var.ok(), qPrintable(var.error()))
