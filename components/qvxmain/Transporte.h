// The wire of one connection: how it is opened, how a bound deletion goes to
// the server, how its commit is proven, how a statement is interrupted and
// how the connection is closed. One transport per wire (Transporte*.cpp):
// libpq, the ODBC API, Qt's MariaDB/MySQL driver, SQLite through Qt SQL, and
// Qt SQL's prepared statements for any other driver. Each client library's
// headers are included by its transport's file alone. What depends on the
// engine rather than the wire is asked of the engine's profile (Perfil.h).
#pragma once

#include "Parametros.h"
#include "Perfil.h"

#include "platform/Automation.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSqlError;

namespace qvx
{

// A driver's error as an automation error: the driver's native number where
// nativoEsNumero and it is one, else ownNumber; the text after prefix.
automation::AutomationError errorDelControlador(const QSqlError &error, bool nativoEsNumero, int ownNumber,
                                                const QString &prefix);

// One deletion as it goes on the wire: the statement's text, in the
// transport's parameter style, and the value it binds vecesValor times.
// With guardarFilas the transport keeps the rows the deletion removes
// (Resultado::guardadas); the text stays the same, the transport adds what
// its engine needs to hand them back.
struct Envio {
    QString texto;
    QString valor;
    int vecesValor = 1;
    bool guardarFilas = false;
};

// One value of a kept row, exactly as the engine held it: NULL apart from
// an empty value; text as the engine's UTF-8 bytes; a number as the
// engine's decimal text (an SQLite REAL in 17 significant digits, which
// read back give the same double); a date or time as the engine's ISO text,
// with its offset where it has one; binary data as its bytes.
struct Valor {
    enum Clase : quint8 { Nulo, Texto, Entero, Real, Binario };
    Clase clase = Nulo;
    QByteArray datos;

    bool operator==(const Valor &) const = default;
};

// The rows one deletion removed, read from the deletion itself: the table's
// columns in order, each one's type as the engine names it (PostgreSQL's
// format_type, e.g. numeric(18,4); SQLite's declared type, empty when there
// is none), and the rows.
struct FilasGuardadas {
    QStringList columnas;
    QStringList tipos;
    std::vector<std::vector<Valor>> filas;
};

// One deletion's outcome in a batch: the rows it deleted, once committed,
// or the error that it raised instead.
//
// When the deletion asked for its rows, guardadas holds them and filas is
// their number; completo says that they are all the rows the deletion
// removed, each value in the form Valor says (false, for instance, for a
// session whose dates are not in ISO form). guardadas is empty where the
// wire keeps no rows. A deletion of unknown outcome whose rows came before the link
// was lost still carries them, completo, in case it was committed; one that
// failed carries none. confirmadaAntes says that the engine committed the
// deletion before its rows reached the program (an autocommit that ends
// with the statement, on a server): a death of the program in between
// leaves the deletion done and its rows nowhere.
struct Resultado {
    // Resultado{filas, error}, as the transports hand on what is not kept.
    Resultado(qlonglong n = 0, std::exception_ptr e = {}) : filas(n), error(std::move(e)) {}

    qlonglong filas = 0;
    std::exception_ptr error;
    std::optional<FilasGuardadas> guardadas;
    bool completo = false;
    bool confirmadaAntes = false;
};

// Hands deletion indice's outcome on as it comes, on the worker thread. It
// throws when the batch was given up on: the transport then sends nothing
// more and lets the exception out.
using Entrega = std::function<void(std::size_t indice, Resultado resultado)>;

class Transporte
{
public:
    // connectionName: the Qt SQL connection's name, unique in the process;
    // entity: the entity it serves, for messages.
    Transporte(QString connectionName, QString entity);
    virtual ~Transporte();
    Transporte(const Transporte &) = delete;
    Transporte &operator=(const Transporte &) = delete;

    // --- On the caller's thread, before connecting ---

    // Raises an AutomationError when the parameters of entity (read from
    // file) cannot serve this wire: a missing client library, a missing
    // SQLite file.
    virtual void comprobarParametros(const Parametros &p, const QString &entity, const QString &file) const;
    // The first option of the connection's own settings (an ODBC DSN, a
    // connection string) that would undo the session's safety; empty when
    // none. The options entry is checked by the profile.
    virtual QString opcionInsegura(const Parametros &p) const;
    // What names the database in a record of the removal, with no password
    // or other secret in it.
    virtual QString baseParaElRegistro(const Parametros &p) const;
    // The engine as the driver tells it before connecting; null where only
    // the connection tells it (ODBC).
    virtual std::shared_ptr<const Perfil> perfilPrevio() const;

    // --- On the worker thread ---

    // Opens the connection with perfil's limits (perfil may be null: ODBC);
    // raises an AutomationError, its text after prefix, when it cannot. The
    // base opens it through the Qt SQL driver; a wire that opens it with its
    // client library overrides this, consulta and alCerrar.
    virtual void abrir(const Parametros &p, const Perfil *perfil, const QString &prefix);
    // Once open: the engine, for a wire that learns it only now, after
    // whatever probe of its own the wire needs (the characters an ODBC
    // driver carries).
    virtual std::shared_ptr<const Perfil> identificar(std::shared_ptr<const Perfil> previo);
    // Whether the profile's start-up settings came with the connection.
    virtual bool ajustesEnElArranque(const Parametros &p) const;
    // Runs one query of the session's set-up; answers whether it ran. answer
    // (when given) gets the first column of the first row, fila whether
    // there was one; error the driver's text when it did not run.
    virtual bool consulta(const QString &sql, QString *answer, QString *error, bool *fila = nullptr);
    // Raises an AutomationError when the set-up left the session inside a
    // transaction, where no deletion would be committed.
    virtual void comprobarSesion(const Perfil &perfil);

