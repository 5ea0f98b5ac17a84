// The wire of a Qt SQL driver that binds at its protocol's level: SQLite's
// own parameters, MariaDB's and MySQL's prepared statements, and those of
// any other installed driver. The SQLite and MariaDB/MySQL transports add
// their connect options to it.
#pragma once

#include "Transporte.h"

#include <QtCore/QHash>
#include <QtSql/QSqlQuery>

namespace qvx
{

class TransporteQtSql : public Transporte
{
public:
    TransporteQtSql(QString driver, QString connectionName, QString entity);

    std::optional<qlonglong> enviar(const Envio &e) override;

protected:
    QString driver() const override { return m_driver; }
    void alCerrar() override;

private:
    QString m_driver;
    // One prepared statement per text, made at its first use: a prepare
    // costs the server a round trip.
    QHash<QString, QSqlQuery> m_preparadas;
};

} // namespace qvx
