// The driver paths to the engines the tests reach, and the lists of them
// that data-driven cases iterate.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtTest/QTest>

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
inline bool isOdbc(Engine e) { return e == Engine::ODBC || e == Engine::OdbcAnsi || e == Engine::MariaDBOdbc; }

QString engineName(Engine engine);

inline void addEngineColumn() { QTest::addColumn<Engine>("engine"); }

// One path to each engine.
inline const QList<Engine> &allEngines()
{
    static const QList<Engine> list{Engine::SQLite, Engine::PostgreSQL, Engine::ODBC, Engine::MariaDB};
    return list;
}

// Every driver path the component is shipped for: each engine, each Qt
// driver name and each ODBC driver flavour.
inline const QList<Engine> &allPaths()
{
    static const QList<Engine> list{Engine::SQLite,  Engine::PostgreSQL,    Engine::ODBC,       Engine::OdbcAnsi,
                                    Engine::MariaDB, Engine::MariaDBNative, Engine::MariaDBOdbc};
    return list;
}

} // namespace tqvtest

Q_DECLARE_METATYPE(tqvtest::Engine)
