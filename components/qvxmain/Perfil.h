// What the component knows of each database engine, apart from the wire that
// reaches it: the connect options that would undo the session's safety, the
// limits and settings a session gets, how they are set and read back, how an
// uncommitted deletion is seen, and how the dispatch's key is compared. One
// profile per engine (Perfil*.cpp), chosen once when a connection opens; a
// PostgreSQL session over libpq and one over psqlODBC share their profile
// and differ in their transport (Transporte.h).
#pragma once

#include "Opciones.h"
#include "Parametros.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

namespace qvx
{

class Transporte;

// How a transport writes a statement's parameters: each "?" in turn (Qt SQL,
// ODBC) or numbered "$1", "$2"... (libpq).
enum class Marcadores { Interrogacion, Numerados };

// The n-th parameter (from 1) in a transport's style.
QString marcador(Marcadores estilo, int n);

// A WHERE condition for one key column and how many of its parameters there
// are: the transport binds the typed value once for each, in order.
struct Condicion {
    QString texto;
    int vecesValor = 1;
};

class Perfil
{
public:
    virtual ~Perfil() = default;

    // --- Before connecting ---

    // The first entry of a connection's options that would let a session of
    // this engine run without standard literals or without autocommit, or
    // whose value the drivers would read differently from us; empty when
    // there is none.
    virtual QString opcionInsegura(const Entradas &map) const;
    // The session settings ("name=value") that a start-up packet can carry
    // for this engine in place of statements once connected; empty where the
    // engine's connections carry none.
    virtual QStringList ajustesDeArranque(const Parametros &p) const;
    // The client's own read and write limit, in seconds (0: none), where the
    // server cannot bound a statement itself.
    virtual int limiteDelCliente(const Parametros &p) const;

    // --- Once connected, on the worker thread ---

    // Sets the session's literal mode and limits through t and reads them
    // back; arranque: the settings of ajustesDeArranque came with the
    // connection. Answers the profile the session goes on with: this one, or
    // a closer one that the server's answers revealed (MariaDB or MySQL).
    // Raises an AutomationError when the mode or the limits cannot be set.
    virtual std::shared_ptr<const Perfil> prepararSesion(Transporte &t, const QString &entity, const Parametros &p,
                                                         bool arranque) const;
    // A query answering 0 when the session holds no open transaction; empty
    // where the engine cannot leave one open. A transport that sees the
    // session's state by itself proves it without this query.
    virtual QString consultaSinTransaccion() const;

    // The condition that selects the rows whose key column equals the typed
    // value, for a statement in the transport's parameter style. This is the
    // one place where an engine decides how the key is compared; each
    // transport binds the value condicion.vecesValor times, so a condition
    // may name the value more than once. The base answers "<columna> = ?"
    // (or "$1"), bound once.
    virtual Condicion condicionExacta(const QString &columna, Marcadores estilo) const;
};

// The engine a connection reaches, once the profile is known.
std::shared_ptr<const Perfil> perfilSQLite();
std::shared_ptr<const Perfil> perfilPostgres();
// MariaDB or MySQL, before the server says which.
std::shared_ptr<const Perfil> perfilMySQLoMariaDB();
std::shared_ptr<const Perfil> perfilMariaDB();
std::shared_ptr<const Perfil> perfilMySQL();
std::shared_ptr<const Perfil> perfilSqlServer();
// Any other engine: its literals are standard already and its driver's
// autocommit is on (Oracle, DB2, Interbase, Sybase, Mimer...).
std::shared_ptr<const Perfil> perfilOtro();

// SQLite's busy timeout in milliseconds for a lock limit in seconds.
int sqliteBusyMs(int seconds);

// The errors of a session's set-up, for the profiles.
[[noreturn]] void fallaModo(const QString &entity, const QString &mode, const QString &why);
[[noreturn]] void fallaLimites(const QString &entity, const QString &why);

} // namespace qvx
