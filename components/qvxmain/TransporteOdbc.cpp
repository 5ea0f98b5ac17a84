// The ODBC API, on the handle of Qt's ODBC driver. Qt 6.4's driver binds a
// string with its terminating NUL counted in the length, which MariaDB's
// ODBC driver sends on as part of the value: the number would then match no
// row. So the deletion is bound and executed here, with the value's exact
// length. The engine behind the DSN is known only once connected.
#include "ClientLibraries.h"
#include "Errores.h"
#include "Transporte.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

// Windows' ODBC headers take their types from <windows.h>.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using automation::AutomationError;

namespace qvx
{
namespace
{

#define QVX_ODBC_FUNCTIONS(X)                                                                                          \
    X(SQLAllocHandle)                                                                                                  \
    X(SQLBindParameter)                                                                                                \
    X(SQLCancel)                                                                                                       \
    X(SQLExecDirectW)                                                                                                  \
    X(SQLFreeHandle)                                                                                                   \
    X(SQLFetch)                                                                                                        \
    X(SQLFreeStmt)                                                                                                     \
    X(SQLGetData)                                                                                                      \
    X(SQLGetDiagRecW)                                                                                                  \
    X(SQLGetInfoW)                                                                                                     \
    X(SQLNumResultCols)                                                                                                \
    X(SQLRowCount)

struct OdbcApi {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_ODBC_FUNCTIONS(QVX_POINTER)
#undef QVX_POINTER
};

// The driver manager's functions; null when it or one of them is missing.
const OdbcApi *odbcApi()
{
    static const OdbcApi *api = [] {
#ifdef Q_OS_WIN
        static QLibrary library(QStringLiteral("odbc32"));
#else
        static QLibrary library(QStringLiteral("odbc"), 2);
#endif
        static OdbcApi found;
        const bool ok = resolverFunciones(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_ODBC_FUNCTIONS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        return ok ? &found : nullptr;
    }();
    return api;
}

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 units");

// Every diagnostic record of a handle, joined; the first record's native
// error number, or 0.
QString diagnostics(SQLSMALLINT type, SQLHANDLE handle, int *native)
{
    QStringList texts;
    *native = 0;
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLWCHAR message[SQL_MAX_MESSAGE_LENGTH] = {};
        SQLINTEGER code = 0;
        SQLSMALLINT length = 0;
        const SQLRETURN r =
            odbcApi()->SQLGetDiagRecW(type, handle, i, state, &code, message, SQL_MAX_MESSAGE_LENGTH, &length);
        if (!SQL_SUCCEEDED(r))
            break;
        if (i == 1)
            *native = int(code);
        const qsizetype chars = std::min<qsizetype>(length, SQL_MAX_MESSAGE_LENGTH - 1);
        texts << QString::fromUtf16(reinterpret_cast<const char16_t *>(message), chars).trimmed();
    }
    return texts.join(QStringLiteral("; "));
}

AutomationError failure(SQLHANDLE stmt, const QString &fallback)
{
    int native = 0;
    QString text = stmt ? diagnostics(SQL_HANDLE_STMT, stmt, &native) : QString();
    if (text.isEmpty())
        text = fallback;
    return AutomationError(native != 0 ? native : ErrStatement, text);
}

// The deletions' statement handle on the connection handle. Each deletion
// goes with its values bound in one SQLExecDirect: a driver then has no
// statement of its own to keep on the server, prepare apart or free again
// when the connection closes (psqlODBC sends its Parse, Bind and Execute
// together, and no DEALLOCATE; MariaDB's driver its prepare and execute).
class OdbcDelete
{
public:
    // wide: the driver takes UTF-16 values (else UTF-8 bytes, as Qt sends
    // them to an 8-bit driver). Raises an AutomationError with the driver's
    // diagnostics on failure.
    OdbcDelete(void *hdbc, bool wide);
    ~OdbcDelete();
    OdbcDelete(const OdbcDelete &) = delete;
    OdbcDelete &operator=(const OdbcDelete &) = delete;

