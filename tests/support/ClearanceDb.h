// The clearance-database fixture of every test: a fresh database made from
// data/clearance.sql for one case, on one engine, with the
// component's parameter file pointing at it; rows seeded and counted through
// a connection of its own, outside the component. On a server each case gets
// a database of its own, dropped afterwards, so test programs that run in
// parallel never share rows.
#pragma once

#include "support/CaseDatabase.h"
#include "support/Engine.h"
#include "support/Fixture.h"
#include "support/Servers.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>

#include <functional>
#include <memory>
#include <optional>

namespace tqvtest
{

// The dispatch that seed() puts beside the one it is given: rows that a
// removal must never reach.
inline const QString otroDespacho = QStringLiteral("99999ZZZZ999999Z");

// A direct Qt SQL connection to any database, bypassing the component,
// removed when it goes out of scope.
class Direct
{
public:
    Direct(const QString &driver, const QString &database, const QString &host = {}, int port = -1,
           const QString &user = {}, const QString &options = {});
    ~Direct();
    Direct(const Direct &) = delete;
    Direct &operator=(const Direct &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    QSqlDatabase db() const;
    // The rows a statement affected, or nullopt with the reason in error.
    std::optional<qlonglong> exec(const QString &sql, QString *error = nullptr);
    std::optional<qlonglong> scalar(const QString &sql, QString *error = nullptr);

private:
    QString m_name;
    QString m_error;
};

class ClearanceDb : public CaseDatabase
{
public:
    // On the engine's server as Servers.h provides it (SQLite: a file).
    explicit ClearanceDb(Engine engine);
    // On the given server (a test's own).
    ClearanceDb(Engine engine, const Server &server);
    ~ClearanceDb() override;
    ClearanceDb(const ClearanceDb &) = delete;
    ClearanceDb &operator=(const ClearanceDb &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    Engine engine() const { return m_engine; }
    QString tempPath() const { return m_temp.path(); }
    // The SQLite file (SQLite only).
    QString dbPath() const { return m_temp.filePath(QStringLiteral("historial.db")); }

    // The [HISTORIAL] section's keys that reach this database; hostOverride
    // puts another PostgreSQL socket folder in its place.
    QString section() const override { return section(QString()); }
    QString section(const QString &hostOverride) const;
    // Writes the parameter file (QVXMAIN_INI points at it from construction).
    void writeIni(const QString &text) const override;
    void writeIni(const QByteArray &bytes) const; // as they are
    QString iniPath() const { return m_temp.filePath(QStringLiteral("QvxMain.ini")); }
    // Points QVXMAIN_INI at this database's parameter file again.
    void select() const;

    // The direct connection, bypassing the component.
    QSqlDatabase db() const;
    QString connectionName() const { return m_direct; }
    // Opens the direct connection again (after the server came back).
    bool reconnect(QString *error = nullptr);
    // Another connection to the same database, of the caller's own.
    std::unique_ptr<Direct> direct() const;
    // The server database of this case (empty on SQLite).
    QString serverDatabase() const { return m_dbName; }

    bool insert(const QString &tabla, const QString &columna, const QString &despacho, int rows);
    // rows(i) rows in the i-th table of the deletion list.
    bool seed(const QString &despacho, const std::function<int(int)> &rows) override;
    // n rows of the dispatch in every table, and one row of otroDespacho.
    bool seed(const QString &despacho, int n, QString *error = nullptr);
    qlonglong count(const QString &tabla, const QString &columna, const QString &despacho) override;
    // Rows of the dispatch in each table of the deletion list, in order.
    QList<qlonglong> counts(const QString &despacho);
    qlonglong total(const QString &tabla);
    qlonglong totalAll() override;
    // Runs a statement directly; answers the rows affected, or nullopt.
    std::optional<qlonglong> exec(const QString &sql, QString *error = nullptr);
    std::optional<qlonglong> scalar(const QString &sql, QString *error = nullptr) override;
    bool ansiOdbc() const override { return m_engine == Engine::OdbcAnsi; }

private:
    void create();
    QString fail(const QString &why);
    QSqlDatabase connection(const QString &name, const QString &database) const;

    Engine m_engine;
    Server m_server;
    QTemporaryDir m_temp;
    QString m_error;
    QString m_dbName; // server database (PostgreSQL, MariaDB)
    QString m_direct; // Qt SQL connection name of the direct connection
    QByteArray m_previousIni;
    bool m_hadPreviousIni = false;
};

} // namespace tqvtest

// A fresh database of the engine, or the case goes no further.
#define TQV_OPEN_DB(var, engine)                                                                                       \
    TQV_REQUIRE_ENGINE(engine);                                                                                        \
    tqvtest::ClearanceDb var(engine);                                                                                  \
    QVERIFY2(var.ok(), qPrintable(var.error()))
