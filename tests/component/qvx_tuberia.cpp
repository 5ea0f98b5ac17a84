// For bench/contar-idas-vueltas (--program, --paths qpsql): one removal of
// the dispatch given as the first argument, its nineteen deletions handed to
// the connection at once (Canal::borrarTodos), on the entity HISTORIAL of
// the parameter file that QVXMAIN_INI names; opened and set up as the
// component opens its connections. Prints each deletion's rows or error;
// exit status 0 when every deletion was done, 1 when one was not. With
// TQV_GUARDAR_FILAS=1 in the environment each deletion keeps the rows it
// removes (Envio::guardarFilas), built as the channel builds it, and the
// count printed is of the rows kept.
#include "support/Fixture.h"

#include "Borrado.h"
#include "Conexion.h"
#include "Parametros.h"
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

using automation::AutomationError;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "uso: qvx_tuberia <despacho>\n");
        return 2;
    }
    const QString despacho = QString::fromLocal8Bit(argv[1]);
    const QString entidad = QStringLiteral("HISTORIAL");
    bool ok = true;
    try {
        const qvx::Parametros p =
            qvx::leerParametros(qEnvironmentVariable("QVXMAIN_INI")).value(qvx::claveEntidad(entidad));
        std::shared_ptr<qvx::Transporte> t = qvx::crearTransporte(p.driver, QStringLiteral("tuberia"), entidad);
        const std::shared_ptr<const qvx::Perfil> previo = t->perfilPrevio();
        t->abrir(p, previo.get(), QString());
        const std::shared_ptr<const qvx::Perfil> perfil =
            previo->prepararSesion(*t, entidad, p, t->ajustesEnElArranque(p));
        t->comprobarSesion(*perfil);
        qvx::Canal canal(t, perfil, entidad);
        std::vector<qvx::Borrado> borrados;
        for (const tqvtest::Tabla &tabla : tqvtest::tablas())
            borrados.push_back(
                canal.leer(QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'").arg(tabla.tabla, tabla.columna, despacho)));
        const qvx::Entrega entrega = [&](std::size_t i, qvx::Resultado r) {
            if (!r.error) {
                std::printf("%s: %lld\n", qPrintable(borrados[i].tabla), r.filas);
                return;
            }
            ok = false;
            try {
                std::rethrow_exception(r.error);
            } catch (const AutomationError &e) {
                std::printf("%s: error %d: %s\n", qPrintable(borrados[i].tabla), e.number(),
                            qPrintable(e.description()));
            }
        };
        if (qEnvironmentVariable("TQV_GUARDAR_FILAS") == QLatin1String("1")) {
            std::vector<qvx::Envio> envios;
            std::vector<QString> tablas;
            for (const qvx::Borrado &b : borrados) {
                const qvx::Condicion c = perfil->condicionExacta(b.columna, t->marcadores());
                envios.push_back(qvx::Envio{QStringLiteral("DELETE FROM %1 WHERE %2").arg(b.tabla, c.texto), b.valor,
                                            c.vecesValor, true});
                tablas.push_back(b.tabla);
            }
            t->enviarTodos(envios, tablas, *perfil, entrega);
        } else {
            canal.borrarTodos(borrados, false, entrega);
        }
        canal.cerrar();
    } catch (const AutomationError &e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    return ok ? 0 : 1;
}
