// What the fault tests need beyond the clearance databases, servers, files
// and expected logs that every test shares: scratch file systems, root's
// file capabilities set aside, and the process's own resource counts.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtTest/QTest>

#include <memory>
#include <optional>

#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/Files.h"
#include "support/Servers.h"

#include <memory>

class QProcess;

namespace tqvtest
{

bool isRoot();

// One case's scene for a removal with a copy: a scratch folder whose path
// holds no "IND", the settings home inside it, and a SQLite clearance
// database seeded with `numeroDeEjemplo` (one row a table). Answers why it
// could not be made, or empty.
QString prepareScene(const QString &prefix, std::unique_ptr<QTemporaryDir> &tmp, std::unique_ptr<ClearanceDb> &db);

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

// A FUSE mirror (bindfs, in the foreground so that its daemon is known) of a
// folder on a folder of the test's own, unmounted when it goes out of scope.
// stop() stops its daemon (SIGSTOP): every touch of the mirror then waits
// in the kernel, as on a share whose server stopped answering. Needs root.
class StalledMirror
{
public:
    StalledMirror(const QString &under, const QString &point);
    ~StalledMirror();
    StalledMirror(const StalledMirror &) = delete;
    StalledMirror &operator=(const StalledMirror &) = delete;
    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    void stop();
    void resume();

private:
    bool mounted() const;
    std::unique_ptr<QProcess> m_process;
    QString m_point;
    QString m_error;
};

// The process's resident memory in bytes and its count of open descriptors.
qint64 residentBytes();
int openDescriptors();

// The environment of a child that is to end with a thread of its own stuck in
// the kernel on a stopped share. Under AddressSanitizer the leak check at exit
// stops every thread first, and a thread in an uninterruptible wait never
// stops, so the child would hang in the check rather than in the program: the
// check is turned off for that child alone. Elsewhere the variable is read by
// nothing.
inline QProcessEnvironment sinChequeoDeFugasAlSalir(QProcessEnvironment env)
{
    const QString own = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               own.isEmpty() ? QStringLiteral("detect_leaks=0") : own + QStringLiteral(":detect_leaks=0"));
    return env;
}

} // namespace tqvtest

// A case that needs root says why when it cannot run, by the one policy of
// Servers.h: where the suite must not skip (CI, which runs as root) it fails.
#define FAULTS_REQUIRE_ROOT(why)                                                                                       \
    do {                                                                                                               \
        if (!tqvtest::isRoot())                                                                                        \
            TQV_UNAVAILABLE(QStringLiteral("needs root: " why));                                                       \
    } while (0)
