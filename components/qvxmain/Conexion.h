// The connection of one entity: the object that getDataConnectionByEntity
// hands out. Its property sql holds the statement; ejecutar runs it with the
// number bound as a value and answers the rows it deleted, once committed.
#pragma once

#include "Borrado.h"
#include "Sesion.h"

#include "platform/Automation.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <memory>
#include <mutex>

namespace qvx
{

class OdbcDelete;
class Worker;

// What a connection keeps on its worker thread: the open Qt SQL connection
// and its prepared statements. Used only by jobs on that thread, except for
// interrumpir(); shared with the jobs, so that a job the caller gave up on
// can finish after the Conexion is gone.
class Canal
{
public:
    Canal(QString connectionName, QString entity, Sesion sesion);

    // On the worker: deletes b's rows and answers how many, once committed.
    qlonglong borrar(const Borrado &b);
    // On the worker: closes and removes the Qt SQL connection.
    void cerrar();
    // On the caller's thread while borrar waits on the server: asks the
    // server, from a thread of its own, to cancel the statement.
    void interrumpir();

    const QString &entity() const { return m_entity; }
    char32_t highest() const { return m_sesion.highest; }

private:
    qlonglong conLibpq(const Borrado &b);
    qlonglong preparada(const Borrado &b);
    void comprobarConfirmado(const Borrado &b);

    QString m_connectionName;
    QString m_entity;
    Sesion m_sesion;
    bool m_cerrado = false;
    // One prepared statement per table and column, made at its first use:
    // a prepare costs the server a round trip.
    QHash<QString, QSqlQuery> m_preparadas;
    QHash<QString, std::shared_ptr<OdbcDelete>> m_odbc;
    // What interrumpir() reaches: libpq's connection, or the ODBC statement
    // that runs.
    std::atomic<void *> m_pg{nullptr};
    std::mutex m_mutex;
    std::shared_ptr<OdbcDelete> m_enCurso;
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
    qlonglong ejecutar();

    std::shared_ptr<Worker> m_worker;
    std::shared_ptr<Canal> m_canal;
    qint64 m_limitMs;
    int m_limitSeconds;
    QString m_sql;
    // Set once a statement outlived its limit: the connection is not used
    // again, so that the operator waits for a silent server once.
    QString m_perdida;
};

} // namespace qvx
