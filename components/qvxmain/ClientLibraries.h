// How a transport reaches the database client library it calls directly, on
// the connections of Qt's drivers: found at run time, where Qt's driver has
// already loaded it, so that the component does not make a desk that only
// uses SQLite install a server's client library. Each transport lists its
// functions and resolves them with resolverFunciones.
#pragma once

#include <QtCore/QLibrary>

#include <type_traits>

namespace qvx
{

// Resolves each function from the library; false when any is missing. The
// library stays loaded for the process. each is called with a setter that
// takes a function pointer's reference and the function's name.
template <typename Each> bool resolverFunciones(QLibrary &library, Each each)
{
    if (!library.load())
        return false;
    bool all = true;
    each([&](auto &pointer, const char *name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(library.resolve(name));
        all = all && pointer;
    });
    return all;
}

} // namespace qvx
