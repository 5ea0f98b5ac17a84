#include "QvxMain.h"

#include "ClientLibraries.h"
#include "Conexion.h"
#include "Opciones.h"
#include "Sesion.h"
#include "Worker.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>

#include <atomic>
#include <memory>
#include <optional>

using automation::AutomationError;
using automation::ObjectRef;
using automation::Value;

namespace qvx
{

AutomationError errorDelControlador(const QSqlError &error, const QString &driverName, int ownNumber,
                                    const QString &prefix);

namespace
{
std::atomic<int> instances{0};

// Qt's ODBC driver counts a connection string's terminating NUL in the
// length it gives the driver manager, and MariaDB's ODBC driver reads what
// follows a last ";" (the NUL alone) as one more attribute, which it
// refuses, and with it the whole string. An empty last attribute means
// nothing to any driver, so it is left out.
QString sinSeparadorFinal(QString database)
{
    while (!database.isEmpty() && (database.back() == QLatin1Char(';') || database.back().isSpace()))
        database.chop(1);
    return database;
}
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
    if (sameMember(member, QStringLiteral("describeEntity"))) {
        expectArgs(member, args, 1);
        return Value(QVariant(describeEntity(args.at(0).toString())));
    }
    throw unknownMember(member);
}

// What a record of the removal may say about the database, without
// connecting: the driver and what names the database. An ODBC connection
// string keeps only its DSN, DRIVER and DATABASE entries, read as the
// drivers read them (braces and all), so no password or other secret leaves.
QVariantMap QvxMain::describeEntity(const QString &entity) const
{
    if (!m_loaded)
        throw AutomationError(
            ErrNoParameters,
            QStringLiteral("Se pidió la descripción de la entidad «%1» antes de LoadParameters").arg(entity));
    const auto it = m_entities.constFind(claveEntidad(entity));
    if (it == m_entities.constEnd())
        throw AutomationError(
            ErrParameterFile,
            QStringLiteral("El archivo de parámetros «%1» no tiene la sección [%2] de la entidad").arg(m_file, entity));
    QString database = it->database;
    if (it->driver == QLatin1String("QODBC") && database.contains(QLatin1Char('='))) {
        QStringList kept, written;
        const Entradas list = entradas(database, true, &written);
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list[i].first == QLatin1String("DSN") || list[i].first == QLatin1String("DRIVER") ||
                list[i].first == QLatin1String("DATABASE"))
                kept << written[i];
        database = kept.join(QLatin1Char(';'));
    }
    return QVariantMap{{QStringLiteral("driver"), it->driver}, {QStringLiteral("database"), database}};
}

// No password is read from the parameter file: credentials come from the
// drivers' own stores.
void QvxMain::loadParameters()
{
    const QString path = archivoDeParametros();
    m_entities = leerParametros(path);
    m_file = path;
    m_failed.clear(); // parameters read again are a new attempt
    m_loaded = true;
}

ObjectRef QvxMain::connectionFor(const QString &entity)
{
    const auto open = m_open.constFind(claveEntidad(entity));
    if (open != m_open.constEnd())
        return *open;
    const auto failed = m_failed.constFind(claveEntidad(entity));
    if (failed != m_failed.constEnd())
        throw *failed;
    if (!m_loaded)
        throw AutomationError(
            ErrNoParameters,
            QStringLiteral("Se pidió la conexión de la entidad «%1» antes de LoadParameters").arg(entity));
    try {
        return openConnection(entity);
    } catch (const AutomationError &e) {
        m_failed.insert(claveEntidad(entity), e);
        throw;
    }
}