    // How this wire writes a statement's parameters.
    virtual Marcadores marcadores() const;
    // The highest character that reaches the server and comes back as it
    // was.
    virtual char32_t mayorTransmitido() const;
    // Sends the deletion, its value bound, and answers the rows it deleted;
    // nothing when the server did not say. Raises an AutomationError when
    // it fails.
    virtual std::optional<qlonglong> enviar(const Envio &e) = 0;
    // Like enviar, for a deletion of tabla that keeps its rows
    // (e.guardarFilas): a wire that can keep them puts them in r.guardadas,
    // with r.completo and r.confirmadaAntes, and answers the rows the
    // deletion removed. The base keeps none and sends the deletion as enviar
    // does.
    virtual std::optional<qlonglong> enviarGuardando(const Envio &e, const QString &tabla, Resultado &r);
    // Raises an AutomationError when the deletion of tabla just sent is not
    // committed; perfil says how to ask.
    virtual void comprobarConfirmado(const Perfil &perfil, const QString &tabla);
    // One deletion of tabla: sent, its commit proven, its rows answered.
    // A connection lost while it waited for its answer makes its outcome
    // unknown (ErrOutcomeUnknown); any other failure is raised as it came.
    // With r, a deletion that keeps its rows puts them there (enviarGuardando);
    // one that fails leaves none.
    qlonglong enviarUno(const Envio &e, const QString &tabla, const Perfil &perfil, Resultado *r = nullptr);
    // The removal's deletions in order, each committed alone and proven so,
    // each one's outcome handed to entrega in order as it comes; a failed
    // one leaves the next to be sent. tablas[i] names envios[i]'s table.
    // The base sends them one at a time (enviarUno); a wire that can carry
    // several at once overrides this. One that gives up on the batch hands
    // ErrOutcomeUnknown to each deletion sent and not answered, and an
    // error saying so to each one not sent.
    virtual void enviarTodos(const std::vector<Envio> &envios, const std::vector<QString> &tablas, const Perfil &perfil,
                             const Entrega &entrega);
    // From any thread: how many of the batch's deletions have gone to the
    // server so far, answered or not. Those sent and never answered are of
    // unknown outcome; the rest were never run.
    std::size_t enviadas() const { return m_enviadas.load(); }
    // From the caller's thread while enviar waits on the server: asks the
    // server, from a thread of its own, to cancel the statement. A statement
    // that then ends with an error was not done.
    virtual void interrumpir();
    // From the caller's thread once the caller has given up on the
    // statement, its cancel unanswered: cuts the wire where the transport
    // can (without freeing what the worker still uses), so that the
    // worker's wait ends. What the server does with the statement stays
    // unknown.
    virtual void cortar();
    // On the worker: whether the connection is still up as far as the
    // client library knows, without asking the server.
    virtual bool enlaceAbierto() const;
    // On the worker: whether e, raised by enviar, says that the connection
    // was lost while the statement waited for its answer, rather than that
    // the server refused or failed the statement.
    virtual bool errorDeEnlace(const automation::AutomationError &e) const;
    // Closes and removes the connection; again is harmless.
    void cerrar();

protected:
    // The connect options with the connection's limits added last, so that
    // they are the ones the driver keeps.
    virtual QString opcionesDeConexion(const Parametros &p, const Perfil *perfil) const;
    // The database name as the driver is given it.
    virtual QString nombreDeBase(const Parametros &p) const;
    // Whether the driver's native error code is a number of its own.
    virtual bool nativoEsNumero() const;
    // Once open: reach the client library's own handle, where the wire uses
    // it.
    virtual void alAbrir();
    // Before the connection closes: drop the statements and handles kept on
    // it.
    virtual void alCerrar();

    // On the worker, as a batch goes out: the first n of its deletions
    // have been handed to the wire.
    void anotarEnviadas(std::size_t n) { m_enviadas.store(n); }

    const QString &connectionName() const { return m_connectionName; }
    const QString &entity() const { return m_entity; }
    // The Qt SQL driver's name.
    virtual QString driver() const = 0;

private:
    QString m_connectionName;
    QString m_entity;
    bool m_cerrado = false;
    std::atomic<std::size_t> m_enviadas{0};
};

// The transport for a Qt SQL driver's name, any installed driver included.
std::unique_ptr<Transporte> crearTransporte(const QString &driver, const QString &connectionName,
                                            const QString &entity);

// The wire's own factories, one in each transport's file.
std::unique_ptr<Transporte> transporteLibpq(const QString &connectionName, const QString &entity);
std::unique_ptr<Transporte> transporteOdbc(const QString &connectionName, const QString &entity);
std::unique_ptr<Transporte> transporteMySQL(const QString &driver, const QString &connectionName,
                                            const QString &entity);
std::unique_ptr<Transporte> transporteSQLite(const QString &connectionName, const QString &entity);
std::unique_ptr<Transporte> transporteQtSql(const QString &driver, const QString &connectionName,
                                            const QString &entity);

// Why an entity on PostgreSQL cannot be served without libpq.
automation::AutomationError errorSinLibpq(const QString &entity, const QString &file);

} // namespace qvx
