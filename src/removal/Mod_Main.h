// The removal procedures: the removal run with its number check, the deletion
// of a dispatch's rows through the data-access component, and the hand-back
// of its two return files. They hold no widget of the window: the operation
// log is reached through platform::TextBox. The deletion's error reports are
// message boxes, opened through platform/MessageBox (msgbox::warning), whose
// hook lets tests take them instead. Each reports what it did to the
// command's record in the removal journal, passed in last; a null one records
// nothing.
#pragma once

#include "ProgramInfo.h"
#include "automation/Automation.h"
#include "journal/Registrador.h"
#include "removal/NumericTest.h"
#include "widgets/TextBox.h"

#include <QtCore/QString>

#include <array>
#include <optional>

namespace Mod_Main
{

inline constexpr const char *qvxProgId = "Corvalith.QvxMain";
inline constexpr const char *entidadHistorial = programinfo::historyEntity;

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
// paths; the destination paths are never changed. A number holding a
// character that Windows refuses in a file name ("/", "\", ":", "<", ">",
// '"', "|", "?", "*", or one of U+0000 to U+001F), on any system, raises
// ErrBadFileName, whose description names the number and the character.
struct RutasRet {
    QString origenC, origenI, destinoC, destinoI;
};
RutasRet ArmarRutas(const QString &despacho, const QString &origen, const QString &destino, bool quitarIND);

// Error numbers that these procedures raise themselves, in the numbering of
// the platform whose reports the operator knows.
enum ErrorNumber : int {
    ErrTypeMismatch = 13,    // a statement's count that is no value
    ErrBadFileName = 52,     // a number that cannot be part of a file name
    ErrObjectRequired = 424, // a component that hands out no connection
};

// The removal run. Appends the number check's line; when the number passes,
// runs BorrarDespacho and then appends "\r\n<number> Fin del Proceso".
// Returns true only when the check passed and the deletion returned true.
// Shows no box of its own (the deletion shows its reports) and lets no error
// out except one raised by the log itself.
bool ProcesarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario);

// The number check, under the user's regional settings or the ones given.
// Appends exactly one line, "\r\n<number> validacion OK" or
// "\r\n<number> validacion Falló", and returns whether the number passed: 16
// characters, well-formed text without control characters, characters 1-5
// and 10-15 numeric, character 16 not. Shows no box.
bool ValidarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario);
bool ValidarDespacho(const QString &despacho, platform::TextBox &log, const platform::RegionalSettings &regional,
                     journal::Registrador *diario);

// The deletion of the dispatch's rows: one statement per table of
// TablasBorrado(), in order, through the data-access component, which is
// handed the nineteen first (its connection's anunciar) and may run them
// ahead of their lines; without that member, one at a time. Appends one
// line per table, "\r\n[<statement>: Registros afectados <n>]", or an empty
// line for a statement that failed (EjecutarSql has shown its report). A
// failure to create or prepare the component is shown in one warning box
// naming BorrarDespacho, step 0, and no line is written. Returns true only
// when every statement ran; never lets an error out.
bool BorrarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario);

// Executes one statement and answers its log entry,
// "[<statement>: Registros afectados <n>]", after letting the window handle
// the input and repaints that are waiting. A failure is shown in a warning
// box naming EjecutarSql and the failing step: at 20 (setting the statement)
// or 30 (executing it) the answer is empty (no entry); at 40 (the pump, after
// the statement ran) the entry is still answered. Writes nothing to the log
// itself and never lets an error out. With guardarFilas (the statement was
// announced to keep its rows), the rows the component kept go to diario's
// file of removed rows; where it kept none, or not all, diario is told why.
// Neither changes the entry or the outcome.
std::optional<QString> EjecutarSql(automation::Object &qvx, const QString &sql, journal::Registrador *diario,
                                   bool guardarFilas = false);

// The hand-back of the two return files, CopiarRet from the paths as
// joined and CopiarRetIND with "IND" removed from the source paths. When both
// source files exist, copies C and then I, appending each source path to the
// log right after its copy, and returns true. When a source file is missing,
// copies nothing, appends "\r\nNo se encontró el archivo de origen: <path>"
// for each missing one and then "\r\n", so that what follows starts a line
// of its own, and returns false. Any error is appended to the log
// in the report form (naming the procedure, step 0) and makes the result
// false. Shows no box and never lets an error out.
bool CopiarRet(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log,
               journal::Registrador *diario);
bool CopiarRetIND(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log,
                  journal::Registrador *diario);

} // namespace Mod_Main
