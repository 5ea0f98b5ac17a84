#include "QvxMain.h"

#include "Conexion.h"
#include "Opciones.h"
#include "ParametrosSistema.h"
#include "Perfil.h"
#include "Transporte.h"
#include "Worker.h"

#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

using automation::AutomationError;
using automation::ObjectRef;
using automation::Value;

namespace qvx
{

namespace
{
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
    if (sameMember(member, QStringLiteral("describeEntity"))) {
        expectArgs(member, args, 1);
        return Value(QVariant(describeEntity(args.at(0).toString())));
    }
    throw unknownMember(member);
}

// What a record of the removal may say about the database, without
// connecting: the driver and what names the database (the transport says
// what of it may leave).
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
    const QString database = crearTransporte(it->driver, QString(), entity)->baseParaElRegistro(*it);
    return QVariantMap{{QStringLiteral("driver"), it->driver}, {QStringLiteral("database"), database}};
}

// No password is read from the parameter file: credentials come from the
// drivers' own stores. The file is found and read on a thread of its own,
// while the caller waits as it waits for a database: a share that stops
// answering fails the load within plazoLectura, the window alive meanwhile,
// and the thread left in the file system is abandoned. Its bytes are parsed
// in memory; no copy of them reaches a disk.
void QvxMain::loadParameters()
{
    struct Lectura {
        std::mutex mutex;
        QString path; // once known
        QHash<QString, Parametros> entities;
    };
    auto result = std::make_shared<Lectura>();
    const auto job = [result] {
        const QString path = archivoDeParametros();
        {
            std::lock_guard<std::mutex> lock(result->mutex);
            result->path = path;
        }
        QHash<QString, Parametros> entities = leerParametros(path);
        std::lock_guard<std::mutex> lock(result->mutex);
        result->entities = std::move(entities);
    };
    {
        Worker lector;
        try {
            lector.run(job, qint64(plazoLectura) * 1000, {}, 0);
        } catch (const Worker::Abandoned &) {
            std::lock_guard<std::mutex> lock(result->mutex);
            const QString where =
                result->path.isEmpty() ? archivosCandidatos().join(QStringLiteral("» o «")) : result->path;
            throw AutomationError(ErrParameterFile,
                                  QStringLiteral("No se pudo leer el archivo de parámetros «%1» del componente "
                                                 "QvxMain dentro del límite de %2 s: la carpeta que lo contiene no "
                                                 "responde")
                                      .arg(where, QString::number(plazoLectura)));
        }
    }
    std::lock_guard<std::mutex> lock(result->mutex);
    // The removal's entity is checked now, so that a file that cannot serve
    // it fails here once, not at each of the removal's statements.
    const QString entity = QString::fromLatin1(entidadDelBorrado);
    std::swap(m_entities, result->entities);
    std::swap(m_file, result->path);
    try {
        comprobarParametros(entity);
    } catch (...) {
        // A load that fails leaves the instance as it was.
        std::swap(m_entities, result->entities);
        std::swap(m_file, result->path);
        throw;
    }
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
    const Parametros &p = comprobarParametros(entity);
    const QString name = QStringLiteral("qvxmain-%1-%2").arg(m_instance).arg(claveEntidad(entity));
    std::unique_ptr<Transporte> transporte = crearTransporte(p.driver, name, entity);
    transporte->comprobarParametros(p, entity, m_file);
    comprobarOpciones(*transporte, p, entity);
    return abrirEnElTrabajador(std::move(transporte), p, entity);
}

// The entity's section, with a driver named that Qt SQL has.
const Parametros &QvxMain::comprobarParametros(const QString &entity) const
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
    return p;
}

// The connect options, by the engine's profile where the driver's name
// tells the engine, and the connection's own settings by its transport (an
// ODBC DSN, whose engine is known only once connected).
void QvxMain::comprobarOpciones(const Transporte &transporte, const Parametros &p, const QString &entity) const
{
    const auto unsafe = [&](const QString &option, const QString &where) {
        return AutomationError(
            ErrUnsafeOption,
            QStringLiteral("La opción %1 de %2 de la entidad «%3» (archivo de parámetros «%4») no se admite: una "
                           "reconexión, una orden propia del controlador o un valor que cada programa lee distinto "
                           "dejaría la sesión sin el modo de cadenas estándar")
                .arg(option, where, entity, m_file));
    };
    const std::shared_ptr<const Perfil> previo = transporte.perfilPrevio();
    const QString before = previo ? previo->opcionInsegura(entradas(p.options, false)) : QString();
    if (!before.isEmpty())
        throw unsafe(before, QStringLiteral("las opciones (options)"));
    const QString own = transporte.opcionInsegura(p);
    if (!own.isEmpty())
        throw unsafe(own, QStringLiteral("la conexión ODBC (DSN o cadena de conexión)"));
}

// Opened, set up and later used on the instance's worker thread. The job
// shares its result with whoever is left to read it: a job the caller gave up
// on still ends, and its connection is then closed.
ObjectRef QvxMain::abrirEnElTrabajador(std::unique_ptr<Transporte> transporte, const Parametros &p,
                                       const QString &entity)
{
    if (!m_worker)
        m_worker = std::make_shared<Worker>();
    struct Apertura {
        std::optional<AutomationError> failure;
        std::shared_ptr<Transporte> transporte;
        std::shared_ptr<Canal> canal;
    };
    auto result = std::make_shared<Apertura>();
    result->transporte = std::move(transporte);
    const QString file = m_file;
    const auto job = [result, entity, p, file] {
        Transporte &t = *result->transporte;
        try {
            const std::shared_ptr<const Perfil> previo = t.perfilPrevio();
            t.abrir(p, previo.get(),
                    QStringLiteral("No se puede abrir la base de la entidad «%1» (archivo de parámetros «%2»): ")
                        .arg(entity, file));
            const std::shared_ptr<const Perfil> motor = t.identificar(previo);
            const std::shared_ptr<const Perfil> perfil = motor->prepararSesion(t, entity, p, t.ajustesEnElArranque(p));
            t.comprobarSesion(*perfil);
            result->canal = std::make_shared<Canal>(result->transporte, perfil, entity);
        } catch (const AutomationError &e) {
            result->failure = e;
            t.cerrar();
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
                                  .arg(entity, QString::number(p.timeoutConexion), m_file));
    }
    if (result->failure)
        throw *result->failure;
    const qint64 statementLimit = p.timeoutSentencia > 0 ? qint64(p.timeoutSentencia) * 1000 + 500 : -1;
    ObjectRef connection = std::make_shared<Conexion>(m_worker, result->canal, statementLimit, p.timeoutSentencia);
    m_open.insert(claveEntidad(entity), connection);
    return connection;
}

} // namespace qvx
