// SQLite through Qt's driver, which binds with SQLite's own parameters. The
// lock limit is the driver's busy timeout, a connect option, which the
// session's set-up reads back; before the first statement the transport puts
// a busy handler of its own in its place, keeping the same limit, because a
// statement waiting in SQLite's own busy wait cannot be cancelled:
// sqlite3_interrupt is seen only between the statement's steps, and a
// statement given up on would then take the lock and delete its rows once the
// other session let go, after the removal had been reported. Ours gives up as
// soon as the statement is interrupted.
//
// The handler is set on the driver's own sqlite3 handle. On Linux Qt's
// driver links the system's libsqlite3, found here at run time (the same
// library, already loaded). On Windows Qt's driver holds a copy of SQLite
// built in and exports none of it, so the component links the same SQLite
// (the same version and options, from the Windows tool chain) and calls its
// functions on the driver's handle; both functions only set fields of the
// handle, under its own mutex.
#include "ClientLibraries.h"
#include "Errores.h"
#include "TransporteQtSql.h"

#include <QtCore/QFileInfo>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using automation::AutomationError;

namespace qvx
{
namespace
{

struct ApiSQLite {
    decltype(&::sqlite3_busy_handler) sqlite3_busy_handler = nullptr;
    decltype(&::sqlite3_interrupt) sqlite3_interrupt = nullptr;
};

// SQLite's functions that the transport calls itself; null when they cannot
// be had.
const ApiSQLite *apiSQLite()
{
    static const ApiSQLite *api = []() -> const ApiSQLite * {
        static ApiSQLite found;
#ifdef Q_OS_WIN
        if (::sqlite3_initialize() != SQLITE_OK)
            return nullptr;
        found.sqlite3_busy_handler = &::sqlite3_busy_handler;
        found.sqlite3_interrupt = &::sqlite3_interrupt;
        return &found;
#else
        static QLibrary library(QStringLiteral("sqlite3"), 0);
        const bool ok = resolverFunciones(library, [&](auto &&set) {
            set(found.sqlite3_busy_handler, "sqlite3_busy_handler");
            set(found.sqlite3_interrupt, "sqlite3_interrupt");
        });
        return ok ? &found : nullptr;
#endif
    }();
    return api;
}

// The busy handler's state: the lock limit it keeps and whether the
// statement under way was interrupted.
struct Espera {
    std::atomic<bool> cancelada{false};
    std::chrono::milliseconds limite{0};
    std::chrono::steady_clock::time_point desde;
};

// Called by SQLite, on the worker, each time a lock it needs is held by
// another connection; veces counts the calls of this wait. Answers whether to
// try again. It sleeps in short steps, so that an interrupted statement gives
// up within a few milliseconds.
int esperarBloqueo(void *arg, int veces)
{
    auto *espera = static_cast<Espera *>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (veces == 0)
        espera->desde = now;
    if (espera->cancelada.load())
        return 0;
    const auto left = espera->limite - std::chrono::duration_cast<std::chrono::milliseconds>(now - espera->desde);
    if (left <= std::chrono::milliseconds(0))
        return 0;
    const std::chrono::milliseconds step(1 << std::min(veces, 4));
    std::this_thread::sleep_for(std::min(left, step));
    return espera->cancelada.load() ? 0 : 1;
}

class TransporteSQLite final : public TransporteQtSql
{
public:
    TransporteSQLite(QString connectionName, QString entity)
        : TransporteQtSql(QStringLiteral("QSQLITE"), std::move(connectionName), std::move(entity))
    {
    }

    // SQLite would create a missing file; the component never creates a
    // database, so a missing one is an error.
    void comprobarParametros(const Parametros &p, const QString &entity, const QString &file) const override
    {
        const bool uri = p.options.contains(QLatin1String("QSQLITE_OPEN_URI"));
        if (p.database.isEmpty() ||
            (!uri && p.database != QLatin1String(":memory:") && !QFileInfo(p.database).isFile()))
            throw AutomationError(ErrConnection,
                                  QStringLiteral("No existe la base SQLite «%1» de la entidad «%2» (archivo de "
                                                 "parámetros «%3»)")
                                      .arg(p.database, entity, file));
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilSQLite(); }

    std::optional<qlonglong> enviar(const Envio &e) override
    {
        if (!m_manejador)
            instalarManejador();
        m_espera.cancelada = false;
        return TransporteQtSql::enviar(e);
    }

    // A busy wait gives up at its next step; a statement that is running
    // stops at its next step.
    void interrumpir() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_espera.cancelada = true;
        if (m_db)
            apiSQLite()->sqlite3_interrupt(m_db);
    }

protected:
    void alAbrir() override
    {
        const QVariant handle = QSqlDatabase::database(connectionName(), false).driver()->handle();
        if (!apiSQLite() || !handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_db = *static_cast<sqlite3 *const *>(handle.constData());
    }

    void alCerrar() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_db = nullptr;
        }
        TransporteQtSql::alCerrar();
    }

    QString opcionesDeConexion(const Parametros &p, const Perfil *) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        parts << QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(sqliteBusyMs(p.timeoutBloqueo));
        return parts.join(QLatin1Char(';'));
    }

private:
    // Once the session's set-up has proved the driver's busy timeout: the
    // handler takes its place with the same limit. Without SQLite's
    // functions the driver's own wait stays, which a cancel cannot cut: a
    // statement given up on is then reported of unknown outcome.
    void instalarManejador()
    {
        m_manejador = true;
        QString value;
        bool ok = false;
        if (!consulta(QStringLiteral("PRAGMA busy_timeout"), &value, nullptr))
            return;
        const int ms = value.toInt(&ok);
        if (!ok)
            return;
        m_espera.limite = std::chrono::milliseconds(ms);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_db)
            apiSQLite()->sqlite3_busy_handler(m_db, &esperarBloqueo, &m_espera);
    }

    // The driver's handle, which interrumpir reaches from the caller's
    // thread; null once closed.
    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
    Espera m_espera;
    bool m_manejador = false;
};

} // namespace

std::unique_ptr<Transporte> transporteSQLite(const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteSQLite>(connectionName, entity);
}

} // namespace qvx
