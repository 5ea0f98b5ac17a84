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
//
// A deletion that keeps its rows goes as DELETE ... RETURNING * through
// SQLite's own statement on the same handle, not through Qt's query, which
// would hand a REAL on as a double, TEXT as UTF-16 and no declared type.
// SQLite makes every change of such a statement in its first step and
// buffers the rows it returns; in autocommit its transaction commits only at
// the step that ends it, after every row is in the program's hands. A death
// of the program before that step leaves the rows in the database (SQLite
// rolls the transaction back on the next open); a death after it, before the
// caller has kept the rows, loses them with the deletion done.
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
#include <memory>
#include <mutex>
#include <thread>

using automation::AutomationError;

namespace qvx
{
namespace
{

// The functions that read a deletion's rows; without them a deletion keeps
// none.
#define QVX_SQLITE_FILAS(X)                                                                                            \
    X(sqlite3_bind_text)                                                                                               \
    X(sqlite3_column_blob)                                                                                             \
    X(sqlite3_column_bytes)                                                                                            \
    X(sqlite3_column_count)                                                                                            \
    X(sqlite3_column_decltype)                                                                                         \
    X(sqlite3_column_double)                                                                                           \
    X(sqlite3_column_name)                                                                                             \
    X(sqlite3_column_text)                                                                                             \
    X(sqlite3_column_type)                                                                                             \
    X(sqlite3_errmsg)                                                                                                  \
    X(sqlite3_finalize)                                                                                                \
    X(sqlite3_get_autocommit)                                                                                          \
    X(sqlite3_prepare_v2)                                                                                              \
    X(sqlite3_step)

struct ApiSQLite {
    decltype(&::sqlite3_busy_handler) sqlite3_busy_handler = nullptr;
    decltype(&::sqlite3_interrupt) sqlite3_interrupt = nullptr;
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_SQLITE_FILAS(QVX_POINTER)
#undef QVX_POINTER
    bool filas = false;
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
#define QVX_ADDRESS(name) found.name = &::name;
        QVX_SQLITE_FILAS(QVX_ADDRESS)
#undef QVX_ADDRESS
        found.filas = true;
        return &found;
#else
        static QLibrary library(QStringLiteral("sqlite3"), 0);
        const bool ok = resolverFunciones(library, [&](auto &&set) {
            set(found.sqlite3_busy_handler, "sqlite3_busy_handler");
            set(found.sqlite3_interrupt, "sqlite3_interrupt");
        });
        if (!ok)
            return static_cast<const ApiSQLite *>(nullptr);
        found.filas = resolverFunciones(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_SQLITE_FILAS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        return static_cast<const ApiSQLite *>(&found);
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

    // DELETE ... RETURNING *, the value bound at each of its parameters;
    // each row read in full before the step that ends the statement and
    // commits it. A statement that fails at any step, that one included,
    // is rolled back whole and keeps nothing.
    std::optional<qlonglong> enviarGuardando(const Envio &e, const QString &, Resultado &r) override
    {
        if (!m_manejador)
            instalarManejador();
        m_espera.cancelada = false;
        const ApiSQLite *api = apiSQLite();
        sqlite3 *db = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            db = m_db;
        }
        if (!api || !api->filas || !db)
            return TransporteQtSql::enviar(e);

        sqlite3_stmt *prepared = nullptr;
        const QByteArray text = (e.texto + QStringLiteral(" RETURNING *")).toUtf8();
        int rc = api->sqlite3_prepare_v2(db, text.constData(), int(text.size()), &prepared, nullptr);
        const std::unique_ptr<sqlite3_stmt, decltype(api->sqlite3_finalize)> held(prepared, api->sqlite3_finalize);
        sqlite3_stmt *statement = held.get();
        if (rc != SQLITE_OK || !statement)
            throw fallo(db, rc);
        // The value outlives the statement: SQLite need not copy it (a null
        // destructor is SQLITE_STATIC).
        const QByteArray value = e.valor.toUtf8();
        for (int i = 1; i <= e.vecesValor; ++i)
            if ((rc = api->sqlite3_bind_text(statement, i, value.constData(), int(value.size()), nullptr)) != SQLITE_OK)
                throw fallo(db, rc);

        FilasGuardadas filas;
        const int n = api->sqlite3_column_count(statement);
        for (int c = 0; c < n; ++c) {
            filas.columnas << QString::fromUtf8(api->sqlite3_column_name(statement, c));
            filas.tipos << QString::fromUtf8(api->sqlite3_column_decltype(statement, c));
        }
        while ((rc = api->sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<Valor> fila;
            fila.reserve(std::size_t(n));
            for (int c = 0; c < n; ++c)
                fila.push_back(valor(*api, statement, c));
            filas.filas.push_back(std::move(fila));
        }
        if (rc != SQLITE_DONE)
            throw fallo(db, rc);
        // Outside a transaction of the session's own, the statement's end was
        // its commit.
        if (!api->sqlite3_get_autocommit(db))
            throw AutomationError(ErrNotCommitted,
                                  QStringLiteral("El borrado de la entidad «%1» no quedó confirmado: la sesión sigue "
                                                 "dentro de una transacción, que se deshace al cerrar la conexión; se "
                                                 "toma como no hecho")
                                      .arg(entity()));
        const auto contadas = qlonglong(filas.filas.size());
        r.guardadas = std::move(filas);
        r.completo = true;
        r.confirmadaAntes = false;
        return contadas;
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
    // The statement's failure as SQLite tells it, read before the statement
    // goes; the number is SQLite's code, as Qt's driver gives it.
    static AutomationError fallo(sqlite3 *db, int rc)
    {
        const ApiSQLite *api = apiSQLite();
        QString text = QString::fromUtf8(api->sqlite3_errmsg(db)).trimmed();
        if (text.isEmpty())
            text = QStringLiteral("SQLite no informó el motivo (código %1)").arg(rc);
        return AutomationError(rc != 0 ? rc : int(ErrStatement), text);
    }

    // The value of column c of the statement's row, in its storage class: an
    // integer as SQLite's decimal text, a REAL in 17 significant digits (what
    // SQLite's own text gives has 15, which can name another double), text
    // as its UTF-8 bytes, a BLOB as its bytes.
    static Valor valor(const ApiSQLite &api, sqlite3_stmt *statement, int c)
    {
        switch (api.sqlite3_column_type(statement, c)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
            return {Valor::Entero,
                    bytes(api.sqlite3_column_text(statement, c), api.sqlite3_column_bytes(statement, c))};
        case SQLITE_FLOAT:
            return {Valor::Real, QByteArray::number(api.sqlite3_column_double(statement, c), 'g', 17)};
        case SQLITE_BLOB: {
            // The pointer first, then its length, as SQLite asks.
            const void *data = api.sqlite3_column_blob(statement, c);
            return {Valor::Binario, bytes(data, api.sqlite3_column_bytes(statement, c))};
        }
        default:
            return {Valor::Texto, bytes(api.sqlite3_column_text(statement, c), api.sqlite3_column_bytes(statement, c))};
        }
    }

    static QByteArray bytes(const void *data, int size)
    {
        return size > 0 && data ? QByteArray(static_cast<const char *>(data), size) : QByteArray("");
    }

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
