/*
 * Runs a prepared one-parameter statement through the ODBC API on a connection that Qt already
 * holds open. odbcHandle takes the raw connection handle out of Qt's QVariant, the constructor
 * allocates and prepares a statement on it, and run can then be called repeatedly with a new value
 * each time. The statement handle is the state they share, and it belongs to the object; the
 * connection handle is only borrowed and must outlive it. ODBC failures become an AutomationError
 * built from the driver's diagnostic records.
 */
#include "Odbc.h"

#include "Errores.h"

#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include "ClientLibraries.h"

using automation::AutomationError;

namespace qvx
{
namespace
{

// The casts between QChar data and SQLWCHAR buffers below depend on this; a driver manager with
// four-byte wide characters must fail to compile.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 units");

// Every diagnostic record of a handle, joined; the first record's native
// error number, or 0.
QString diagnostics(SQLSMALLINT type, SQLHANDLE handle, int *native)
{
    QStringList texts;
    *native = 0;
    // ODBC numbers diagnostic records from 1. The loop stops at the first one it cannot get, and
    // after eight at the latest.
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
        // length is the full message's, even when the buffer cut it short: with a 512-unit buffer,
        // a 700-unit message yields 511 units, the last place holding the NUL.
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

} // namespace

void *odbcHandle(const QVariant &driverHandle)
{
    // The size check makes the pointer-sized read at the end valid.
    if (!driverHandle.isValid() || driverHandle.metaType().sizeOf() != sizeof(void *))
        return nullptr;
    const char *name = driverHandle.typeName();
    if (qstrcmp(name, "SQLHANDLE") != 0 && qstrcmp(name, "void*") != 0)
        return nullptr;
    return *static_cast<void *const *>(driverHandle.constData());
}

OdbcDelete::OdbcDelete(void *hdbc, const QString &text, bool wide) : m_wide(wide)
{
    if (!odbcApi())
        throw AutomationError(ErrDriver, QStringLiteral("No se encontró el administrador de controladores ODBC "
                                                        "(libodbc) con las funciones que el componente usa"));
    SQLHANDLE stmt = SQL_NULL_HANDLE;
    if (!hdbc || !SQL_SUCCEEDED(odbcApi()->SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &stmt))) {
        int native = 0;
        // No statement exists yet, so the reason is recorded on the connection handle.
        const QString why = hdbc ? diagnostics(SQL_HANDLE_DBC, hdbc, &native) : QString();
        throw AutomationError(native != 0 ? native : ErrStatement,
                              why.isEmpty() ? QStringLiteral("El controlador ODBC no pudo preparar la sentencia; la "
                                                             "conexión con la base de datos pudo haberse perdido")
                                            : why);
    }
    m_stmt = stmt;
    QString copy = text;
    const SQLRETURN r =
        odbcApi()->SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR *>(copy.data()), SQLINTEGER(copy.size()));
    if (!SQL_SUCCEEDED(r)) {
        // The diagnostics go away with the handle, so they are read before it is freed. It is
        // freed here because a constructor that throws never reaches the destructor.
        const AutomationError e = failure(stmt, QStringLiteral("El controlador ODBC no pudo preparar la sentencia"));
        odbcApi()->SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        m_stmt = nullptr;
        throw e;
    }
}

OdbcDelete::~OdbcDelete()
{
    if (m_stmt)
        odbcApi()->SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
}

void OdbcDelete::cancel()
{
    if (m_stmt)
        odbcApi()->SQLCancel(m_stmt);
}

qlonglong OdbcDelete::run(const QString &value)
{
    QString wide = value;
    QByteArray narrow = m_wide ? QByteArray() : value.toUtf8();
    const qsizetype units = m_wide ? wide.size() : narrow.size();
    // An empty value still declares a column size of 1, while its byte length stays 0.
    const SQLULEN size = SQLULEN(std::max<qsizetype>(units, 1));
    // A wide "123" has size 3 and 6 bytes; a narrow "ñ" has size 2 and 2 bytes. The driver reads
    // this variable and the value's buffer at SQLExecute, so both must live until then.
    SQLLEN bytes = SQLLEN(m_wide ? units * qsizetype(sizeof(SQLWCHAR)) : units);
    SQLRETURN r = m_wide ? odbcApi()->SQLBindParameter(m_stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                                       size > 254 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0,
                                                       reinterpret_cast<SQLWCHAR *>(wide.data()), bytes, &bytes)
                         : odbcApi()->SQLBindParameter(m_stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR,
                                                       size > 254 ? SQL_LONGVARCHAR : SQL_VARCHAR, size, 0,
                                                       narrow.data(), bytes, &bytes);
    if (!SQL_SUCCEEDED(r))
        throw failure(m_stmt, QStringLiteral("El controlador ODBC no aceptó el valor del número"));
    r = odbcApi()->SQLExecute(m_stmt);
    // A searched DELETE that matches no row answers SQL_NO_DATA.
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
        const AutomationError e =
            failure(m_stmt, QStringLiteral("el controlador no informó el motivo; la conexión con la base de datos pudo "
                                           "haberse perdido"));
        // Runs after failure has read the diagnostics, since a further call on the handle discards
        // them.
        odbcApi()->SQLFreeStmt(m_stmt, SQL_CLOSE);
        odbcApi()->SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
        throw e;
    }
    SQLLEN rows = 0;
    const SQLRETURN counted = r == SQL_NO_DATA ? SQLRETURN(SQL_SUCCESS) : odbcApi()->SQLRowCount(m_stmt, &rows);
    odbcApi()->SQLFreeStmt(m_stmt, SQL_CLOSE);
    // Drops the bound pointers to this call's locals, leaving the prepared statement ready for the
    // next value.
    odbcApi()->SQLFreeStmt(m_stmt, SQL_RESET_PARAMS);
    // A driver that cannot tell the count answers -1. The statement has already executed by then,
    // and this error does not undo it.
    if (!SQL_SUCCEEDED(counted) || rows < 0)
        throw AutomationError(ErrStatement, QStringLiteral("El controlador ODBC no informó cuántas filas borró la "
                                                           "sentencia"));
    return qlonglong(rows);
}

} // namespace qvx