    // Binds value to each of the first veces parameters of text (its
    // parameters all "?"), executes it, and answers the rows the statement
    // deleted. With fuera, text returns one row for each row it deleted,
    // whose one column is 0 where the deletion ran outside any transaction;
    // *fuera then says whether it deleted rows and every one answered 0.
    qlonglong run(const QString &text, const QString &value, int veces, bool *fuera = nullptr);
    // From another thread while run waits: asks the driver to cancel. Does
    // nothing once the handle is freed.
    void cancel();
    // On the connection's thread, before the connection closes (which frees
    // its statements with it): frees the handle now. A cancel still running
    // on another thread is waited for; the handle is never freed under it,
    // nor used after the connection is gone by a cancel thread that outlives
    // the transport.
    void liberar();

private:
    std::mutex m_mutex; // m_stmt against a cancel on another thread
    void *m_stmt = nullptr;
    bool m_wide;
};

void *odbcHandle(const QVariant &driverHandle)
{
    if (!driverHandle.isValid() || driverHandle.metaType().sizeOf() != sizeof(void *))
        return nullptr;
    const char *name = driverHandle.typeName();
    if (qstrcmp(name, "SQLHANDLE") != 0 && qstrcmp(name, "void*") != 0)
        return nullptr;
    return *static_cast<void *const *>(driverHandle.constData());
}

OdbcDelete::OdbcDelete(void *hdbc, bool wide) : m_wide(wide)
{
    if (!odbcApi())
        throw AutomationError(ErrDriver, QStringLiteral("No se encontró el administrador de controladores ODBC "
                                                        "(libodbc) con las funciones que el componente usa"));
    SQLHANDLE stmt = SQL_NULL_HANDLE;
    if (!hdbc || !SQL_SUCCEEDED(odbcApi()->SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &stmt))) {
        int native = 0;
        const QString why = hdbc ? diagnostics(SQL_HANDLE_DBC, hdbc, &native) : QString();
        throw AutomationError(native != 0 ? native : ErrStatement,
                              why.isEmpty() ? QStringLiteral("El controlador ODBC no pudo preparar la sentencia; la "
                                                             "conexión con la base de datos pudo haberse perdido")
                                            : why);
    }
    m_stmt = stmt;
}

OdbcDelete::~OdbcDelete() { liberar(); }

void OdbcDelete::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stmt)
        odbcApi()->SQLCancel(m_stmt);
}

void OdbcDelete::liberar()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stmt)
        odbcApi()->SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
    m_stmt = nullptr;
}

