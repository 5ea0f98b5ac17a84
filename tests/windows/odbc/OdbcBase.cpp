#include "OdbcBase.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace tqvwin
{
namespace
{

// What the start of the program's own MariaDB server wrote: NAME=VALUE
// lines, read through Wine's drive for the host's root.
QMap<QString, QString> ownServer()
{
    QMap<QString, QString> map;
    const QString folder = qEnvironmentVariable("TQVWIN_MARIADB_PROPIO");
    if (folder.isEmpty())
        return map;
    QFile file(QStringLiteral("Z:") + folder + QStringLiteral("/variables"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return map;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            map.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return map;
}

// The databases of this program, one per flavour, made the first time.
QMap<Flavour, QString> &made()
{
    static QMap<Flavour, QString> map;
    return map;
}

QString connectionStringTo(Flavour f, const QString &database, const QString &extra)
{
    const auto env = [f](const char *name) { return serverVariable(f, name); };
    // The driver manager on the far side of Wine's odbc32 is the host's, so
    // the drivers and sockets are named by their host paths.
    //
    // Qt's driver counts the string's terminating NUL in its length, and
    // MariaDB's driver reads it as one more key: a string that ends in ";"
    // is refused as malformed. So no string here ends in one.
    QString s = !isPostgres(f)
                    ? QStringLiteral("DRIVER=%1;SERVER=localhost;SOCKET=%2;UID=%3;DATABASE=%4")
                          .arg(env("TQV_MARIADB_ODBC_DRIVER"), env("TQV_MYSQL_SOCKET"), env("TQV_MYSQL_USER"), database)
                    : QStringLiteral("DRIVER=%1;SERVERNAME=%2;PORT=%3;UID=%4;DATABASE=%5")
                          .arg(env(f == Flavour::PostgresAnsi ? "TQV_ODBC_DRIVER_ANSI" : "TQV_ODBC_DRIVER"),
                               env("TQV_PG_HOST"), env("TQV_PG_PORT"), env("TQV_PG_USER"), database);
    if (!extra.isEmpty())
        s += QLatin1Char(';') + extra;
    return s;
}

QSqlDatabase openOdbc(Flavour f, const QString &name, const QString &database, QString *why)
{
    // Rows are written and counted through the flavour's own driver but for
    // the ANSI one, which could not carry every character: PostgreSQL's
    // Unicode driver stands in for it.
    const Flavour through = f == Flavour::PostgresAnsi ? Flavour::Postgres : f;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
    db.setDatabaseName(connectionStringTo(through, database, QString()));
    if (!db.open())
        *why = QStringLiteral("no se pudo abrir %1 por ODBC: %2").arg(database, db.lastError().text());
    return db;
}

// Runs sql on a new connection to the flavour's administration database.
bool administer(Flavour f, const QString &sql, QString *why)
{
    const QString name = QStringLiteral("tqvwin-admin");
    bool ok = false;
    {
        QSqlDatabase db = openOdbc(f, name, serverVariable(f, isPostgres(f) ? "TQV_PG_DB" : "TQV_MYSQL_DB"), why);
        if (db.isOpen()) {
            QSqlQuery q(db);
            ok = q.exec(sql);
            if (!ok)
                *why = sql + QStringLiteral(": ") + q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

QString flavourName(Flavour f)
{
    switch (f) {
    case Flavour::Postgres:
        return QStringLiteral("PostgreSQL ODBC");
    case Flavour::PostgresAnsi:
        return QStringLiteral("PostgreSQL ODBC ANSI");
    case Flavour::MariaDB:
        return QStringLiteral("MariaDB ODBC");
    case Flavour::MariaDBOwn:
        return QStringLiteral("MariaDB ODBC propio");
    }
    return {};
}

QString serverVariable(Flavour f, const char *name)
{
    if (f != Flavour::MariaDBOwn)
        return qEnvironmentVariable(name);
    static const QMap<QString, QString> own = ownServer();
    return own.value(QLatin1String(name));
}

QString missingServer(Flavour f)
{
    QStringList needed;
    if (isPostgres(f))
        needed << QStringLiteral("TQV_PG_HOST") << QStringLiteral("TQV_PG_PORT") << QStringLiteral("TQV_PG_DB")
               << QStringLiteral("TQV_PG_USER") << QStringLiteral("TQV_ODBC_DRIVER");
    if (f == Flavour::PostgresAnsi)
        needed << QStringLiteral("TQV_ODBC_DRIVER_ANSI");
    if (!isPostgres(f))
        needed << QStringLiteral("TQV_MYSQL_SOCKET") << QStringLiteral("TQV_MYSQL_DB")
               << QStringLiteral("TQV_MYSQL_USER") << QStringLiteral("TQV_MARIADB_ODBC_DRIVER");
    if (f == Flavour::MariaDBOwn)
        needed << QStringLiteral("TQV_SERVER_FOLDER");
    QStringList missing;
    for (const QString &n : std::as_const(needed))
        if (serverVariable(f, n.toLatin1().constData()).isEmpty())
            missing << n;
    if (missing.isEmpty())
        return {};
    if (f == Flavour::MariaDBOwn)
        return QStringLiteral("%1: falta %2 en TQVWIN_MARIADB_PROPIO/variables (lo escribe la prueba "
                              "winodbc_mariadb_start de CTest)")
            .arg(flavourName(f), missing.join(u' '));
    return QStringLiteral("%1: falta %2 (scripts/test-servers.sh)").arg(flavourName(f), missing.join(u' '));
}

OdbcBase::OdbcBase(Flavour flavour) : m_flavour(flavour), m_connection(QStringLiteral("tqvwin-%1").arg(int(flavour)))
{
    if (!m_temp.isValid()) {
        m_error = QStringLiteral("no se pudo crear la carpeta temporal");
        return;
    }
    QString why;
    if (!made().contains(flavour)) {
        const QString name = QStringLiteral("tqvwin_%1_%2").arg(QCoreApplication::applicationPid()).arg(int(flavour));
        const QString create = isPostgres(flavour) ? QStringLiteral("CREATE DATABASE %1").arg(name)
                                                   : QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb4 COLLATE "
                                                                    "utf8mb4_nopad_bin")
                                                         .arg(name);
        if (!administer(flavour, create, &why)) {
            m_error = flavourName(flavour) + QStringLiteral(": no se pudo crear la base de prueba: ") + why;
            return;
        }
        made().insert(flavour, name);
        QSqlDatabase db = openOdbc(flavour, m_connection, name, &why);
        // The schema built into the program: a Windows program reads the
        // source tree only through Wine's drive mapping.
        const QStringList schema = tqvtest::statementsOf(QStringLiteral(":/clearance.sql"));
        if (schema.size() < 38)
            why = QStringLiteral("no se pudo leer el esquema");
        QSqlQuery q(db);
        for (const QString &s : schema)
            if (why.isEmpty() && !q.exec(s))
                why = s + QStringLiteral(": ") + q.lastError().text();
        // New sessions on this database start with backslash escapes on, as
        // an old server's would: the component must switch them off itself.
        if (why.isEmpty() && isPostgres(flavour) &&
            !q.exec(QStringLiteral("ALTER DATABASE %1 SET standard_conforming_strings = off").arg(name)))
            why = q.lastError().text();
        if (!why.isEmpty()) {
            m_error = flavourName(flavour) + QStringLiteral(": ") + why;
            return;
        }
    }
    m_name = made().value(flavour);
    if (!QSqlDatabase::contains(m_connection) || !db().isOpen()) {
        openOdbc(flavour, m_connection, m_name, &why);
        if (!why.isEmpty()) {
            m_error = flavourName(flavour) + QStringLiteral(": ") + why;
            return;
        }
    }
    for (const Tabla &t : tablas())
        if (!exec(QStringLiteral("DELETE FROM %1").arg(t.tabla), &why)) {
            m_error = flavourName(flavour) + QStringLiteral(": ") + why;
            return;
        }
    writeIni(QStringLiteral("[HISTORIAL]\n") + section());
    qputenv("QVXMAIN_INI", QFile::encodeName(m_temp.filePath(QStringLiteral("QvxMain.ini"))));
}

OdbcBase::~OdbcBase() { qunsetenv("QVXMAIN_INI"); }

void OdbcBase::dropAll()
{
    for (auto it = made().cbegin(); it != made().cend(); ++it) {
        {
            QSqlDatabase db = QSqlDatabase::database(QStringLiteral("tqvwin-%1").arg(int(it.key())), false);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("tqvwin-%1").arg(int(it.key())));
        QString why;
        administer(it.key(),
                   (isPostgres(it.key()) ? QStringLiteral("DROP DATABASE %1 WITH (FORCE)")
                                         : QStringLiteral("DROP DATABASE %1"))
                       .arg(it.value()),
                   &why);
    }
    made().clear();
}

QString OdbcBase::connectionString(const QString &extra) const { return connectionStringTo(m_flavour, m_name, extra); }

QString OdbcBase::section() const
{
    // A connection string in the file is quoted: QSettings reads an
    // unquoted ";" as the start of a comment.
    return QStringLiteral("driver=QODBC\ndatabase=\"%1\"\n").arg(connectionString());
}

void OdbcBase::writeIni(const QString &text) const
{
    QFile f(m_temp.filePath(QStringLiteral("QvxMain.ini")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8());
}

QSqlDatabase OdbcBase::db() const { return QSqlDatabase::database(m_connection, false); }

QSqlDatabase OdbcBase::another(const QString &name, QString *why) const
{
    return openOdbc(m_flavour, name, m_name, why);
}

QString OdbcBase::literal(const QString &text) const
{
    // The text's UTF-8 bytes in hexadecimal, made text again by the server:
    // no character of it is in the statement, so no driver's or server's
    // reading of quotes, backslashes or parameter markers can change it.
    const QString hex = QString::fromLatin1(text.toUtf8().toHex());
    if (isPostgres(m_flavour))
        return QStringLiteral("convert_from(decode('%1', 'hex'), 'UTF8')").arg(hex);
    return QStringLiteral("CONVERT(X'%1' USING utf8mb4) COLLATE utf8mb4_nopad_bin").arg(hex);
}

bool OdbcBase::insert(const QString &tabla, const QString &columna, const QString &despacho, int rows)
{
    for (int i = 0; i < rows; ++i) {
        QString why;
        if (!exec(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(tabla, columna, literal(despacho)), &why)) {
            qWarning("%s", qPrintable(why));
            return false;
        }
    }
    return true;
}

bool OdbcBase::seed(const QString &despacho, const std::function<int(int)> &rows)
{
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i)
        if (!insert(list[i].tabla, list[i].columna, despacho, rows(i)))
            return false;
    return true;
}

qlonglong OdbcBase::count(const QString &tabla, const QString &columna, const QString &despacho)
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = %3").arg(tabla, columna, literal(despacho)))
        .value_or(-1);
}

qlonglong OdbcBase::totalAll()
{
    qlonglong sum = 0;
    for (const Tabla &t : tablas())
        sum += scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(t.tabla)).value_or(-1000000);
    return sum;
}

std::optional<qlonglong> OdbcBase::exec(const QString &sql, QString *why)
{
    QSqlQuery q(db());
    if (!q.exec(sql)) {
        if (why)
            *why = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.numRowsAffected();
}

std::optional<qlonglong> OdbcBase::scalar(const QString &sql, QString *why)
{
    QSqlQuery q(db());
    if (!q.exec(sql) || !q.next()) {
        if (why)
            *why = sql + QStringLiteral(": ") + q.lastError().text();
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

} // namespace tqvwin
