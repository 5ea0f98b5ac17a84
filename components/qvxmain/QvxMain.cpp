#include "QvxMain.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <memory>
#include <optional>

using automation::AutomationError;
using automation::Object;
using automation::ObjectRef;
using automation::Value;

namespace qvx
{
namespace
{

QString key(const QString &name) { return name.toCaseFolded(); }

// A driver's error as an automation error: the driver's native number where
// it is one, else our own number. PostgreSQL's code is an SQLSTATE, a
// five-character code that only sometimes looks like a number, so it is never
// taken as one; Qt's PostgreSQL driver already puts it in the text.
AutomationError driverError(const QSqlError &error, const QString &driverName, int ownNumber, const QString &prefix)
{
    QString text = error.text().trimmed();
    if (text.isEmpty())
        // A driver says nothing about a connection that it has already
        // closed, which is the usual way to get here.
        text = QStringLiteral(
            "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
    const QString code = error.nativeErrorCode().trimmed();
    bool numeric = false;
    int number = code.toInt(&numeric);
    if (driverName == QLatin1String("QPSQL"))
        numeric = false;
    if (!numeric || number == 0)
        number = ownNumber;
    return AutomationError(number, prefix + text);
}

// A settings value as one string. QSettings reads an unquoted comma as a list
// separator; a connect option or a path may hold commas, so they are put back.
QString textValue(const QSettings &s, const QString &name)
{
    const QVariant v = s.value(name);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(',')).trimmed();
    return v.toString().trimmed();
}

class Conexion final : public Object
{
public:
    Conexion(QString connectionName, QString entity)
        : m_connectionName(std::move(connectionName)), m_entity(std::move(entity))
    {
    }

    ~Conexion() override
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        // Only now that no handle of ours is left can Qt drop the connection.
        QSqlDatabase::removeDatabase(m_connectionName);
    }

    void setProperty(const QString &name, const QVariant &value) override
    {
        if (!sameMember(name, QStringLiteral("sql")))
            throw unknownMember(name);
        m_sql = value.toString();
    }

    Value property(const QString &name) override
    {
        if (!sameMember(name, QStringLiteral("sql")))
            throw unknownMember(name);
        return Value(QVariant(m_sql));
    }

    Value call(const QString &member, const QVariantList &args) override
    {
        if (!sameMember(member, QStringLiteral("ejecutar")))
            throw unknownMember(member);
        expectArgs(member, args, 0);
        if (m_sql.trimmed().isEmpty())
            throw AutomationError(
                ErrSinSentencia,
                QStringLiteral("No hay sentencia para ejecutar en la conexión de la entidad «%1»").arg(m_entity));
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(m_sql))
            throw driverError(query.lastError(), db.driverName(), ErrSentencia, QString());
        return Value(QVariant(qlonglong(query.numRowsAffected())));
    }

private:
    QString m_connectionName;
    QString m_entity;
    QString m_sql;
};

// Runs one set-up statement; answers the first column of its first row.
bool setupQuery(QSqlDatabase &db, const QString &sql, QString *answer, QSqlError *error)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        *error = query.lastError();
        return false;
    }
    if (answer)
        *answer = query.next() ? query.value(0).toString() : QString();
    return true;
}

class LiteralMode
{
public:
    LiteralMode(QSqlDatabase &db, const QString &entity) : m_db(db), m_entity(entity) {}

