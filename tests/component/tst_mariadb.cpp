// MariaDB through the client library that the component drives itself, on
// both of Qt's names for the driver: what the connection costs on the wire
// (counted at a proxy in front of the server, as a desk's TCP link), a
// statement that waits on another session's row lock cancelled at its limit
// with nothing deleted, a session that the server's init_connect leaves out
// of autocommit or inside a transaction caught from the status flags of the
// server's answers, and a failing statement in the middle of a removal that
// leaves the next ones to run.
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/Fixture.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

const QString &despacho = tqvtest::numeroDeEjemplo;
QString sentencia(const Tabla &t) { return Mod_Main::Sentencia(t.tabla, t.columna, despacho); }

// A proxy on 127.0.0.1 in front of the server's Unix socket that counts the
// round trips of what passes: one for each TCP connection, one for each turn
// of the talk (bytes from the client, then bytes from the server). The
// server's greeting answers the connection and is no turn of its own.
class Contador
{
public:
    explicit Contador(const QString &unixPath) : m_unixPath(unixPath.toLocal8Bit())
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { relay(); });
    }
    ~Contador()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    int port() const { return m_port; }
    int total() const { return m_total.load(); }

private:
    struct Par {
        int client = -1, server = -1;
        bool asked = false;
    };

    void relay()
    {
        std::vector<Par> pairs;
        char buffer[65536];
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Par &p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                Par &p = pairs[i];
                for (const bool fromClient : {true, false}) {
                    const pollfd &f = fds[1 + 2 * i + (fromClient ? 0 : 1)];
                    if (!(f.revents & (POLLIN | POLLHUP | POLLERR)) || p.client < 0)
                        continue;
                    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        ::close(p.client);
                        ::close(p.server);
                        p.client = p.server = -1;
                        continue;
                    }
                    if (fromClient) {
                        p.asked = true;
                    } else if (p.asked) {
                        ++m_total;
                        p.asked = false;
                    }
                    const int to = fromClient ? p.server : p.client;
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t w = ::write(to, buffer + sent, std::size_t(n - sent));
                        if (w <= 0)
                            break;
                        sent += w;
                    }
                }
            }
            std::erase_if(pairs, [](const Par &p) { return p.client < 0; });
            if (fds[0].revents & POLLIN) {
                Par p;
                p.client = ::accept(m_listen, nullptr, nullptr);
                p.server = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                qstrncpy(address.sun_path, m_unixPath.constData(), sizeof address.sun_path);
                if (p.client < 0 || p.server < 0 ||
                    ::connect(p.server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                    ::close(p.client);
                    ::close(p.server);
                    continue;
                }
                ++m_total;
                pairs.push_back(p);
            }
        }
        for (const Par &p : pairs) {
            ::close(p.client);
            ::close(p.server);
        }
    }

    QByteArray m_unixPath;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_total{0};
    std::thread m_thread;
};

// An account of the case's own without the SUPER privilege, for which the
// server runs init_connect at connect, set to initConnect while this lives.
// The shared server's other sessions are the fixture's account, which has
// SUPER: they never run it.
class CuentaComun
{
public:
    CuentaComun(ClearanceDb &db, const QString &initConnect)
        : m_db(db), m_name(QStringLiteral("op_") + db.serverDatabase().right(20))
    {
        m_ok = db.exec(QStringLiteral("CREATE USER '%1'@'localhost'").arg(m_name)) &&
               db.exec(QStringLiteral("GRANT ALL ON `%1`.* TO '%2'@'localhost'").arg(db.serverDatabase(), m_name)) &&
               db.exec(QStringLiteral("SET GLOBAL init_connect = '%1'").arg(initConnect));
    }
    ~CuentaComun()
    {
        m_db.exec(QStringLiteral("SET GLOBAL init_connect = ''"));
        m_db.exec(QStringLiteral("DROP USER '%1'@'localhost'").arg(m_name));
    }
    bool ok() const { return m_ok; }
    // The fixture's section, reaching the database as this account.
    QString section() const
    {
        QString text = m_db.section();
        text.replace(QStringLiteral("user=") + Server::fromEnvironment().mysqlUser, QStringLiteral("user=") + m_name);
        return text;
    }

private:
    ClearanceDb &m_db;
    QString m_name;
    bool m_ok = false;
};

