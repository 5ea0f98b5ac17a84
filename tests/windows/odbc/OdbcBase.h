// A clearance database on a test server, reached from the Windows build
// through Wine's odbc32, the host's driver manager and the servers' ODBC
// drivers (the TQV_* variables of scripts/test-servers.sh name them). Each
// test program gets a database of its own per driver flavour, made from
// data/clearance.sql and dropped at the end; the component's parameter file
// points at it through QVXMAIN_INI. Rows are seeded and counted through a
// connection of the test's own, outside the component, with values written
// in hexadecimal (Qt's ODBC driver sends a bound string's terminating NUL
// to MariaDB's driver as part of the value).
#pragma once

#include "support/CaseDatabase.h"
#include "support/Fixture.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtTest/QTest>

#include <functional>
#include <optional>

namespace tqvwin
{

// psqlODBC's Unicode and ANSI drivers, MariaDB's ODBC driver; and MariaDB's
// ODBC driver to a server of the program's own, that a case may stop (see
// CMakeLists.txt).
enum class Flavour { Postgres, PostgresAnsi, MariaDB, MariaDBOwn };

QString flavourName(Flavour f);
inline bool isPostgres(Flavour f) { return f == Flavour::Postgres || f == Flavour::PostgresAnsi; }
inline QList<Flavour> allFlavours() { return {Flavour::Postgres, Flavour::PostgresAnsi, Flavour::MariaDB}; }

// Why the flavour's server cannot be reached from here; empty when it can.
QString missingServer(Flavour f);
// A variable of the starter that reaches the flavour's server (TQV_PG_HOST,
// TQV_MYSQL_SOCKET, ...; TQV_SERVER_FOLDER for the program's own server).
QString serverVariable(Flavour f, const char *name);
// Whether a case that cannot run fails instead of skipping (test.sh and CI).
inline bool mustNotSkip() { return qEnvironmentVariableIsSet("TQV_REQUIRE_SERVERS"); }

using tqvtest::Tabla;
using tqvtest::tablas;

class OdbcBase : public tqvtest::CaseDatabase
{
public:
    // The flavour's database of this test program, emptied of rows.
    explicit OdbcBase(Flavour flavour);
    ~OdbcBase() override;
    OdbcBase(const OdbcBase &) = delete;
    OdbcBase &operator=(const OdbcBase &) = delete;

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    Flavour flavour() const { return m_flavour; }
    QString serverDatabase() const { return m_name; }
    // The ODBC connection string to this database through the flavour's
    // driver, with extra keys appended.
    QString connectionString(const QString &extra = QString()) const;
    // The [HISTORIAL] section's keys that reach this database.
    QString section() const override;
    // Writes the parameter file (QVXMAIN_INI points at it).
    void writeIni(const QString &text) const override;

    // The connection of the test's own.
    QSqlDatabase db() const;
    // A new connection of its own, named name, to the same database; the
    // caller removes it.
    QSqlDatabase another(const QString &name, QString *why) const;
    // An expression of the engine whose value is text, exactly.
    QString literal(const QString &text) const;

    bool insert(const QString &tabla, const QString &columna, const QString &despacho, int rows);
    bool seed(const QString &despacho, const std::function<int(int)> &rows) override;
    qlonglong count(const QString &tabla, const QString &columna, const QString &despacho) override;
    qlonglong totalAll() override;
    std::optional<qlonglong> exec(const QString &sql, QString *why = nullptr);
    std::optional<qlonglong> scalar(const QString &sql, QString *why = nullptr) override;
    bool ansiOdbc() const override { return m_flavour == Flavour::PostgresAnsi; }

    // Drops the databases this program made (at its end).
    static void dropAll();

private:
    Flavour m_flavour;
    QString m_name;
    QString m_connection;
    QString m_error;
    QTemporaryDir m_temp;
};

} // namespace tqvwin

Q_DECLARE_METATYPE(tqvwin::Flavour)

// The case's database, or it goes no further: it fails where the suite must
// not skip, else it skips, saying why.
#define TQVWIN_OPEN_DB(var, flavour)                                                                                   \
    do {                                                                                                               \
        const QString tqvWhy = tqvwin::missingServer(flavour);                                                         \
        if (!tqvWhy.isEmpty()) {                                                                                       \
            if (tqvwin::mustNotSkip())                                                                                 \
                QFAIL(qPrintable(tqvWhy));                                                                             \
            QSKIP(qPrintable(tqvWhy));                                                                                 \
        }                                                                                                              \
    } while (0);                                                                                                       \
    tqvwin::OdbcBase var(flavour);                                                                                     \
    QVERIFY2(var.ok(), qPrintable(var.error()))
