// MariaDB and MySQL through Qt's driver (QMARIADB or QMYSQL), which binds
// with the server's prepared statements. The client's connect, read and
// write limits are connect options of the driver.
#include "TransporteQtSql.h"

namespace qvx
{
namespace
{

class TransporteMySQL final : public TransporteQtSql
{
public:
    TransporteMySQL(QString driver, QString connectionName, QString entity)
        : TransporteQtSql(std::move(driver), std::move(connectionName), std::move(entity))
    {
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilMySQLoMariaDB(); }

protected:
    QString opcionesDeConexion(const Parametros &p, const Perfil *perfil) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        // The client's read and write limits bound a server that stops
        // answering; the profile leaves the server's own statement limit
        // time to answer first.
        const int io = perfil ? perfil->limiteDelCliente(p) : 0;
        parts << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(p.timeoutConexion)
              << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
              << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
        return parts.join(QLatin1Char(';'));
    }
};

} // namespace

std::unique_ptr<Transporte> transporteMySQL(const QString &driver, const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteMySQL>(driver, connectionName, entity);
}

} // namespace qvx
