// The connection of one entity: the object that getDataConnectionByEntity
// hands out. Its property sql holds the statement; ejecutar runs it with the
// number bound as a value and answers the rows it deleted, once committed.
// anunciar hands it the removal's statements before the first ejecutar:
// they go to the worker as one batch, sent as the wire allows, and each
// ejecutar then answers the next of them with its own result. Announced
// with true after the list, the statements keep the rows they delete where
// the wire can, and filasGuardadas answers those of the last ejecutar.
#pragma once

#include "Borrado.h"
#include "Perfil.h"
#include "Transporte.h"

#include "platform/Automation.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace qvx
{

class Worker;

// A connection's pipeline for one removal's statements: parse the statement,
// pick the engine's key comparison, bind the number, send it, prove its
// commit. The wire is the transport's, the engine's knowledge the profile's;
// both were chosen when the connection opened. Shared with the jobs on the
// worker thread, so that a job the caller gave up on can finish after the
// Conexion is gone.
class Canal
{
public:
    Canal(std::shared_ptr<Transporte> transporte, std::shared_ptr<const Perfil> perfil, QString entity);

    // On the caller's thread: the deletion that sql states, once sql is
    // found fit to send on this connection; raises an AutomationError
    // otherwise. Touches no connection.
    Borrado leer(const QString &sql) const;
    // On the worker: deletes b's rows and answers how many, once committed.
    qlonglong borrar(const Borrado &b);
    // On the worker: deletes each of borrados' rows in order, as the wire
    // allows, and hands each one's outcome to entrega in order as it comes.
    // With guardar, each deletion keeps the rows it removes where the wire
    // can (Resultado::guardadas).
    void borrarTodos(const std::vector<Borrado> &borrados, bool guardar, const Entrega &entrega);
    // On the worker: closes the connection.
    void cerrar();
    // On the caller's thread while borrar waits on the server: asks the
    // server, from a thread of its own, to cancel the statement.
    void interrumpir();
    // On the caller's thread once borrar is given up on: cuts the wire
    // where the transport can.
    void cortar();
    // From any thread: how many of the batch's deletions borrarTodos has
    // handed to the wire so far.
    std::size_t enviadas() const { return m_transporte->enviadas(); }

    const QString &entity() const { return m_entity; }

private:
    // b as it goes on this connection's wire, its key compared exactly.
    Envio envio(const Borrado &b) const;

    std::shared_ptr<Transporte> m_transporte;
    std::shared_ptr<const Perfil> m_perfil;
    QString m_entity;
};

class Conexion final : public automation::Object
{
public:
    // canal: the open connection, on worker's thread; limitMs bounds each
    // statement (-1: no limit), the seconds of the parameter file named in
    // the error.
    Conexion(std::shared_ptr<Worker> worker, std::shared_ptr<Canal> canal, qint64 limitMs, int limitSeconds);
    ~Conexion() override;

    void setProperty(const QString &name, const QVariant &value) override;
    automation::Value property(const QString &name) override;
    automation::Value call(const QString &member, const QVariantList &args) override;

private:
    struct Lote;

    void anunciar(const QVariant &lista, bool guardar);
    qlonglong ejecutar();
    // The statement alone, as one job of the worker.
    qlonglong ejecutarSola();
    // The batch's next statement, once its result is in hand.
    qlonglong ejecutarAnunciada();
    // Statement i of the batch outlived its limit and its cancel: the
    // statements from i on get the outcome they are known to have, unless
    // i's answer came meanwhile; answers whether it had not.
    bool abandonarLote(std::size_t i);

    std::shared_ptr<Worker> m_worker;
    std::shared_ptr<Canal> m_canal;
    qint64 m_limitMs;
    int m_limitSeconds;
    QString m_sql;
    // Set once a statement outlived its limit: the connection is not used
    // again, so that the operator waits for a silent server once.
    QString m_perdida;
    // The last batch announced; null before the first. Once a batch is
    // announced, every ejecutar must be its next statement.
    std::shared_ptr<Lote> m_lote;
    // The rows the last ejecutar's statement kept, as filasGuardadas answers
    // them; invalid when it kept none.
    QVariant m_guardadas;
};

} // namespace qvx