ObjectRef QvxMain::openConnection(const QString &entity)
{
    const auto it = m_entities.constFind(claveEntidad(entity));
    if (it == m_entities.constEnd())
        throw AutomationError(
            ErrParameterFile,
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
#ifdef QVX_CON_LIBPQ
    // Without libpq the number could reach PostgreSQL only inside a literal
    // that Qt's driver writes. libpq and the libraries it brings (TLS,
    // Kerberos, LDAP: some 5 MB mapped) are loaded only for an entity on
    // PostgreSQL.
    const auto bindsOnPostgres = [] { return libpq() != nullptr; };
#else
    const auto bindsOnPostgres = [] { return false; };
#endif
    if (p.driver == QLatin1String("QPSQL") && !bindsOnPostgres())
        throw AutomationError(ErrDriver,
                              QStringLiteral("El componente no encontró libpq y no usa el controlador QPSQL sin ella "
                                             "(sección [%1] del archivo de parámetros «%2»); instale libpq o use "
                                             "QODBC")
                                  .arg(entity, m_file));
    if (p.driver == QLatin1String("QSQLITE")) {
        // SQLite would create a missing file; the component never creates a
        // database, so a missing one is an error.
        const bool uri = p.options.contains(QLatin1String("QSQLITE_OPEN_URI"));
        if (p.database.isEmpty() ||
            (!uri && p.database != QLatin1String(":memory:") && !QFileInfo(p.database).isFile()))
            throw AutomationError(ErrConnection,
                                  QStringLiteral("No existe la base SQLite «%1» de la entidad «%2» (archivo de "
                                                 "parámetros «%3»)")
                                      .arg(p.database, entity, m_file));
    }

    const QString name = QStringLiteral("qvxmain-%1-%2").arg(m_instance).arg(claveEntidad(entity));
    const auto unsafe = [&](const QString &option, const QString &where) {
        return AutomationError(
            ErrUnsafeOption,
            QStringLiteral("La opción %1 de %2 de la entidad «%3» (archivo de parámetros «%4») no se admite: una "
                           "reconexión, una orden propia del controlador o un valor que cada programa lee distinto "
                           "dejaría la sesión sin el modo de cadenas estándar")
                .arg(option, where, entity, m_file));
    };
    // The driver's name tells the engine before connecting, except ODBC's,
    // which learns it once connected; the session set-up finishes the job.
    const Motor motor = motorDelControlador(p.driver);
    const QString before = opcionInsegura(motor, entradas(p.options, false));
    if (!before.isEmpty())
        throw unsafe(before, QStringLiteral("las opciones (options)"));
    if (p.driver == QLatin1String("QODBC")) {
        // A DSN's own statements run while it connects: the DSN and the
        // connection string are checked first against what MariaDB's,
        // MySQL's and PostgreSQL's ODBC drivers read.
        const Entradas attributes = atributosOdbc(p.database);
        QString option;
        for (const auto &entry : attributes)
            if (entry.first == QLatin1String("FILEDSN")) // a file DSN's keys are not read here
                option = entry.first;
        if (option.isEmpty())
            option = opcionInsegura(Motor::MySQL, attributes);
        if (option.isEmpty())
            option = opcionInsegura(Motor::PostgreSQL, attributes);
        if (!option.isEmpty())
            throw unsafe(option, QStringLiteral("la conexión ODBC (DSN o cadena de conexión)"));
    }

    // Opened, set up and later used on the instance's worker thread. The job
    // shares its result with whoever is left to read it: a job the caller
    // gave up on still ends, and its connection is then closed.
    if (!m_worker)
        m_worker = std::make_shared<Worker>();
    struct Apertura {
        std::optional<AutomationError> failure;
        std::shared_ptr<Canal> canal;
    };
    auto result = std::make_shared<Apertura>();
    const QString file = m_file;
    const auto job = [result, name, entity, p, motor, file] {
        QSqlDatabase db = QSqlDatabase::addDatabase(p.driver, name);
        db.setDatabaseName(p.driver == QLatin1String("QODBC") ? sinSeparadorFinal(p.database) : p.database);
        if (!p.host.isEmpty())
            db.setHostName(p.host);
        if (p.port > 0)
            db.setPort(p.port);
        if (!p.user.isEmpty())
            db.setUserName(p.user);
        db.setConnectOptions(opcionesConLimites(motor, p.driver, p));
        if (!db.open()) {
            result->failure = errorDelControlador(db.lastError(), p.driver, ErrConnection,
                                                  QStringLiteral("No se puede abrir la base de la entidad «%1» "
                                                                 "(archivo de parámetros «%2»): ")
                                                      .arg(entity, file));
        } else {
            try {
                result->canal = std::make_shared<Canal>(name, entity, prepararSesion(db, motor, entity, p));
            } catch (const AutomationError &e) {
                result->failure = e;
            }
        }
        if (result->failure) {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
    };
    // The drivers keep the connect limit themselves; the waiter steps in
    // only when they do not, or when the session's set-up gets no answer.
    const qint64 limit = p.timeoutConexion > 0 ? qint64(p.timeoutConexion) * 1000 + 500 : -1;
    try {
        m_worker->run(job, limit, {}, 500);
    } catch (const Worker::Abandoned &) {
        m_worker->post([result] {
            if (result->canal)
                result->canal->cerrar();
        });
        throw AutomationError(ErrLimitExpired,
                              QStringLiteral("La base de datos de la entidad «%1» no respondió dentro del límite de %2 "
                                             "s para conectarse (timeout_conexion, archivo de parámetros «%3»)")
                                  .arg(entity)
                                  .arg(p.timeoutConexion)
                                  .arg(m_file));
    }
    if (result->failure)
        throw *result->failure;
    const qint64 statementLimit = p.timeoutSentencia > 0 ? qint64(p.timeoutSentencia) * 1000 + 500 : -1;
    ObjectRef connection = std::make_shared<Conexion>(m_worker, result->canal, statementLimit, p.timeoutSentencia);
    m_open.insert(claveEntidad(entity), connection);
    return connection;
}

} // namespace qvx
