// The removal procedures: the removal run with its number check, the deletion
// of a dispatch's rows through the data-access component, and the hand-back
// of its two return files. They know no widget: the operation log is reached
// through platform::TextBox.
#pragma once

#include "platform/Automation.h"
#include "platform/NumericTest.h"
#include "platform/TextBox.h"

#include <QtCore/QString>

#include <array>

namespace Mod_Main
{

inline constexpr const char *qvxProgId = "Corvalith.QvxMain";
inline constexpr const char *entidadHistorial = "HISTORIAL";

struct TablaBorrado {
    const char *tabla;
    const char *columna;
};

// The tables a dispatch is deleted from, in the order of deletion.
const std::array<TablaBorrado, 19> &TablasBorrado();

// DELETE FROM <tabla> WHERE <columna> = '<despacho, each ' doubled>'
QString Sentencia(const QString &tabla, const QString &columna, const QString &despacho);

// "Error N (description)\r\nin procedure <procedimiento> of Módulo Mod_Main - <paso>"
QString InformeError(int numero, const QString &descripcion, const QString &procedimiento, int paso);

// "Tarquelvimostan - v.1.1.0": the title of the error reports' message box.
QString TituloPrograma();

// The four paths of a return-file copy: folder, "C" or "I", number, ".RET".
// With quitarIND every "IND" (capitals only) is removed from the source
// paths; the destination paths are never changed.
struct RutasRet {
    QString origenC, origenI, destinoC, destinoI;
};
RutasRet ArmarRutas(const QString &despacho, const QString &origen, const QString &destino, bool quitarIND);

bool ProcesarDespacho(const QString &despacho, platform::TextBox &log);
bool ValidarDespacho(const QString &despacho, platform::TextBox &log);
bool ValidarDespacho(const QString &despacho, platform::TextBox &log, const platform::RegionalSettings &regional);
bool BorrarDespacho(const QString &despacho, platform::TextBox &log);
QString EjecutarSql(automation::Object &qvx, const QString &sql);

bool CopiarRet(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log);
bool CopiarRetIND(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log);

} // namespace Mod_Main