    // Puts the connection in standard string-literal mode, where a doubled
    // single quote is the only escape and a backslash is an ordinary
    // character: the deletion builds its literals that way, and on an engine
    // that reads backslash escapes a dispatch number could otherwise end the
    // literal early and reach other dispatches' rows.
    void apply()
    {
        switch (m_db.driver()->dbmsType()) {
        case QSqlDriver::PostgreSQL:
            postgres();
            return;
        case QSqlDriver::MySqlServer:
            mysql();
            return;
        case QSqlDriver::UnknownDbms:
            if (m_db.driverName() == QLatin1String("QODBC"))
                probe();
            return;
        default:
            // SQLite, SQL Server, Oracle, DB2, Interbase, Sybase, Mimer: their
            // literals are standard already.
            return;
        }
    }

private:
    // PostgreSQL: standard_conforming_strings on, then read back.
    void postgres()
    {
        QSqlError error;
        QString value;
        if (!setupQuery(m_db, QStringLiteral("SET standard_conforming_strings = on"), nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SHOW standard_conforming_strings"), &value, &error))
            fail(QStringLiteral("standard_conforming_strings"), error.text().trimmed());
        if (value.compare(QLatin1String("on"), Qt::CaseInsensitive) != 0)
            fail(QStringLiteral("standard_conforming_strings"),
                 QStringLiteral("el servidor responde «%1» en lugar de «on»").arg(value));
    }

    // MariaDB and MySQL: NO_BACKSLASH_ESCAPES added to the session's sql_mode,
    // keeping whatever modes the server set, then read back.
    void mysql()
    {
        QSqlError error;
        QString modes;
        if (!setupQuery(m_db,
                        QStringLiteral("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                                       "'NO_BACKSLASH_ESCAPES')"),
                        nullptr, &error) ||
            !setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), &modes, &error))
            fail(QStringLiteral("NO_BACKSLASH_ESCAPES"), error.text().trimmed());
        const QStringList list = modes.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!list.contains(QLatin1String("NO_BACKSLASH_ESCAPES"), Qt::CaseInsensitive))
            fail(QStringLiteral("NO_BACKSLASH_ESCAPES"),
                 QStringLiteral("el modo de la sesión sigue siendo «%1»").arg(modes));
    }

    // An ODBC driver whose engine Qt does not recognise by its SQL_DBMS_NAME
    // (MariaDB's own ODBC driver, for one): the engine is found by asking for
    // what only MariaDB/MySQL or only PostgreSQL can answer. An engine that
    // answers neither is taken to have standard literals. The probes only
    // read; ODBC connections are in autocommit, so a refused probe leaves no
    // aborted transaction behind.
    void probe()
    {
        QSqlError ignored;
        if (setupQuery(m_db, QStringLiteral("SELECT @@SESSION.sql_mode"), nullptr, &ignored))
            mysql();
        else if (setupQuery(m_db, QStringLiteral("SHOW standard_conforming_strings"), nullptr, &ignored))
            postgres();
    }

    [[noreturn]] void fail(const QString &mode, const QString &why)
    {
        throw AutomationError(ErrModoLiteral,
                              QStringLiteral("No se pudo poner la conexión de la entidad «%1» en modo de cadenas "
                                             "estándar (%2); no se ejecuta ninguna sentencia: %3")
                                  .arg(m_entity, mode, why));
    }

    QSqlDatabase &m_db;
    const QString &m_entity;
};

std::atomic<int> instances{0};

} // namespace

QvxMain::QvxMain() : m_instance(++instances) {}

QvxMain::~QvxMain() = default;

Value QvxMain::call(const QString &member, const QVariantList &args)
{
    if (sameMember(member, QStringLiteral("LoadParameters"))) {
        expectArgs(member, args, 0);
        loadParameters();
        return {};
    }
    if (sameMember(member, QStringLiteral("getDataConnectionByEntity"))) {
        expectArgs(member, args, 1);
        return Value(connectionFor(args.at(0).toString()));
    }
    throw unknownMember(member);
}

// The parameter file: QVXMAIN_INI when set, else the per-user file, else the
// system-wide one. No password is read from it: credentials come from the
// drivers' own stores.
void QvxMain::loadParameters()
{
    QString path = qEnvironmentVariable("QVXMAIN_INI");
    if (path.isEmpty()) {
        const QString user = QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Corvalith"),
                                       QStringLiteral("QvxMain"))
                                 .fileName();
        const QString system = QSettings(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("Corvalith"),
                                         QStringLiteral("QvxMain"))
                                   .fileName();
        path = QFileInfo(user).isFile() || !QFileInfo(system).isFile() ? user : system;
    }
    if (!QFileInfo(path).isFile())
        throw AutomationError(
            ErrParametros, QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));

    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError)
        throw AutomationError(ErrParametros,
                              QStringLiteral("No se puede leer el archivo de parámetros «%1»").arg(path));
    if (settings.status() == QSettings::FormatError)
        throw AutomationError(ErrParametros,
                              QStringLiteral("El archivo de parámetros «%1» tiene un error de formato").arg(path));

    QHash<QString, Parametros> entities;
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        Parametros p;
        p.driver = textValue(settings, QStringLiteral("driver"));
        p.database = textValue(settings, QStringLiteral("database"));
        p.host = textValue(settings, QStringLiteral("host"));
        p.user = textValue(settings, QStringLiteral("user"));
        p.options = textValue(settings, QStringLiteral("options"));
        const QString port = textValue(settings, QStringLiteral("port"));
        if (!port.isEmpty()) {
            bool ok = false;
            p.port = port.toInt(&ok);
            if (!ok || p.port <= 0 || p.port > 65535)
                throw AutomationError(ErrParametros,
                                      QStringLiteral("El puerto «%1» de la sección [%2] del archivo de parámetros «%3» "
                                                     "no es válido")
                                          .arg(port, group, path));
        }
        settings.endGroup();
        entities.insert(key(group), p);
    }
    m_file = path;
    m_entities = std::move(entities);
    m_loaded = true;
}