qlonglong OdbcDelete::run(const QString &text, const QString &value, int veces, bool *fuera)
{
    QString wide = value;
    QByteArray narrow = m_wide ? QByteArray() : value.toUtf8();
    const qsizetype units = m_wide ? wide.size() : narrow.size();
    const SQLULEN size = SQLULEN(std::max<qsizetype>(units, 1));
    // Every parameter is the same value: they share its buffer and length.
    SQLLEN bytes = SQLLEN(m_wide ? units * qsizetype(sizeof(SQLWCHAR)) : units);
    SQLRETURN r = SQL_SUCCESS;
    for (int i = 1; i <= veces && SQL_SUCCEEDED(r); ++i)
        r = m_wide ? odbcApi()->SQLBindParameter(m_stmt, SQLUSMALLINT(i), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                                 size > 254 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0,
                                                 reinterpret_cast<SQLWCHAR *>(wide.data()), bytes, &bytes)
                   : odbcApi()->SQLBindParameter(m_stmt, SQLUSMALLINT(i), SQL_PARAM_INPUT, SQL_C_CHAR,
                                                 size > 254 ? SQL_LONGVARCHAR : SQL_VARCHAR, size, 0, narrow.data(),
                                                 bytes, &bytes);
    if (!SQL_SUCCEEDED(r))
        throw failure(m_stmt, QStringLiteral("El controlador ODBC no aceptó el valor del número"));
    QString statement = text;
    r = odbcApi()->SQLExecDirectW(m_stmt, reinterpret_cast<SQLWCHAR *>(statement.data()), SQLINTEGER(statement.size()));
    // A searched DELETE that matches no row answers SQL_NO_DATA.
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
        const AutomationError e =
            failure(m_stmt, QStringLiteral("el controlador no informó el motivo; la conexión con la base de datos pudo "
                                           "haberse perdido"));
        odbcApi()->SQLFreeStmt(m_stmt, SQL_CLOSE);
        odbcApi()->SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
        throw e;
    }
    SQLLEN rows = 0;
    SQLSMALLINT columns = 0;
    SQLRETURN counted = SQL_SUCCESS;
    if (fuera) {
        *fuera = false;
        bool abierta = false;
        if (r != SQL_NO_DATA && SQL_SUCCEEDED(odbcApi()->SQLNumResultCols(m_stmt, &columns)) && columns == 1) {
            while (SQL_SUCCEEDED(r = odbcApi()->SQLFetch(m_stmt))) {
                SQLINTEGER flag = 1;
                SQLLEN length = 0;
                if (!SQL_SUCCEEDED(odbcApi()->SQLGetData(m_stmt, 1, SQL_C_SLONG, &flag, 0, &length)) ||
                    length == SQL_NULL_DATA || flag != 0)
                    abierta = true;
                ++rows;
            }
            if (r != SQL_NO_DATA) {
                const AutomationError e =
                    failure(m_stmt, QStringLiteral("el controlador no entregó las filas borradas; "
                                                   "la conexión con la base de datos pudo "
                                                   "haberse perdido"));
                odbcApi()->SQLFreeStmt(m_stmt, SQL_CLOSE);
                odbcApi()->SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
                throw e;
            }
        } else if (r != SQL_NO_DATA) {
            counted = odbcApi()->SQLRowCount(m_stmt, &rows);
        }
        *fuera = rows > 0 && !abierta;
    } else if (r != SQL_NO_DATA) {
        counted = odbcApi()->SQLRowCount(m_stmt, &rows);
    }
    odbcApi()->SQLFreeStmt(m_stmt, SQL_CLOSE);
    odbcApi()->SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
    if (!SQL_SUCCEEDED(counted) || rows < 0)
        throw AutomationError(ErrStatement, QStringLiteral("El controlador ODBC no informó cuántas filas borró la "
                                                           "sentencia"));
    return qlonglong(rows);
}

// The transport itself: Qt's ODBC driver opens the connection and runs the
// session's set-up; the deletions go through OdbcDelete on its handle.
class TransporteOdbc final : public Transporte
{
public:
    TransporteOdbc(QString connectionName, QString entity) : Transporte(std::move(connectionName), std::move(entity)) {}

    // A DSN's own statements run while it connects: the DSN and the
    // connection string are checked first against what MariaDB's, MySQL's
    // and PostgreSQL's ODBC drivers read.
    QString opcionInsegura(const Parametros &p) const override
    {
        const Entradas attributes = atributosOdbc(p.database);
        QString option;
        for (const auto &entry : attributes)
            if (entry.first == QLatin1String("FILEDSN")) // a file DSN's keys are not read here
                option = entry.first;
        if (option.isEmpty())
            option = perfilMySQLoMariaDB()->opcionInsegura(attributes);
        if (option.isEmpty())
            option = perfilPostgres()->opcionInsegura(attributes);
        return option;
    }

