// The server provider of the test library: a program that finds no servers
// exported gets ones of its own through scripts/tqv-servers, and they end
// with it, whether it returns or is killed; a case that cannot run skips, or
// fails where the suite must not skip. The program under test is this one,
// run again as a child.
#include "support/ClearanceDb.h"
#include "support/Servers.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtTest/QtTest>

#include <cstdio>
#include <signal.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

// As a child: the PostgreSQL server the provider gives a program with none
// exported, a database on it, then "ready"; it waits for its input to close.
int privateServerChild()
{
    const QString why = missingServer(Engine::PostgreSQL);
    if (!why.isEmpty()) {
        std::printf("why=%s\n", qPrintable(why));
        return 0;
    }
    {
        ClearanceDb db(Engine::PostgreSQL);
        if (!db.ok()) {
            std::printf("why=%s\n", qPrintable(db.error()));
            return 0;
        }
    }
    std::printf("host=%s\nready\n", qPrintable(qEnvironmentVariable("TQV_PG_HOST")));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// As a child: one case that cannot run here.
class Unavailable : public QObject
{
    Q_OBJECT
private slots:
    void needsWhatIsMissing() { TQV_UNAVAILABLE(QStringLiteral("sin servidor de prueba")); }
};

// The environment of a child that finds no server exported.
QProcessEnvironment withoutServers(const QString &mode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys())
        if (name.startsWith(QLatin1String("TQV_")) && name != QLatin1String("TQV_SOURCE_DIR"))
            env.remove(name);
    env.insert(QStringLiteral("TQV_SERVERS_CHILD"), mode);
    return env;
}

// Processes whose command line names the folder.
QStringList processesNaming(const QString &folder)
{
    QStringList found;
    const QByteArray needle = QFile::encodeName(folder);
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.front().isDigit() || pid.toLongLong() == QCoreApplication::applicationPid())
            continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly)) {
            QByteArray line = f.readAll();
            if (line.contains(needle))
                found << pid + QLatin1Char(' ') + QString::fromLocal8Bit(line.replace('\0', ' '));
        }
    }
    return found;
}

} // namespace

class TestServers : public QObject
{
    Q_OBJECT

private slots:
    void privateServersEndWithTheProgram_data();
    void privateServersEndWithTheProgram();
    void unavailableCase_data();
    void unavailableCase();
};

void TestServers::privateServersEndWithTheProgram_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("the program returns") << false;
    QTest::newRow("the program is killed") << true;
}

void TestServers::privateServersEndWithTheProgram()
{
    QFETCH(bool, killed);
    QProcess child;
    child.setProcessEnvironment(withoutServers(QStringLiteral("private")));
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(10000));
    QString host;
    QDeadlineTimer startLimit(240000);
    while (!startLimit.hasExpired()) {
        if (!child.canReadLine() && !child.waitForReadyRead(1000) && child.state() != QProcess::Running)
            break;
        while (child.canReadLine()) {
            const QString line = QString::fromLocal8Bit(child.readLine()).trimmed();
            if (line.startsWith(QLatin1String("why=")))
                TQV_UNAVAILABLE(line.mid(4));
            if (line.startsWith(QLatin1String("host=")))
                host = line.mid(5);
            if (line == QLatin1String("ready"))
                startLimit = QDeadlineTimer(0);
        }
    }
    QVERIFY2(!host.isEmpty(), "the child reported no server");
    // The socket folder lies in the servers' folder: <folder>/pg/socket.
    const QString folder = QFileInfo(QFileInfo(host).path()).path();
    QVERIFY2(QFileInfo::exists(host), qPrintable(host));
    QVERIFY(!processesNaming(folder).isEmpty());

    if (killed)
        ::kill(pid_t(child.processId()), SIGKILL);
    else
        child.closeWriteChannel();
    QVERIFY(child.waitForFinished(120000));
    // Gone before a program that returns has ended; within seconds of a kill.
    if (!killed) {
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(folder));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(processesNaming(folder), QStringList(), 30000);
}

void TestServers::unavailableCase_data()
{
    QTest::addColumn<bool>("required");
    QTest::newRow("by hand") << false;
    QTest::newRow("where the suite must not skip") << true;
}

void TestServers::unavailableCase()
{
    QFETCH(bool, required);
    QProcess child;
    QProcessEnvironment env = withoutServers(QStringLiteral("unavailable"));
    if (required)
        env.insert(QStringLiteral("TQV_REQUIRE_SERVERS"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("sin servidor de prueba")), qPrintable(out));
    if (required) {
        QVERIFY2(out.contains(QStringLiteral("FAIL!  : Unavailable::needsWhatIsMissing()")), qPrintable(out));
        QCOMPARE(child.exitCode(), 1);
    } else {
        QVERIFY2(out.contains(QStringLiteral("SKIP   : Unavailable::needsWhatIsMissing()")), qPrintable(out));
        QCOMPARE(child.exitCode(), 0);
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = qEnvironmentVariable("TQV_SERVERS_CHILD");
    if (mode == QLatin1String("private"))
        return privateServerChild();
    if (mode == QLatin1String("unavailable")) {
        Unavailable tc;
        return QTest::qExec(&tc, argc, argv);
    }
    TestServers tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_servers.moc"
