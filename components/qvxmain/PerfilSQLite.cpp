// SQLite: literals are standard already, and nothing but an explicit BEGIN
// opens a transaction, which the component never sends. The lock limit is
// the busy timeout, set by the transport at connect and read back here.
#include "Perfil.h"
#include "Transporte.h"

#include <limits>

namespace qvx
{

int sqliteBusyMs(int seconds) { return seconds == 0 ? std::numeric_limits<int>::max() : seconds * 1000; }

namespace
{

class PerfilSQLite final : public Perfil
{
public:
    // No limit is the largest the engine takes.
    std::shared_ptr<const Perfil> prepararSesion(Transporte &t, const QString &entity, const Parametros &p,
                                                 bool) const override
    {
        QString value, error;
        if (!t.consulta(QStringLiteral("PRAGMA busy_timeout"), &value, &error))
            fallaLimites(entity, error);
        const QString expected = QString::number(sqliteBusyMs(p.timeoutBloqueo));
        if (value != expected)
            fallaLimites(entity, QStringLiteral("la base responde «%1» en lugar de «%2»").arg(value, expected));
        return perfilSQLite();
    }
};

} // namespace

std::shared_ptr<const Perfil> perfilSQLite()
{
    static const auto perfil = std::make_shared<const PerfilSQLite>();
    return perfil;
}

} // namespace qvx