    // A connection string keeps only its DSN, DRIVER and DATABASE entries,
    // read as the drivers read them (braces and all), so no password or
    // other secret leaves.
    QString baseParaElRegistro(const Parametros &p) const override
    {
        if (!p.database.contains(QLatin1Char('=')))
            return p.database;
        QStringList kept, written;
        const Entradas list = entradas(p.database, true, &written);
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list[i].first == QLatin1String("DSN") || list[i].first == QLatin1String("DRIVER") ||
                list[i].first == QLatin1String("DATABASE"))
                kept << written[i];
        return kept.join(QLatin1Char(';'));
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return nullptr; }

    std::shared_ptr<const Perfil> identificar(std::shared_ptr<const Perfil>) override
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
        std::shared_ptr<const Perfil> perfil = perfilOtro();
        switch (db.driver()->dbmsType()) {
        case QSqlDriver::PostgreSQL:
            perfil = perfilPostgres();
            break;
        case QSqlDriver::MySqlServer:
            perfil = esMariaDB(db) ? perfilMariaDB() : perfilMySQLoMariaDB();
            break;
        case QSqlDriver::MSSqlServer:
            perfil = perfilSqlServer();
            break;
        case QSqlDriver::UnknownDbms:
            perfil = esMariaDB(db) ? perfilMariaDB() : probe();
            break;
        default:
            break;
        }
        // The probes go first: one that fails inside a transaction that the
        // driver's settings opened makes the driver roll back, and with it
        // every SET that the profile's set-up makes after it.
        m_highest = highestCarried();
        m_devuelve = perfil == perfilMariaDB() && devuelveSinTransaccion(db);
        return perfil;
    }

    char32_t mayorTransmitido() const override { return m_highest; }

    std::optional<qlonglong> enviar(const Envio &e) override
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
        if (!m_sentencia)
            m_sentencia = std::make_shared<OdbcDelete>(odbcHandle(db.driver()->handle()),
                                                       db.driver()->hasFeature(QSqlDriver::Unicode));
        const std::shared_ptr<OdbcDelete> statement = m_sentencia;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enCurso = statement;
        }
        const auto done = qScopeGuard([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enCurso.reset();
        });
        m_confirmado = false;
        try {
            if (!m_devuelve)
                return statement->run(e.texto, e.valor, e.vecesValor);
            return statement->run(e.texto + QStringLiteral(" RETURNING @@in_transaction"), e.valor, e.vecesValor,
                                  &m_confirmado);
        } catch (const AutomationError &) {
            // A handle whose statement failed is not trusted again: the next
            // deletion gets a new one.
            m_sentencia->liberar();
            m_sentencia.reset();
            throw;
        }
    }

    // A deletion that answered its own proof, every row it deleted outside
    // any transaction, needs no query after it; any other is asked.
    void comprobarConfirmado(const Perfil &perfil, const QString &tabla) override
    {
        if (!m_confirmado)
            Transporte::comprobarConfirmado(perfil, tabla);
    }

    void interrumpir() override
    {
        std::shared_ptr<OdbcDelete> running;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            running = m_enCurso;
        }
        if (running)
            std::thread([running] { running->cancel(); }).detach();
    }

protected:
    QString driver() const override { return QStringLiteral("QODBC"); }

    QString opcionesDeConexion(const Parametros &p, const Perfil *) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        parts << QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(p.timeoutConexion);
        return parts.join(QLatin1Char(';'));
    }

    // Qt's ODBC driver counts a connection string's terminating NUL in the
    // length it gives the driver manager, and MariaDB's ODBC driver reads
    // what follows a last ";" (the NUL alone) as one more attribute, which it
    // refuses, and with it the whole string. An empty last attribute means
    // nothing to any driver, so it is left out.
    QString nombreDeBase(const Parametros &p) const override
    {
        QString database = p.database;
        while (!database.isEmpty() && (database.back() == QLatin1Char(';') || database.back().isSpace()))
            database.chop(1);
        return database;
    }

    void alCerrar() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enCurso.reset();
        }
        // A cancel thread may still hold the statement: its handle goes now,
        // while its connection is open.
        if (m_sentencia)
            m_sentencia->liberar();
        m_sentencia.reset();
    }