void addMariaDBPaths()
{
    addEngineColumn();
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative})
        QTest::newRow(qPrintable(engineName(e))) << e;
}

QString driverOf(Engine engine)
{
    return engine == Engine::MariaDB ? QStringLiteral("QMYSQL") : QStringLiteral("QMARIADB");
}

} // namespace

class TestMariaDB : public QObject
{
    Q_OBJECT

private slots:
    void roundTrips_data() { addMariaDBPaths(); }
    void roundTrips();
    void lockWaitCancelled_data() { addMariaDBPaths(); }
    void lockWaitCancelled();
    void sessionOutOfAutocommit_data();
    void sessionOutOfAutocommit();
    void characterSetAfterInitConnect_data() { addMariaDBPaths(); }
    void characterSetAfterInitConnect();
    void failureInTheMiddle_data() { addMariaDBPaths(); }
    void failureInTheMiddle();
    void killedInTheMiddle_data() { addMariaDBPaths(); }
    void killedInTheMiddle();
    void tlsAskedForIsRequired_data();
    void tlsAskedForIsRequired();
};

// Over TCP, as at a desk: the connection, the handshake's one turn, the
// session's set-up with its read-back in one query, then one round trip a
// deletion, each one's commit proven from its own answer.
void TestMariaDB::roundTrips()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    Contador contador(Server::fromEnvironment().mysqlSocket);
    QVERIFY(contador.port() > 0);
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=%1\ndatabase=%2\nhost=127.0.0.1\nport=%3\nuser=%4\n")
                    .arg(driverOf(engine), db.serverDatabase(), QString::number(contador.port()),
                         Server::fromEnvironment().mysqlUser));
    const QList<Tabla> list = tablas();
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        for (const Tabla &t : list)
            TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(t)).toLongLong(), 1));
    }
    for (const Tabla &t : list)
        QCOMPARE(db.count(t.tabla, t.columna, despacho), 0);
    // Closing sends a goodbye that the server does not answer.
    QTRY_COMPARE_WITH_TIMEOUT(contador.total(), 1 + 1 + 1 + int(list.size()), 2000);
}

// Another session holds the row (SELECT ... FOR UPDATE) past the statement's
// limit, its lock limit longer still: the deletion is cancelled at the limit
// (error 5014, "se canceló"), and once the other session lets go, the row is
// still there, while the same connection deletes it when asked again.
void TestMariaDB::lockWaitCancelled()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=30\ntimeout_sentencia=2\n"));
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));

    std::unique_ptr<Direct> otra = db.direct();
    QVERIFY2(otra->ok(), qPrintable(otra->error()));
    QVERIFY(otra->db().transaction());
    QSqlQuery lock(otra->db());
    QVERIFY2(lock.exec(QStringLiteral("SELECT * FROM %1 WHERE %2 = '%3' FOR UPDATE")
                           .arg(list[1].tabla, list[1].columna, despacho)),
             qPrintable(lock.lastError().text()));
    QVERIFY(lock.next());

    QElapsedTimer clock;
    clock.start();
    const auto cancelled = errorOf([&] { ejecutar(*qvx, sentencia(list[1])); });
    const qint64 waited = clock.elapsed();
    QVERIFY2(cancelled, "a statement on a locked row must fail at its limit");
    QCOMPARE(cancelled->number(), 5014);
    QVERIFY2(cancelled->description().contains(QStringLiteral("canceló")), qPrintable(cancelled->description()));
    QVERIFY2(cancelled->description().contains(QStringLiteral("timeout_sentencia")),
             qPrintable(cancelled->description()));
    QVERIFY2(waited >= 1900 && waited < 5000, qPrintable(QString::number(waited)));

    // The lock goes; nothing of the cancelled statement runs behind it.
    QVERIFY(otra->db().commit());
    QTest::qWait(500);
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 1);
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[1])).toLongLong(), 1));
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 0);
}

