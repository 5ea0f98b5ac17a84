// The database client libraries that the component calls directly, on the
// connections of Qt's drivers: libpq under QPSQL, the ODBC driver manager
// under QODBC. They are found at run time, where Qt's driver has already
// loaded them, so that the component does not make a desk that only uses
// SQLite install a server's client library.
#pragma once

#ifdef QVX_CON_LIBPQ
#include <libpq-fe.h>
#endif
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

namespace qvx
{

#ifdef QVX_CON_LIBPQ
#define QVX_LIBPQ_FUNCTIONS(X)                                                                                         \
    X(PQcancel)                                                                                                        \
    X(PQclear)                                                                                                         \
    X(PQclientEncoding)                                                                                                \
    X(PQcmdTuples)                                                                                                     \
    X(PQerrorMessage)                                                                                                  \
    X(PQexecParams)                                                                                                    \
    X(PQfreeCancel)                                                                                                    \
    X(PQgetCancel)                                                                                                     \
    X(PQresultErrorField)                                                                                              \
    X(PQresultErrorMessage)                                                                                            \
    X(PQresultStatus)                                                                                                  \
    X(PQstatus)                                                                                                        \
    X(PQtransactionStatus)                                                                                             \
    X(pg_encoding_to_char)

struct Libpq {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_LIBPQ_FUNCTIONS(QVX_POINTER)
#undef QVX_POINTER
};

// libpq's functions; null when the library or one of them is missing.
const Libpq *libpq();
#endif

#define QVX_ODBC_FUNCTIONS(X)                                                                                          \
    X(SQLAllocHandle)                                                                                                  \
    X(SQLBindParameter)                                                                                                \
    X(SQLCancel)                                                                                                       \
    X(SQLExecute)                                                                                                      \
    X(SQLFreeHandle)                                                                                                   \
    X(SQLFreeStmt)                                                                                                     \
    X(SQLGetDiagRecW)                                                                                                  \
    X(SQLPrepareW)                                                                                                     \
    X(SQLRowCount)

struct OdbcApi {
#define QVX_POINTER(name) decltype(&::name) name = nullptr;
    QVX_ODBC_FUNCTIONS(QVX_POINTER)
#undef QVX_POINTER
};

// The driver manager's functions; null when it or one of them is missing.
const OdbcApi *odbcApi();

} // namespace qvx
