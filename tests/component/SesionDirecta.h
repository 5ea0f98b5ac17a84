// A connection of the component's own classes, opened and set up as the
// component opens one for an entity (its transport, its profile, the
// session's checks), for the tests that drive a transport's batch directly.
#pragma once

#include "support/ClearanceDb.h"

#include "Conexion.h"
#include "Parametros.h"
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QString>

#include <memory>

namespace tqvtest
{

struct SesionDirecta {
    std::shared_ptr<qvx::Transporte> transporte;
    std::shared_ptr<const qvx::Perfil> perfil;
    std::shared_ptr<qvx::Canal> canal;
    QString error; // why it could not be opened

    // The entity's section of db's parameter file, on a connection named
    // nombre.
    SesionDirecta(const ClearanceDb &db, const QString &entidad, const QString &nombre)
    {
        try {
            const qvx::Parametros p = qvx::leerParametros(db.iniPath()).value(qvx::claveEntidad(entidad));
            transporte = qvx::crearTransporte(p.driver, nombre, entidad);
            const std::shared_ptr<const qvx::Perfil> previo = transporte->perfilPrevio();
            transporte->abrir(p, previo.get(), QString());
            perfil = previo->prepararSesion(*transporte, entidad, p, transporte->ajustesEnElArranque(p));
            transporte->comprobarSesion(*perfil);
            canal = std::make_shared<qvx::Canal>(transporte, perfil, entidad);
        } catch (const automation::AutomationError &e) {
            error = QStringLiteral("%1: %2").arg(e.number()).arg(e.description());
        }
    }
    ~SesionDirecta()
    {
        if (transporte)
            transporte->cerrar();
    }
    SesionDirecta(const SesionDirecta &) = delete;
    SesionDirecta &operator=(const SesionDirecta &) = delete;
};

} // namespace tqvtest