void TestMariaDB::sessionOutOfAutocommit_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("initConnect");
    QTest::addColumn<bool>("refused");
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative}) {
        QTest::addRow("%s/autocommit apagado", qPrintable(engineName(e)))
            << e << QStringLiteral("SET autocommit=0") << true;
        QTest::addRow("%s/transacción abierta", qPrintable(engineName(e)))
            << e << QStringLiteral("START TRANSACTION") << true;
        // The same account with nothing run at connect deletes.
        QTest::addRow("%s/nada", qPrintable(engineName(e))) << e << QString() << false;
    }
}

// The server runs init_connect for every account without the SUPER
// privilege, after the handshake and before the component's set-up: one that
// turns autocommit off or opens a transaction would keep every deletion
// uncommitted, undone when the connection closes. The status flags of the
// set-up's answer tell, and no statement is sent (5013); the rows stay.
void TestMariaDB::sessionOutOfAutocommit()
{
    QFETCH(Engine, engine);
    QFETCH(QString, initConnect);
    QFETCH(bool, refused);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    CuentaComun cuenta(db, initConnect);
    QVERIFY(cuenta.ok());
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + cuenta.section());

    const QList<Tabla> list = tablas();
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        QVariant rows;
        const auto error = errorOf([&] { rows = ejecutar(*qvx, sentencia(list[0])); });
        if (refused) {
            QVERIFY2(error, "a session out of autocommit must not be used");
            QCOMPARE(error->number(), 5013);
            QVERIFY2(error->description().contains(QStringLiteral("init_connect")), qPrintable(error->description()));
        } else {
            QVERIFY2(!error, error ? qPrintable(error->description()) : "");
            QCOMPARE(rows.toLongLong(), 1);
        }
    }
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), refused ? 1 : 0);
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 1);
}

// An init_connect that sets another character set for the session (SET
// NAMES latin1) would have the server read the bound number's UTF-8 bytes
// as other characters; the set-up sets utf8mb4 again, and a number with an
// accented letter deletes its own rows.
void TestMariaDB::characterSetAfterInitConnect()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    const QString acentuado = QStringLiteral("24001\u00CDC04000123K");
    QVERIFY(db.seed(acentuado, 1));
    CuentaComun cuenta(db, QStringLiteral("SET NAMES latin1"));
    QVERIFY(cuenta.ok());
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + cuenta.section());
    const QList<Tabla> list = tablas();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, Mod_Main::Sentencia(list[0].tabla, list[0].columna, acentuado)).toLongLong(), 1));
    QCOMPARE(db.count(list[0].tabla, list[0].columna, acentuado), 0);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, otroDespacho), 1);
}

// A statement that fails in the middle (its table gone) raises the server's
// own error number and text; the statements after it run on the same
// connection and delete their rows.
void TestMariaDB::failureInTheMiddle()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    const QList<Tabla> list = tablas();
    QVERIFY(db.exec(QStringLiteral("DROP TABLE %1").arg(list[1].tabla)));
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[0])).toLongLong(), 1));
    const auto error = errorOf([&] { ejecutar(*qvx, sentencia(list[1])); });
    QVERIFY2(error, "a statement on a missing table must fail");
    QCOMPARE(error->number(), 1146); // ER_NO_SUCH_TABLE
    QVERIFY2(error->description().contains(list[1].tabla, Qt::CaseInsensitive), qPrintable(error->description()));
    for (qsizetype i = 2; i < list.size(); ++i)
        TQV_TRY(QCOMPARE(ejecutar(*qvx, sentencia(list[i])).toLongLong(), 1));
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
    for (qsizetype i = 2; i < list.size(); ++i)
        QCOMPARE(db.count(list[i].tabla, list[i].columna, despacho), 0);
    QCOMPARE(db.count(list[2].tabla, list[2].columna, otroDespacho), 1);
}

