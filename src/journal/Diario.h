// The removal journal: every removal command leaves one record, appended as
// one JSON line to a monthly file of the user's own, and its outcome as one
// line in the system log.
//
// The window opens an Ejecucion for the command; while it lives it is the
// current run, and the removal procedures report to it through the free
// functions below, which do nothing when no run is open. terminar() (or the
// end of the scope) writes the record. Writing never throws: a record that
// cannot be written comes back as the text of one warning for the operator.
#pragma once

#include "journal/Registro.h"

#include <QtCore/QString>

namespace journal
{

inline constexpr const char *identidadSyslog = "tarquelvimostan";
// The settings key (top level of the program's store) that turns the system
// log line off when it holds "0".
inline constexpr const char *claveSyslog = "DIARIO_SYSLOG";
// When set, the system log line goes as an RFC 3164 datagram to the Unix
// socket this variable names instead of through syslog(3).
inline constexpr const char *variableSocketSyslog = "TQV_SYSLOG_SOCKET";

class Ejecucion
{
public:
    // boton: "Borrar" or "BorrarIND"; despacho: the number as typed. Takes
    // the start time, user, host, version and the configured database now.
    Ejecucion(const QString &boton, const QString &despacho);
    // Writes the record if terminar() was not called.
    ~Ejecucion();
    Ejecucion(const Ejecucion &) = delete;
    Ejecucion &operator=(const Ejecucion &) = delete;

    // Ends the run: takes the end time and the outcome, appends the record,
    // sends the system log line. Answers the warning for the operator when
    // the record could not be written, else an empty text. Only the first
    // call writes; later calls answer the same text.
    QString terminar();

    const Registro &registro() const { return m_registro; }
    Registro &registro() { return m_registro; }
    // The journal file that the record went to (or should have).
    const QString &archivo() const { return m_archivo; }

private:
    Registro m_registro;
    Ejecucion *m_anterior = nullptr;
    bool m_terminada = false;
    QString m_archivo;
    QString m_aviso;
};

// What the procedures report to the current run. None of them throws: a
// report that cannot be kept is lost, the removal goes on.
void validacion(bool ok);
// A statement that ran; filas is empty when the component's count is not a
// whole number.
void sentencia(const QString &tabla, std::optional<qlonglong> filas);
// A statement whose handler failed at the step given. filas is the count in
// hand when the failure came after the statement ran (step 40).
void sentenciaFallida(const QString &tabla, int numero, const QString &descripcion, int paso,
                      std::optional<qlonglong> filas = std::nullopt);
void errorBorrado(int numero, const QString &descripcion);
void borrado(bool resultado);
void volverAProcesar(bool marcado);
void copiado(const QString &origen, const QString &destino);
void errorCopia(int numero, const QString &descripcion);
void faltaOrigen(const QString &ruta);
// The database the run works on, when the caller knows it better than the
// component's parameter file does.
void baseDeDatos(const QString &driver, const QString &nombre);

// --- Where and how records are written ---------------------------------

// $XDG_STATE_HOME/tarquelvimostan (~/.local/state/tarquelvimostan by default).
QString carpeta();
// diario-AAAA-MM.jsonl in carpeta(), for the month of the given time.
QString archivoDelMes(const QDateTime &momento);

// The database named in the component's parameter file for the entity
// HISTORIAL, by driver and database name only; an ODBC connection string
// keeps only its DSN, DRIVER and DATABASE parts.
std::optional<BaseDatos> baseConfigurada();
BaseDatos sinSecretos(const QString &driver, const QString &nombre);

// Appends one line (a line feed is added) to the file with one write to a
// descriptor opened for append, then fsync. Creates the file 0600 and
// missing folders 0700. On failure nothing of the line stays in the file,
// nothing it created stays behind, and the answer is the cause; empty on
// success.
QString agregarLinea(const QString &archivo, const QByteArray &linea);

// The warning the window shows when a record could not be written.
QString avisoFalla(const QString &archivo, const QString &causa);

// The system log's line for a record, without the RFC 3164 header.
QByteArray lineaSyslog(const Registro &r);
// Whether the settings let the line go to the system log.
bool syslogActivado();
// Sends the line: to the test socket when variableSocketSyslog is set, else
// through syslog(3). Notice for a completed removal, warning otherwise.
bool enviarSyslog(const Registro &r);

} // namespace journal
