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

#include <memory>

namespace qvx
{

class OdbcDelete;

class Conexion final : public automation::Object
{
public:
    // connectionName: the open Qt SQL connection, which this object closes
    // and removes when it is released.
    Conexion(QString connectionName, QString entity, Sesion sesion);
    ~Conexion() override;

    void setProperty(const QString &name, const QVariant &value) override;
    automation::Value property(const QString &name) override;
    automation::Value call(const QString &member, const QVariantList &args) override;

private:
    qlonglong ejecutar();
    qlonglong conLibpq(const Borrado &b);
    qlonglong preparada(const Borrado &b);
    void comprobarConfirmado(const Borrado &b);

    QString m_connectionName;
    QString m_entity;
    Sesion m_sesion;
    QString m_sql;
    // One prepared statement per table and column, made at its first use:
    // a prepare costs the server a round trip.
    QHash<QString, QSqlQuery> m_preparadas;
    QHash<QString, std::shared_ptr<OdbcDelete>> m_odbc;
};

} // namespace qvx