// The program is killed (SIGKILL) while a deletion waits on another
// session's row lock: the statements before it stay committed, and the one
// left waiting on the server is ended there by the session's own statement
// limit, so that its session goes within the limit and the row is still
// there once the lock goes; the statements after it were never sent.
void TestMariaDB::killedInTheMiddle()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() +
                QStringLiteral("timeout_bloqueo=30\ntimeout_sentencia=2\n"));
    const QList<Tabla> list = tablas();
    std::unique_ptr<Direct> otra = db.direct();
    QVERIFY2(otra->ok(), qPrintable(otra->error()));
    QVERIFY(otra->db().transaction());
    QSqlQuery lock(otra->db());
    QVERIFY2(lock.exec(QStringLiteral("SELECT * FROM %1 WHERE %2 = '%3' FOR UPDATE")
                           .arg(list[1].tabla, list[1].columna, despacho)),
             qPrintable(lock.lastError().text()));
    const QString sessions =
        QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%1'").arg(db.serverDatabase());
    const std::optional<qlonglong> before = db.scalar(sessions);
    QVERIFY(before);

    QProcess child;
    child.start(QStringLiteral(QVX_BORRA), {sentencia(list[0]), sentencia(list[1]), sentencia(list[2])});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains("enviando 2") && clock.elapsed() < 10000 && child.waitForReadyRead(10000))
        seen += child.readAllStandardOutput();
    QVERIFY2(seen.contains("hecha 1 1\nenviando 2"), seen.constData());
    QTest::qWait(500);
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(5000));

    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(sessions).value_or(-1), *before, 5000);
    QVERIFY(otra->db().commit());
    QTest::qWait(500);
    QCOMPARE(db.count(list[0].tabla, list[0].columna, despacho), 0);
    QCOMPARE(db.count(list[1].tabla, list[1].columna, despacho), 1);
    QCOMPARE(db.count(list[2].tabla, list[2].columna, despacho), 1);
}

void TestMariaDB::tlsAskedForIsRequired_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("options");
    for (Engine e : {Engine::MariaDB, Engine::MariaDBNative}) {
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral(" CLIENT_SSL"))) << e << QStringLiteral("CLIENT_SSL");
        QTest::newRow(qPrintable(engineName(e) + QStringLiteral(" SSL_CA")))
            << e << QStringLiteral("SSL_CA=/etc/ssl/certs/ca-certificates.crt");
    }
}

// The test server offers no TLS: a connection whose options ask for TLS is
// refused rather than carried on in plain text, and nothing is deleted.
void TestMariaDB::tlsAskedForIsRequired()
{
    QFETCH(Engine, engine);
    QFETCH(QString, options);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 1));
    Contador contador(Server::fromEnvironment().mysqlSocket);
    QVERIFY(contador.port() > 0);
    db.writeIni(QStringLiteral("[HISTORIAL]\ndriver=%1\ndatabase=%2\nhost=127.0.0.1\nport=%3\nuser=%4\noptions=%5\n")
                    .arg(driverOf(engine), db.serverDatabase(), QString::number(contador.port()),
                         Server::fromEnvironment().mysqlUser, options));
    const Tabla first = tablas().first();
    automation::ObjectPtr qvx;
    TQV_TRY(qvx = newQvx());
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    bool refused = false;
    try {
        ejecutar(*qvx, sentencia(first));
    } catch (const automation::AutomationError &e) {
        refused = true;
        QVERIFY2(e.description().contains(QStringLiteral("TLS")), qPrintable(e.description()));
    }
    QVERIFY(refused);
    QCOMPARE(db.count(first.tabla, first.columna, despacho), 1);
}

QTEST_MAIN(TestMariaDB)
#include "tst_mariadb.moc"
