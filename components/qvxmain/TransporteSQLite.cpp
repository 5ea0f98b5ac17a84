// SQLite through Qt's driver, which binds with SQLite's own parameters. The
// lock limit is the driver's busy timeout, a connect option.
#include "Errores.h"
#include "TransporteQtSql.h"

#include <QtCore/QFileInfo>

using automation::AutomationError;

namespace qvx
{
namespace
{

class TransporteSQLite final : public TransporteQtSql
{
public:
    TransporteSQLite(QString connectionName, QString entity)
        : TransporteQtSql(QStringLiteral("QSQLITE"), std::move(connectionName), std::move(entity))
    {
    }

    // SQLite would create a missing file; the component never creates a
    // database, so a missing one is an error.
    void comprobarParametros(const Parametros &p, const QString &entity, const QString &file) const override
    {
        const bool uri = p.options.contains(QLatin1String("QSQLITE_OPEN_URI"));
        if (p.database.isEmpty() ||
            (!uri && p.database != QLatin1String(":memory:") && !QFileInfo(p.database).isFile()))
            throw AutomationError(ErrConnection,
                                  QStringLiteral("No existe la base SQLite «%1» de la entidad «%2» (archivo de "
                                                 "parámetros «%3»)")
                                      .arg(p.database, entity, file));
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilSQLite(); }

protected:
    QString opcionesDeConexion(const Parametros &p, const Perfil *) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        parts << QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(sqliteBusyMs(p.timeoutBloqueo));
        return parts.join(QLatin1Char(';'));
    }
};

} // namespace

std::unique_ptr<Transporte> transporteSQLite(const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteSQLite>(connectionName, entity);
}

} // namespace qvx
