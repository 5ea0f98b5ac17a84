/*
 * Loads the PostgreSQL and ODBC client libraries at run time and fills a table of function
 * pointers for each. Each accessor gives resolve a lambda that walks its function list, and hands
 * out the table only when every name was found.
 */
#include "ClientLibraries.h"

#include <QtCore/QLibrary>

namespace qvx
{
namespace
{

// Resolves each function from the library; false when any is
// missing. The library stays loaded for the process.
template <typename Each> bool resolve(QLibrary &library, Each each)
{
    if (!library.load())
        return false;
    bool all = true;
    each([&](auto &pointer, const char *name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(library.resolve(name));
        // After a miss the remaining names are still looked up, but all stays false.
        all = all && pointer;
    });
    return all;
}

} // namespace

#ifdef QVX_CON_LIBPQ
const Libpq *libpq()
{
    // This initializer runs once, even under concurrent first calls, so a null from a failed load
    // is kept and not retried.
    static const Libpq *api = [] {
        static QLibrary library(QStringLiteral("pq"), 5);
        static Libpq found;
        const bool ok = resolve(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_LIBPQ_FUNCTIONS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        return ok ? &found : nullptr;
    }();
    return api;
}
#endif

const OdbcApi *odbcApi()
{
    static const OdbcApi *api = [] {
#ifdef Q_OS_WIN
        static QLibrary library(QStringLiteral("odbc32"));
#else
        static QLibrary library(QStringLiteral("odbc"), 2);
#endif
        static OdbcApi found;
        const bool ok = resolve(library, [&](auto &&set) {
#define QVX_RESOLVE(name) set(found.name, #name);
            QVX_ODBC_FUNCTIONS(QVX_RESOLVE)
#undef QVX_RESOLVE
        });
        return ok ? &found : nullptr;
    }();
    return api;
}

} // namespace qvx