private:
    // MariaDB's ODBC driver names the server it reached, from the server's
    // greeting, as "MariaDB" (Qt does not recognise the name): the driver
    // tells it without a query, and the server's own version need not be
    // asked either. A driver that reaches MySQL says "MySQL".
    static bool esMariaDB(const QSqlDatabase &db)
    {
        void *hdbc = odbcHandle(db.driver()->handle());
        if (!hdbc || !odbcApi())
            return false;
        SQLWCHAR name[64] = {};
        SQLSMALLINT bytes = 0;
        if (!SQL_SUCCEEDED(odbcApi()->SQLGetInfoW(hdbc, SQL_DBMS_NAME, name, SQLSMALLINT(sizeof(name)), &bytes)))
            return false;
        const qsizetype units = std::clamp<qsizetype>(bytes / qsizetype(sizeof(SQLWCHAR)), 0, 63);
        return QString::fromUtf16(reinterpret_cast<const char16_t *>(name), units)
            .contains(QLatin1String("MariaDB"), Qt::CaseInsensitive);
    }

    // MariaDB (10.3 and later, which have @@in_transaction) answers a
    // DELETE's RETURNING clause row by row with the session's state as it
    // deletes: @@in_transaction is 0 inside a statement that autocommit
    // commits at its end, and 1 once a BEGIN or autocommit turned off put
    // the statement inside a transaction, the first one of it included. So
    // a deletion whose every row answers 0 is committed as it ends (a commit
    // that fails fails the statement), proven in its own round trip. The
    // version comes from the server's greeting, through the driver.
    static bool devuelveSinTransaccion(const QSqlDatabase &db)
    {
        void *hdbc = odbcHandle(db.driver()->handle());
        if (!hdbc || !odbcApi())
            return false;
        SQLWCHAR text[64] = {};
        SQLSMALLINT bytes = 0;
        if (!SQL_SUCCEEDED(odbcApi()->SQLGetInfoW(hdbc, SQL_DBMS_VER, text, SQLSMALLINT(sizeof(text)), &bytes)))
            return false;
        const qsizetype units = std::clamp<qsizetype>(bytes / qsizetype(sizeof(SQLWCHAR)), 0, 63);
        const QString version = QString::fromUtf16(reinterpret_cast<const char16_t *>(text), units);
        const QStringList parts = version.section(QLatin1Char('-'), 0, 0).split(QLatin1Char('.'));
        bool ok = false, okMinor = false;
        const int major = parts.value(0).toInt(&ok);
        const int minor = parts.value(1).toInt(&okMinor);
        return ok && okMinor && (major > 10 || (major == 10 && minor >= 3));
    }

    // An ODBC driver whose engine Qt does not recognise by its SQL_DBMS_NAME
    // (MariaDB's own ODBC driver, for one): the engine is found by asking
    // for what only MariaDB/MySQL or only PostgreSQL can answer. The probes
    // only read; ODBC connections are in autocommit, so a refused probe
    // leaves no aborted transaction behind.
    std::shared_ptr<const Perfil> probe()
    {
        if (consulta(QStringLiteral("SELECT @@SESSION.sql_mode"), nullptr, nullptr))
            return perfilMySQLoMariaDB();
        if (consulta(QStringLiteral("SHOW standard_conforming_strings"), nullptr, nullptr))
            return perfilPostgres();
        return perfilOtro();
    }

    // An ODBC driver of 8 bits gets the statement through the driver
    // manager's conversion, which, for what it cannot convert (characters
    // outside the BMP, written as surrogate pairs, among them), keeps only
    // the low byte of each UTF-16 unit: U+19C4F (D827 DC4F) arrives as a
    // quote and an "O". A probe whose characters come back changed, or that
    // fails, marks the range the connection cannot carry.
    // Both ranges go in one probe first; only a connection that does not
    // carry them both is asked about the BMP alone.
    char32_t highestCarried()
    {
        const auto carries = [this](const QString &probe) {
            QString answer;
            return consulta(QStringLiteral("SELECT '%1'").arg(probe), &answer, nullptr) && answer == probe;
        };
        const QString bmp = QStringLiteral("Łñ€ħ\u5C27\uFF07");
        if (carries(bmp + QStringLiteral("\U0001F600\U00019C4F")))
            return 0x10FFFF;
        return carries(bmp) ? 0xFFFF : 0x7F;
    }

    char32_t m_highest = 0x10FFFF;
    // The deletions carry their own commit proof (MariaDB), and the last one
    // proved it.
    bool m_devuelve = false;
    bool m_confirmado = false;
    // The deletions' statement handle, made at the first deletion.
    std::shared_ptr<OdbcDelete> m_sentencia;
    // The statement that runs, which interrumpir() reaches.
    std::mutex m_mutex;
    std::shared_ptr<OdbcDelete> m_enCurso;
};

} // namespace

std::unique_ptr<Transporte> transporteOdbc(const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteOdbc>(connectionName, entity);
}

} // namespace qvx
