// The careful client of bench/rtt: what a program written with care for the
// network would cost for one removal. For each dispatch number read from
// standard input (one a line) it opens one new connection, sends the same
// nineteen deletions as the component, each with the number bound and the
// key compared exactly as the component's profile compares it, reads each
// one's row count, and closes the connection; it prints the time from before
// the connection to after its close, in milliseconds, and the rows removed:
// "<ms> <rows>", or "error <text>" when a step failed.
//
//   tqv_cuidadoso pg CONNINFO
//       libpq in pipeline mode: every deletion sent at once, each followed by
//       its own sync, so each commits alone and a failed one leaves the next
//       to run; then the answers read in order.
//   tqv_cuidadoso mariadb HOST PORT USER DATABASE
//       the MariaDB C API over TCP, mariadb_stmt_execute_direct: one round
//       trip a statement (prepare and execute sent together); the commit read
//       from the status flags of each answer.
//   tqv_cuidadoso odbc-pg CONNECTION-STRING
//   tqv_cuidadoso odbc-mariadb CONNECTION-STRING
//       ODBC, SQLExecDirect with the number bound, autocommit on.
#include "removal/Mod_Main.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

struct Deletion {
    std::string table, column;
};

std::vector<Deletion> deletions()
{
    std::vector<Deletion> list;
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
        list.push_back({t.tabla, t.columna});
    return list;
}

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

// --- PostgreSQL through libpq ----------------------------------------------

long long removePg(const std::string &conninfo, const std::string &key)
{
    PGconn *conn = PQconnectdb(conninfo.c_str());
    struct Closer {
        PGconn *c;
        ~Closer() { PQfinish(c); }
    } closer{conn};
    if (PQstatus(conn) != CONNECTION_OK)
        fail(std::string("connect: ") + PQerrorMessage(conn));
    if (PQenterPipelineMode(conn) != 1)
        fail(std::string("pipeline: ") + PQerrorMessage(conn));
    const char *values[1] = {key.c_str()};
    const std::vector<Deletion> list = deletions();
    for (const Deletion &d : list) {
        const std::string sql = "DELETE FROM " + d.table + " WHERE " + d.column + " = $1 AND " + d.column +
                                "::text COLLATE \"C\" = $1::text";
        if (PQsendQueryParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0) != 1 ||
            PQpipelineSync(conn) != 1)
            fail(std::string("send: ") + PQerrorMessage(conn));
    }
    long long rows = 0;
    std::string errors;
    for (const Deletion &d : list) {
        PGresult *res = PQgetResult(conn);
        if (!res)
            fail("no answer for " + d.table);
        if (PQresultStatus(res) == PGRES_COMMAND_OK)
            rows += std::atoll(PQcmdTuples(res));
        else
            errors += d.table + ": " + PQresultErrorMessage(res);
        PQclear(res);
        // The end of this statement's results, then its sync: the statement
        // ran in a transaction of its own, which the sync committed.
        while ((res = PQgetResult(conn)) != nullptr)
            PQclear(res);
        res = PQgetResult(conn);
        const bool synced = res && PQresultStatus(res) == PGRES_PIPELINE_SYNC;
        PQclear(res);
        if (!synced)
            fail("no sync after " + d.table + ": " + PQerrorMessage(conn));
    }
    if (PQexitPipelineMode(conn) != 1 || PQtransactionStatus(conn) != PQTRANS_IDLE)
        fail(std::string("not idle at the end: ") + PQerrorMessage(conn));
    if (!errors.empty())
        fail(errors);
    return rows;
}

// --- MariaDB through its C API -----------------------------------------------

long long removeMariaDb(const std::string &host, unsigned port, const std::string &user, const std::string &db,
                        const std::string &key)
{
    MYSQL *my = mysql_init(nullptr);
    struct Closer {
        MYSQL *m;
        ~Closer() { mysql_close(m); }
    } closer{my};
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &tcp);
    if (!mysql_real_connect(my, host.c_str(), user.c_str(), nullptr, db.c_str(), port, nullptr, 0))
        fail(std::string("connect: ") + mysql_error(my));
    long long rows = 0;
    std::string errors;
    for (const Deletion &d : deletions()) {
        const std::string sql = "DELETE FROM " + d.table + " WHERE " + d.column + " = ? AND CAST(CONVERT(" + d.column +
                                " USING utf8mb4) AS BINARY) = CAST(CONVERT(? USING utf8mb4) AS BINARY)";
        MYSQL_STMT *stmt = mysql_stmt_init(my);
        if (!stmt)
            fail("statement handle");
        unsigned long length = key.size();
        MYSQL_BIND bind[2] = {};
        for (MYSQL_BIND &b : bind) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char *>(key.data());
            b.buffer_length = length;
            b.length = &length;
        }
        unsigned int count = 2;
        if (mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count) || mysql_stmt_bind_param(stmt, bind))
            fail(std::string("bind: ") + mysql_stmt_error(stmt));
        if (mariadb_stmt_execute_direct(stmt, sql.data(), sql.size()) != 0) {
            errors += d.table + ": " + mysql_stmt_error(stmt) + "\n";
        } else {
            rows += static_cast<long long>(mysql_stmt_affected_rows(stmt));
            unsigned int status = 0;
            if (mariadb_get_infov(my, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0)
                fail("no status flags");
            if ((status & SERVER_STATUS_AUTOCOMMIT) == 0 || (status & SERVER_STATUS_IN_TRANS) != 0)
                fail(d.table + ": not committed");
        }
        mysql_stmt_close(stmt);
    }
    if (!errors.empty())
        fail(errors);
    return rows;
}

