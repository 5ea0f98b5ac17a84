#include "FaultKit.h"

#include "removal/Mod_Main.h"
#include "support/ScratchFolder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace faults
{

bool isRoot() { return ::geteuid() == 0; }

QString lineaSentencia(const Tabla &t, const QString &despacho, qlonglong filas)
{
    QString literal = despacho;
    literal.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QStringLiteral("[DELETE FROM %1 WHERE %2 = '%3': Registros afectados %4]")
        .arg(t.tabla, t.columna, literal)
        .arg(filas);
}

// --- Direct --------------------------------------------------------------

Direct::Direct(const QString &driver, const QString &database, const QString &host, int port, const QString &user,
               const QString &options)
    : m_name(QStringLiteral("faults-direct-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, m_name);
    db.setDatabaseName(database);
    if (!host.isEmpty())
        db.setHostName(host);
    if (port > 0)
        db.setPort(port);
    if (!user.isEmpty())
        db.setUserName(user);
    db.setConnectOptions(options);
    if (!db.open())
        m_error = QStringLiteral("cannot open %1 %2: %3").arg(driver, database, db.lastError().text());
}

Direct::~Direct()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase Direct::db() const { return QSqlDatabase::database(m_name, false); }

std::optional<qlonglong> Direct::exec(const QString &sql, QString *error)
{
    QSqlQuery q(db());
    if (!q.exec(sql)) {
        if (error)
            *error = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.numRowsAffected();
}

std::optional<qlonglong> Direct::scalar(const QString &sql, QString *error)
{
    QSqlQuery q(db());
    if (!q.exec(sql) || !q.next()) {
        if (error)
            *error = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

bool Direct::loadFixture(QString *error)
{
    const QStringList statements = fixtureStatements();
    if (statements.isEmpty()) {
        *error = QStringLiteral("fixture not found: is TQV_SOURCE_DIR set?");
        return false;
    }
    for (const QString &s : statements)
        if (!exec(s, error))
            return false;
    return true;
}

bool Direct::seed(const QString &despacho, int n, QString *error)
{
    QSqlDatabase d = db();
    d.transaction();
    for (const Tabla &t : tablas()) {
        QSqlQuery q(d);
        q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?)").arg(t.tabla, t.columna));
        for (const QString &who : QStringList{despacho, QStringLiteral("99999ZZZZ999999Z")}) {
            for (int i = 0; i < (who == despacho ? n : 1); ++i) {
                q.addBindValue(who);
                if (!q.exec()) {
                    *error = q.lastError().text();
                    d.rollback();
                    return false;
                }
            }
        }
    }
    return d.commit();
}

QList<qlonglong> Direct::counts(const QString &despacho)
{
    QList<qlonglong> list;
    for (const Tabla &t : tablas()) {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(t.tabla, t.columna));
        q.addBindValue(despacho);
        list << (q.exec() && q.next() ? q.value(0).toLongLong() : -1);
    }
    return list;
}

// --- SqliteClearance -----------------------------------------------------

QString prepareScene(const QString &prefix, std::unique_ptr<QTemporaryDir> &tmp, std::unique_ptr<SqliteClearance> &db)
{
    tmp = scratchFolder(prefix);
    if (!tmp->isValid())
        return tmp->errorString();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp->filePath(QStringLiteral("home")));
    db = std::make_unique<SqliteClearance>();
    if (!db->ok())
        return db->error();
    QString error;
    if (!db->direct()->seed(numero, 1, &error))
        return error;
    return {};
}

SqliteClearance::SqliteClearance()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    {
        Direct d(QStringLiteral("QSQLITE"), dbPath());
        if (!d.ok() || !d.loadFixture(&m_error)) {
            if (m_error.isEmpty())
                m_error = d.error();
            return;
        }
    }
    writeIni("[HISTORIAL]\ndriver=QSQLITE\ndatabase=" + dbPath().toUtf8() + "\n");
    select();
}

std::unique_ptr<Direct> SqliteClearance::direct() const
{
    return std::make_unique<Direct>(QStringLiteral("QSQLITE"), dbPath());
}

void SqliteClearance::writeIni(const QByteArray &text) const { writeAll(iniPath(), text); }

void SqliteClearance::select() const { qputenv("QVXMAIN_INI", QFile::encodeName(iniPath())); }

QByteArray postgresSection(const QString &database, const QString &socketDir, int port, const QString &user)
{
    return "[HISTORIAL]\ndriver=QPSQL\ndatabase=" + database.toUtf8() + "\nhost=" + socketDir.toUtf8() +
           "\nport=" + QByteArray::number(port) + "\nuser=" + user.toUtf8() + "\n";
}

// --- Tmpfs ---------------------------------------------------------------

Tmpfs::Tmpfs(const QString &mountPoint, qint64 sizeBytes) : m_point(QFile::encodeName(mountPoint))
{
    QDir().mkpath(mountPoint);
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (::mount("tqv-faults", m_point.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        m_error = QStringLiteral("mount tmpfs on %1: %2").arg(mountPoint, QString::fromLocal8Bit(std::strerror(errno)));
    else
        m_mounted = true;
}

Tmpfs::~Tmpfs()
{
    if (m_mounted)
        ::umount2(m_point.constData(), MNT_DETACH);
}

bool Tmpfs::makeReadOnly()
{
    if (::mount(nullptr, m_point.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        m_error = QStringLiteral("remount read-only: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

bool Tmpfs::fill(const QString &fileName)
{
    QFile f(QFile::decodeName(m_point) + QLatin1Char('/') + fileName);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'x');
    while (f.write(block) == block.size() && f.flush()) {
    }
    // The last partial page too: write byte by byte until the system refuses.
    while (f.write("x", 1) == 1 && f.flush()) {
    }
    return true;
}

// --- NoFileOverride ------------------------------------------------------

namespace
{
constexpr quint32 overrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}
} // namespace

NoFileOverride::NoFileOverride()
{
    if (!isRoot())
        return;
    __user_cap_data_struct data[2] = {};
    m_ok = capabilities(data, false);
    if (!m_ok)
        return;
    data[0].effective &= ~overrideBits;
    m_ok = capabilities(data, true);
    m_dropped = m_ok;
}

NoFileOverride::~NoFileOverride()
{
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] = {};
    if (capabilities(data, false)) {
        data[0].effective |= overrideBits & data[0].permitted;
        capabilities(data, true);
    }
}

// --- PrivatePostgres -----------------------------------------------------

namespace
{

QString postgresBin()
{
    const QDir base(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = base.filePath(*it + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return {};
}

// The unprivileged user that scripts/test-servers.sh also uses; made here when
// a test runs as root without that script.
QString serverUser(QString *why)
{
    const char *name = "tqvtest";
    if (::getpwnam(name))
        return QString::fromLatin1(name);
    const int rc =
        QProcess::execute(QStringLiteral("useradd"),
                          {QStringLiteral("--system"), QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                           QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                           QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(name)});
    if (rc != 0 && !::getpwnam(name)) {
        *why = QStringLiteral("cannot create the system user tqvtest for PostgreSQL");
        return {};
    }
    return QString::fromLatin1(name);
}

} // namespace

PrivatePostgres::PrivatePostgres() : m_dir(QDir::tempPath() + QStringLiteral("/tqv-pg-XXXXXX"))
{
    m_bin = postgresBin();
    if (m_bin.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL's server programs (initdb) are not installed");
        return;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    if (isRoot()) {
        m_runAs = serverUser(&m_error);
        if (m_runAs.isEmpty())
            return;
        const passwd *pw = ::getpwnam(qPrintable(m_runAs));
        if (::chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            m_error = QStringLiteral("chown of the server folder failed");
            return;
        }
    }
    if (!run({QStringLiteral("mkdir"), socketDir()}, &m_error))
        return;
    if (!run({m_bin + QStringLiteral("/initdb"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
              QStringLiteral("-U"), user(), QStringLiteral("--auth=trust"), QStringLiteral("-E"),
              QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"), QStringLiteral("-N")},
             &m_error))
        return;
    start(&m_error);
}

PrivatePostgres::~PrivatePostgres()
{
    if (m_paused)
        pause(false);
    if (m_running)
        run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
             QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
            nullptr);
}

bool PrivatePostgres::start(QString *why)
{
    const QString options = QStringLiteral("-p %1 -c listen_addresses='' -c unix_socket_directories='%2' "
                                           "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
                                .arg(port())
                                .arg(socketDir());
    m_running =
        run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
             QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
             QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"), options, QStringLiteral("start")},
            why);
    return m_running;
}

bool PrivatePostgres::stop(QString *why)
{
    // "fast" ends every client session at once, as a server that goes down
    // for maintenance does.
    const bool ok =
        run({m_bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
             QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
            why);
    if (ok)
        m_running = false;
    return ok;
}

bool PrivatePostgres::pause(bool paused, QString *why)
{
    const QByteArray pidFile = readAll(m_dir.filePath(QStringLiteral("data/postmaster.pid")));
    const pid_t pid = pid_t(pidFile.left(pidFile.indexOf('\n')).trimmed().toLong());
    if (pid <= 0 || ::kill(pid, paused ? SIGSTOP : SIGCONT) != 0) {
        if (why)
            *why = QStringLiteral("cannot signal the PostgreSQL server (pid %1): %2").arg(pid).arg(strerror(errno));
        return false;
    }
    m_paused = paused;
    return true;
}

bool PrivatePostgres::run(const QStringList &command, QString *why)
{
    QStringList full = command;
    if (!m_runAs.isEmpty())
        full = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), m_runAs, QStringLiteral("--")} + command;
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.setStandardInputFile(QProcess::nullDevice());
    // The server that pg_ctl starts inherits its output: a file, not a pipe
    // that would keep this process waiting.
    p.setStandardOutputFile(m_dir.filePath(QStringLiteral("commands.log")), QIODevice::Append);
    p.setStandardErrorFile(m_dir.filePath(QStringLiteral("commands.log")), QIODevice::Append);
    p.start(full.first(), full.mid(1));
    const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && why) {
        *why = QStringLiteral("%1 failed: %2")
                   .arg(full.join(QLatin1Char(' ')),
                        QString::fromLocal8Bit(readAll(m_dir.filePath(QStringLiteral("commands.log"))).right(2000)));
        const QByteArray log = readAll(m_dir.filePath(QStringLiteral("server.log")));
        if (!log.isEmpty())
            *why += QStringLiteral("\nserver log: ") + QString::fromLocal8Bit(log.right(2000));
    }
    return ok;
}

// --- the process itself --------------------------------------------------

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

int openDescriptors()
{
    // The listing itself holds one descriptor while it runs; it is counted
    // every time alike.
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace faults
