// A long session: 500 removals in a row through one window against the
// PostgreSQL server, each with its return files handed back. After every
// removal the server's count of client connections is back at its baseline;
// the process's open descriptors do not grow, and its resident memory after
// the last removal is within 10 % of that after the fiftieth.
//
// Runs on the PostgreSQL server of support/Servers.h: test.sh's, or one of
// its own when run by hand.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QtTest>

#include <unistd.h>

using namespace tqvtest;

namespace
{

constexpr int removals = 500;
constexpr int warmUp = 50;

QString nombre(const char *letra) { return QLatin1String(letra) + numeroDeEjemplo + QStringLiteral(".RET"); }

// What each open descriptor refers to, for the message when they grow.
QStringList descriptorList()
{
    QStringList list;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        list << fd + QStringLiteral(" -> ") + QFile::symLinkTarget(fds.filePath(fd));
    return list;
}

// Every Qt thread holds one descriptor of its own, its event dispatcher's
// wake-up, and Qt's image-conversion pool starts and retires threads as the
// painting needs them. What must not grow is the descriptors beyond those.
int descriptorsBeyondThreads()
{
    const auto threads = [] {
        return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    };
    // Counted again if a thread came or went meanwhile.
    for (;;) {
        const int before = threads();
        const int fds = openDescriptors();
        if (threads() == before)
            return fds - before;
    }
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void fiveHundredRemovals();
};

void TestSoak::fiveHundredRemovals()
{
    TQV_REQUIRE_ENGINE(Engine::PostgreSQL);
    // The monitor: the fixture's own connection, left out of the count.
    ClearanceDb monitor(Engine::PostgreSQL);
    QVERIFY2(monitor.ok(), qPrintable(monitor.error()));
    const QString dbName = monitor.serverDatabase();
    QString error;
    const QString clients = QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '%1' AND "
                                           "backend_type = 'client backend' AND pid <> pg_backend_pid()")
                                .arg(dbName);
    const std::optional<qlonglong> baseline = monitor.scalar(clients, &error);
    QVERIFY2(baseline, qPrintable(error));

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp.filePath(QStringLiteral("home")));
    const QString origen = tmp.filePath(QStringLiteral("origen/")), destino = tmp.filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen) && QDir().mkpath(destino));
    QVERIFY(writeAll(origen + nombre("C"), QByteArray(20000, 'C')));
    QVERIFY(writeAll(origen + nombre("I"), QByteArray(30000, 'I')));

    const QString expected = logBorrado(numeroDeEjemplo, 1) + logCopia(origen, numeroDeEjemplo);

    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numeroDeEjemplo, origen, destino);

    qint64 rssWarm = 0;
    int fdsWarm = 0;
    QStringList warmFds;
    for (int i = 1; i <= removals; ++i) {
        QVERIFY2(monitor.seed(numeroDeEjemplo, 1, &error), qPrintable(error));
        QTest::mouseClick(i % 2 ? f.borrar : f.borrarIND, Qt::LeftButton);
        if (f.logText() != expected)
            QFAIL(qPrintable(QStringLiteral("removal %1 logged:\n%2").arg(i).arg(f.logText())));
        if (!boxes.shown.isEmpty())
            QFAIL(qPrintable(QStringLiteral("removal %1 reported: %2").arg(i).arg(boxes.shown.first().text)));

        // A backend ends a moment after its client has gone; the count must
        // come back to the baseline, not merely drift towards it.
        std::optional<qlonglong> now;
        QDeadlineTimer deadline(10000);
        do {
            now = monitor.scalar(clients, &error);
            QVERIFY2(now, qPrintable(error));
            if (*now == *baseline)
                break;
            QTest::qWait(5);
        } while (!deadline.hasExpired());
        if (*now != *baseline)
            QFAIL(qPrintable(QStringLiteral("after removal %1 the server counts %2 client connections, baseline %3")
                                 .arg(i)
                                 .arg(*now)
                                 .arg(*baseline)));

        if (i == warmUp) {
            rssWarm = residentBytes();
            fdsWarm = descriptorsBeyondThreads();
            warmFds = descriptorList();
        } else if (i > warmUp && descriptorsBeyondThreads() > fdsWarm) {
            QFAIL(qPrintable(QStringLiteral("after removal %1 the process holds %2 descriptors beyond its threads', %3 "
                                            "after removal %4:\n%5\nthen:\n%6")
                                 .arg(i)
                                 .arg(descriptorsBeyondThreads())
                                 .arg(fdsWarm)
                                 .arg(warmUp)
                                 .arg(descriptorList().join(QLatin1Char('\n')), warmFds.join(QLatin1Char('\n')))));
        }
    }
    const qint64 rssLast = residentBytes();
    qInfo("resident memory: %lld KiB after removal %d, %lld KiB after removal %d; %d descriptors (%d beyond the "
          "threads' own)",
          rssWarm / 1024, warmUp, rssLast / 1024, removals, openDescriptors(), fdsWarm);
    QVERIFY(rssWarm > 0 && fdsWarm > 0);
    QCOMPARE(monitor.counts(numeroDeEjemplo), QList<qlonglong>(tablas().size(), 0));
    QCOMPARE(monitor.counts(QStringLiteral("99999ZZZZ999999Z")), QList<qlonglong>(tablas().size(), removals));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in quarantine, so resident
    // memory grows by design there; its leak checker covers that build.
    qInfo("resident memory not compared under AddressSanitizer");
#else
    QVERIFY2(rssLast <= rssWarm + rssWarm / 10,
             qPrintable(QStringLiteral("%1 KiB after removal %2 against %3 KiB after removal %4")
                            .arg(rssLast / 1024)
                            .arg(removals)
                            .arg(rssWarm / 1024)
                            .arg(warmUp)));
#endif
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