// --- ODBC --------------------------------------------------------------------

std::string odbcError(SQLSMALLINT type, SQLHANDLE handle)
{
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len)))
        return std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(text);
    return "unknown ODBC error";
}

long long removeOdbc(const std::string &connection, bool pg, const std::string &key)
{
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    struct Closer {
        SQLHENV &e;
        SQLHDBC &d;
        bool &c;
        ~Closer()
        {
            if (c)
                SQLDisconnect(d);
            if (d != SQL_NULL_HDBC)
                SQLFreeHandle(SQL_HANDLE_DBC, d);
            if (e != SQL_NULL_HENV)
                SQLFreeHandle(SQL_HANDLE_ENV, e);
        }
    } closer{env, dbc, connected};
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
        fail("ODBC handles");
    std::string text = connection;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        fail("connect: " + odbcError(SQL_HANDLE_DBC, dbc));
    connected = true;
    long long rows = 0;
    std::string errors;
    for (const Deletion &d : deletions()) {
        const std::string sql = pg ? "DELETE FROM " + d.table + " WHERE " + d.column + " = ? AND " + d.column +
                                         "::text COLLATE \"C\" = ?::text"
                                   : "DELETE FROM " + d.table + " WHERE " + d.column + " = ? AND CAST(CONVERT(" +
                                         d.column +
                                         " USING utf8mb4) AS BINARY) = CAST(CONVERT(? USING utf8mb4) AS BINARY)";
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
            fail("statement handle: " + odbcError(SQL_HANDLE_DBC, dbc));
        SQLLEN length = static_cast<SQLLEN>(key.size());
        std::string value = key;
        for (SQLUSMALLINT n = 1; n <= 2; ++n)
            if (!SQL_SUCCEEDED(SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 16, 0, value.data(),
                                                length, &length)))
                fail("bind: " + odbcError(SQL_HANDLE_STMT, stmt));
        std::string statement = sql;
        const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(statement.data()), SQL_NTS);
        if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) {
            SQLLEN count = 0;
            if (SQL_SUCCEEDED(SQLRowCount(stmt, &count)) && count > 0)
                rows += count;
        } else {
            errors += d.table + ": " + odbcError(SQL_HANDLE_STMT, stmt) + "\n";
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    if (!errors.empty())
        fail(errors);
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string path = argc > 1 ? argv[1] : "";
    const bool known = (path == "pg" && argc == 3) || (path == "mariadb" && argc == 6) ||
                       ((path == "odbc-pg" || path == "odbc-mariadb") && argc == 3);
    if (!known) {
        std::fprintf(stderr, "uso: tqv_cuidadoso pg CONNINFO | mariadb HOST PORT USER DB | "
                             "odbc-pg|odbc-mariadb CADENA  (números de despacho por la entrada)\n");
        return 2;
    }
    if (path == "mariadb" && mysql_library_init(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "tqv_cuidadoso: mysql_library_init\n");
        return 1;
    }
    std::string key;
    while (std::getline(std::cin, key)) {
        if (key.empty())
            continue;
        try {
            const double t0 = nowMs();
            long long rows = 0;
            if (path == "pg")
                rows = removePg(argv[2], key);
            else if (path == "mariadb")
                rows = removeMariaDb(argv[2], static_cast<unsigned>(std::atoi(argv[3])), argv[4], argv[5], key);
            else
                rows = removeOdbc(argv[2], path == "odbc-pg", key);
            const double t1 = nowMs();
            std::printf("%.3f %lld\n", t1 - t0, rows);
        } catch (const std::exception &e) {
            std::string text = e.what();
            for (char &c : text)
                if (c == '\n')
                    c = ' ';
            std::printf("error %s\n", text.c_str());
        }
        std::fflush(stdout);
    }
    if (path == "mariadb")
        mysql_library_end();
    return 0;
}
