#include "Perfil.h"

#include "Errores.h"

using automation::AutomationError;

namespace qvx
{

QString marcador(Marcadores estilo, int n)
{
    return estilo == Marcadores::Numerados ? QStringLiteral("$%1").arg(n) : QStringLiteral("?");
}

QString Perfil::opcionInsegura(const Entradas &) const { return {}; }

QStringList Perfil::ajustesDeArranque(const Parametros &) const { return {}; }

int Perfil::limiteDelCliente(const Parametros &) const { return 0; }

std::shared_ptr<const Perfil> Perfil::prepararSesion(Transporte &, const QString &, const Parametros &, bool) const
{
    return shared_from_this();
}

QString Perfil::consultaSinTransaccion() const { return {}; }

Condicion Perfil::condicionExacta(const QString &columna, Marcadores estilo) const
{
    return {QStringLiteral("%1 = %2").arg(columna, marcador(estilo, 1)), 1};
}

void fallaModo(const QString &entity, const QString &mode, const QString &why)
{
    throw AutomationError(ErrLiteralMode,
                          QStringLiteral("No se pudo poner la conexión de la entidad «%1» en modo de cadenas estándar "
                                         "(%2); no se ejecuta ninguna sentencia: %3")
                              .arg(entity, mode, why));
}

void fallaLimites(const QString &entity, const QString &why)
{
    throw AutomationError(ErrTimeLimits,
                          QStringLiteral("No se pudieron fijar los tiempos de espera de la conexión de la entidad "
                                         "«%1»; no se ejecuta ninguna sentencia: %2")
                              .arg(entity, why));
}

namespace
{

// Oracle, DB2, Interbase, Sybase, Mimer and the rest: nothing to set.
class PerfilOtro final : public Perfil
{
};

// SQL Server, reached through ODBC: its literals are standard and no limit is
// set; an open transaction counts in @@TRANCOUNT. Its key is compared with
// the plain "=": under the usual collations that ignores case, and under
// every collation blanks at the end, so an exact comparison there needs more
// than a binary COLLATE, and no SQL Server is at hand to prove one; the
// installation guide asks for a binary collation of the key columns.
class PerfilSqlServer final : public Perfil
{
public:
    QString consultaSinTransaccion() const override { return QStringLiteral("SELECT @@TRANCOUNT"); }
};

} // namespace

std::shared_ptr<const Perfil> perfilOtro()
{
    static const auto perfil = std::make_shared<const PerfilOtro>();
    return perfil;
}

std::shared_ptr<const Perfil> perfilSqlServer()
{
    static const auto perfil = std::make_shared<const PerfilSqlServer>();
    return perfil;
}

} // namespace qvx