ObjectRef QvxMain::connectionFor(const QString &entity)
{
    const auto open = m_open.constFind(key(entity));
    if (open != m_open.constEnd())
        return *open;

    if (!m_loaded)
        throw AutomationError(
            ErrSinParametros,
            QStringLiteral("Se pidió la conexión de la entidad «%1» antes de LoadParameters").arg(entity));
    const auto it = m_entities.constFind(key(entity));
    if (it == m_entities.constEnd())
        throw AutomationError(
            ErrParametros,
            QStringLiteral("El archivo de parámetros «%1» no tiene la sección [%2] de la entidad").arg(m_file, entity));
    const Parametros &p = *it;
    if (p.driver.isEmpty())
        throw AutomationError(ErrDriver, QStringLiteral("La sección [%1] del archivo de parámetros «%2» no indica el "
                                                        "controlador (driver)")
                                             .arg(entity, m_file));
    if (!QSqlDatabase::isDriverAvailable(p.driver))
        throw AutomationError(ErrDriver,
                              QStringLiteral("El controlador «%1» de la sección [%2] del archivo de parámetros «%3» no "
                                             "está instalado (disponibles: %4)")
                                  .arg(p.driver, entity, m_file, QSqlDatabase::drivers().join(QStringLiteral(", "))));
    if (p.driver == QLatin1String("QMYSQL") && p.options.contains(QLatin1String("MYSQL_OPT_RECONNECT")))
        // A silent reconnect would start a session in the server's default
        // sql_mode, with backslash escapes back on.
        throw AutomationError(
            ErrOpcionInsegura,
            QStringLiteral("La opción MYSQL_OPT_RECONNECT de la sección [%1] del archivo de parámetros "
                           "«%2» no se admite: una reconexión perdería el modo NO_BACKSLASH_ESCAPES")
                .arg(entity, m_file));
    if (p.driver == QLatin1String("QSQLITE")) {
        // SQLite would create a missing file; the component never creates a
        // database, so a missing one is an error.
        const bool uri = p.options.contains(QLatin1String("QSQLITE_OPEN_URI"));
        if (p.database.isEmpty() ||
            (!uri && p.database != QLatin1String(":memory:") && !QFileInfo(p.database).isFile()))
            throw AutomationError(ErrConexion,
                                  QStringLiteral("No existe la base SQLite «%1» de la entidad «%2» (archivo de "
                                                 "parámetros «%3»)")
                                      .arg(p.database, entity, m_file));
    }

    const QString name = QStringLiteral("qvxmain-%1-%2").arg(m_instance).arg(key(entity));
    std::optional<AutomationError> failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(p.driver, name);
        db.setDatabaseName(p.database);
        if (!p.host.isEmpty())
            db.setHostName(p.host);
        if (p.port > 0)
            db.setPort(p.port);
        if (!p.user.isEmpty())
            db.setUserName(p.user);
        db.setConnectOptions(p.options);
        if (!db.open()) {
            failure = driverError(db.lastError(), p.driver, ErrConexion,
                                  QStringLiteral("No se puede abrir la base de la entidad «%1» (archivo de parámetros "
                                                 "«%2»): ")
                                      .arg(entity, m_file));
        } else {
            try {
                LiteralMode(db, entity).apply();
            } catch (const AutomationError &e) {
                failure = e;
            }
            if (failure)
                db.close();
        }
    }
    if (failure) {
        QSqlDatabase::removeDatabase(name);
        throw *failure;
    }
    ObjectRef connection = std::make_shared<Conexion>(name, entity);
    m_open.insert(key(entity), connection);
    return connection;
}

} // namespace qvx
