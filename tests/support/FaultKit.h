// What the fault tests need around the program: clearance databases made from
// the fixture, the component's parameter file, scratch file systems, a
// PostgreSQL server of the test's own that it can stop and start, and the
// process's own resource counts.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtTest/QTest>

#include <memory>
#include <optional>

#include "support/Fixture.h"

namespace faults
{

inline const QString numero = QStringLiteral("12345ABCD123456Z");
inline const QString crlf = QStringLiteral("\r\n");
inline const QString falloFinal = QStringLiteral("Se produjo errores no se puede continuar.");

bool isRoot();

using tqvtest::fixtureStatements;
using tqvtest::Tabla;
using tqvtest::tablas;

// The line a successful statement leaves in the log.
QString lineaSentencia(const Tabla &t, const QString &despacho, qlonglong filas);

// A direct Qt SQL connection to a clearance database, bypassing the
// component, removed when it goes out of scope.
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

    std::optional<qlonglong> exec(const QString &sql, QString *error = nullptr);
    std::optional<qlonglong> scalar(const QString &sql, QString *error = nullptr);
    bool loadFixture(QString *error);
    // n rows of the dispatch in every table, plus one row of another dispatch.
    bool seed(const QString &despacho, int n, QString *error);
    // Rows of the dispatch in each table of the deletion list, in order.
    QList<qlonglong> counts(const QString &despacho);

private:
    QString m_name;
    QString m_error;
};

// A SQLite clearance database in a temporary folder, with the component's
// parameter file pointing at it (QVXMAIN_INI).
class SqliteClearance
{
public:
    SqliteClearance();
    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    QString dbPath() const { return m_dir.filePath(QStringLiteral("clearance.db")); }
    QString iniPath() const { return m_dir.filePath(QStringLiteral("QvxMain.ini")); }
    QString folder() const { return m_dir.path(); }
    std::unique_ptr<Direct> direct() const;
    void writeIni(const QByteArray &text) const;
    void select() const; // QVXMAIN_INI points at this database's file again

private:
    QTemporaryDir m_dir;
    QString m_error;
};

// One case's scene for a removal with a copy: a scratch folder whose path
// holds no "IND", the settings home inside it, and a SQLite clearance
// database seeded with `numero`. Answers why it could not be made, or empty.
QString prepareScene(const QString &prefix, std::unique_ptr<QTemporaryDir> &tmp, std::unique_ptr<SqliteClearance> &db);

// The [HISTORIAL] section for a PostgreSQL database on a Unix socket.
QByteArray postgresSection(const QString &database, const QString &socketDir, int port, const QString &user);

// A tmpfs mounted on a folder of the test's own, unmounted when it goes out
// of scope. Needs root.
class Tmpfs
{
public:
    Tmpfs(const QString &mountPoint, qint64 sizeBytes);
    ~Tmpfs();
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    bool makeReadOnly();
    // Fills the file system until no byte is left.
    bool fill(const QString &fileName);

private:
    QByteArray m_point;
    bool m_mounted = false;
    QString m_error;
};

// While it lives, the calling thread does without the capabilities that let
// root read and write any file, so that permission bits apply to it as to an
// operator. Does nothing for an ordinary user.
class NoFileOverride
{
public:
    NoFileOverride();
    ~NoFileOverride();
    NoFileOverride(const NoFileOverride &) = delete;
    NoFileOverride &operator=(const NoFileOverride &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_dropped = false;
    bool m_ok = true;
};

// A PostgreSQL server of the test's own in a temporary folder, on a Unix
// socket only, that the test stops and starts at will. As root it runs as an
// unprivileged system user, since the server refuses to run as root.
class PrivatePostgres
{
public:
    PrivatePostgres();
    ~PrivatePostgres();
    PrivatePostgres(const PrivatePostgres &) = delete;
    PrivatePostgres &operator=(const PrivatePostgres &) = delete;

    // Why the server cannot be had here; empty when it runs.
    const QString &error() const { return m_error; }
    bool ok() const { return m_error.isEmpty(); }
    bool stop(QString *why = nullptr);
    bool start(QString *why = nullptr);
    // Stops the server's main process with SIGSTOP, or lets it go on with
    // SIGCONT: a paused server takes connections into its socket's queue
    // and never answers them.
    bool pause(bool paused, QString *why = nullptr);

    QString socketDir() const { return m_dir.filePath(QStringLiteral("socket")); }
    int port() const { return 5432; }
    QString user() const { return QStringLiteral("tqv"); }

private:
    bool run(const QStringList &command, QString *why);

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_runAs; // the system user the server runs as, when root
    QString m_error;
    bool m_running = false;
    bool m_paused = false;
};

// The process's resident memory in bytes and its count of open descriptors.
qint64 residentBytes();
int openDescriptors();

// Files and folders inside a folder, hidden ones included, sorted.
QStringList entries(const QString &folder);
QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &bytes);

} // namespace faults

// A case that needs root says why when it cannot run; where the suite must
// not skip (CI, which runs as root) it fails instead.
#define FAULTS_REQUIRE_ROOT(why)                                                                                       \
    do {                                                                                                               \
        if (!faults::isRoot()) {                                                                                       \
            if (qEnvironmentVariableIsSet("TQV_REQUIRE_SERVERS"))                                                      \
                QFAIL("needs root: " why);                                                                             \
            QSKIP("needs root: " why);                                                                                 \
        }                                                                                                              \
    } while (0)
