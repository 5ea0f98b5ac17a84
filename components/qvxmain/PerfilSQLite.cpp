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

    // The column's own "=" finds the rows through its index, under the
    // column's collation, which may ignore the case of ASCII letters
    // (NOCASE) or blanks at the end (RTRIM); BINARY then keeps the rows
    // whose key is the value byte for byte, which in SQLite's text is
    // character for character.
    Condicion condicionExacta(const QString &columna, Marcadores estilo) const override
    {
        return {
            QStringLiteral("%1 = %2 AND %1 = %3 COLLATE BINARY").arg(columna, marcador(estilo, 1), marcador(estilo, 2)),
            2};
    }
};

} // namespace

std::shared_ptr<const Perfil> perfilSQLite()
{
    static const auto perfil = std::make_shared<const PerfilSQLite>();
    return perfil;
}

} // namespace qvx
