// Stands in for TransporteLibpq.cpp in a build without libpq's headers (the
// Windows build, where offices reach PostgreSQL through ODBC): an entity on
// QPSQL is refused before anything connects.
#include "Errores.h"
#include "Transporte.h"

using automation::AutomationError;

namespace qvx
{
namespace
{

class SinLibpq final : public Transporte
{
public:
    using Transporte::Transporte;

    void comprobarParametros(const Parametros &, const QString &entity, const QString &file) const override
    {
        throw errorSinLibpq(entity, file);
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilPostgres(); }

    std::optional<qlonglong> enviar(const Envio &) override { throw errorSinLibpq(entity(), QString()); }

protected:
    QString driver() const override { return QStringLiteral("QPSQL"); }
    bool nativoEsNumero() const override { return false; }
};

} // namespace

std::unique_ptr<Transporte> transporteLibpq(const QString &connectionName, const QString &entity)
{
    return std::make_unique<SinLibpq>(connectionName, entity);
}

} // namespace qvx
