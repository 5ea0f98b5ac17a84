// The removal journal: every removal command leaves one record, appended as
// JSON lines to a monthly file of the user's own, and its outcome as a line
// in the system log.
//
// The program has one Diario, created in main(): it owns the thread that
// flushes written lines to the disk. The window opens an Ejecucion of it for
// the command and hands it to the removal procedures, which report to it.
// abrir() writes the opening line before the first statement runs, so that a
// command that never ends (the program killed, the desk losing power) still
// leaves its number, user, database and start time; terminar() (or the end
// of the scope) writes the record. Writing never throws: a record that
// cannot be written comes back as the text of one warning for the operator.
#pragma once

#include "journal/Registrador.h"
#include "journal/Registro.h"
#include "journal/Resguardo.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace journal
{

inline constexpr const char *identidadSyslog = "tarquelvimostan";
// The settings key (top level of the program's store) that turns the system
// log line off when it holds "0".
inline constexpr const char *claveSyslog = "DIARIO_SYSLOG";
// When set, the system log line goes as an RFC 3164 datagram to the Unix
// socket this variable names instead of through syslog(3).
inline constexpr const char *variableSocketSyslog = "TQV_SYSLOG_SOCKET";
// The longest wait for the journal file's lock, for each line. Past it the
// line counts as not written; the window is repainted meanwhile.
inline constexpr std::chrono::milliseconds esperaBloqueo{2000};

// One line's flush to the disk, handed to the journal's flush thread.
struct Asiento;
class Ejecucion;

// The removal journal: the thread that appends each line and flushes it to
// the disk, off the window's thread, and its queue. Every touch of the
// journal's file system (the folders' checks, the open, the lock, the write,
// the flush) runs there, so that a share that stops answering never holds
// the window: it waits a bounded time, repainting, and a thread held in the
// kernel past that is left behind. The thread runs while work waits for it,
// and is started again for the next. A record's flush that fails reaches the
// operator through the callback that the window gives.
class Diario final
{
public:
    // Called, on the flush's thread, with the warning for the operator when a
    // record's flush to the disk failed.
    using AvisoFalla = std::function<void(const QString &aviso)>;

    Diario();
    // Waits for the flushes handed to it, within the same bound as
    // esperarAsentados(), and ends its thread.
    ~Diario();
    Diario(const Diario &) = delete;
    Diario &operator=(const Diario &) = delete;

    // A command's run; see Ejecucion's constructor.
    Ejecucion ejecucion(const QString &boton, const QString &despacho);

    // Who hears of a record's failed flush from now on; empty for nobody.
    // Once this returns, the one given before is called no more.
    void alFallar(AvisoFalla aviso);

    // Waits until every line handed to the disk has been flushed, at most
    // five seconds: each line is already written, so a disk that never
    // answers costs only the confirmation that it is on the disk.
    void esperarAsentados();

    // At the program's start: removes the files of removed rows older than
    // the machine's retention (diasDeResguardo()) from the journal's folder
    // and puts each removal on record in the journal
    // (eliminarResguardosViejos), on the journal's thread, waiting at most
    // a line's bound. Answers, in Spanish, what could not be done.
    QStringList limpiarResguardos();

private:
    friend class Ejecucion;
    struct Cola;

    // Hands work (a line's append, its flush) to the thread; with reportar,
    // its failure reaches alFallar's callback as the warning of a record not
    // written to archivo.
    std::shared_ptr<Asiento> encargar(std::function<QString()> tarea, const QString &archivo, bool reportar);
    // Runs the work on the thread, the caller waiting at most a line's
    // bound, repainting the window meanwhile; answers the work's answer.
    // Past the bound the thread is left behind, the work is dropped if it
    // has not started, and the answer says that the folder of archivo did
    // not answer within the bound.
    QString enSuHilo(std::function<QString()> tarea, const QString &archivo);
    // Appends the line (agregarLinea) on the thread, within enSuHilo's
    // bound; flush then holds the line's flush to the disk.
    QString escribir(const QString &archivo, const QByteArray &linea, std::function<QString()> &flush);
    // Gives the queue to a new thread, leaving the current one to return
    // from the kernel whenever it does; never waits for it.
    void dejarAtras();

    std::shared_ptr<Cola> m_cola;
};

class Ejecucion final : public Registrador
{
public:
    // boton: "Borrar" or "BorrarIND"; despacho: the number as typed. Takes
    // the start time, user, host and version now, and the run's own
    // identifier, which its opening line and its record share. The database
    // comes from the component (componentePreparado). Its lines' flushes go
    // to diario, which must outlive it.
    Ejecucion(Diario &diario, const QString &boton, const QString &despacho);
    // Writes the record if terminar() was not called.
    ~Ejecucion() override;
    Ejecucion(const Ejecucion &) = delete;
    Ejecucion &operator=(const Ejecucion &) = delete;

    // Appends the opening line and sends its system log line. Called once,
    // before the first statement (by componentePreparado). The line is
    // written at once (on the journal's thread, the window waiting at most
    // the lock's wait and a margin), so that the end of the process, a kill
    // included, keeps it; its flush to the disk runs on the journal's thread
    // while the component connects, and antesDeSentencia() waits for it. Answers the
    // cause when the line could not be written, else an empty text; the run
    // goes on either way, and only the record's own failure is the
    // operator's warning.
    QString abrir();

    // Ends the run: takes the end time and the outcome, appends the record
    // (on the journal's thread, within the same bound as abrir()), sends the
    // system log line. Answers the warning for the operator when
    // the record could not be written, else an empty text. Only the first
    // call writes; later calls answer the same text. The record's flush to
    // the disk runs on the journal's thread, off the operator's path;
    // Diario::esperarAsentados() waits for it, and a flush that fails is
    // reported through Diario::alFallar once it is known.
    QString terminar();

    const Registro &registro() const { return m_registro; }
    Registro &registro() { return m_registro; }
    // The journal file that the record went to (or should have).
    const QString &archivo() const { return m_archivo; }

    void validacion(bool ok) noexcept override;
    void componentePreparado(automation::Object &qvx) noexcept override;
    void antesDeSentencia() noexcept override;
    void sentencia(const QString &tabla, std::optional<qlonglong> filas) noexcept override;
    void sentenciaFallida(const QString &tabla, int numero, const QString &descripcion, int paso,
                          std::optional<qlonglong> filas) noexcept override;
    void errorBorrado(int numero, const QString &descripcion) noexcept override;
    void borrado(bool resultado) noexcept override;
    void volverAProcesar(bool marcado) noexcept override;
    void copiado(const QString &origen, const QString &destino) noexcept override;
    void errorCopia(int numero, const QString &descripcion) noexcept override;
    void faltaOrigen(const QString &ruta) noexcept override;
    // Appends the table's rows to the command's file of removed rows, made
    // beside the journal at the first call (none when the machine keeps
    // none); each write runs on the journal's thread within a line's bound.
    // A failure ends the file for this command: terminar() puts it in the
    // record and the operator's warning.
    void filasBorradas(const TablaResguardada &tabla) noexcept override;
    // Puts causa in the record: before any file of removed rows was made,
    // as why there is none (and none is made for this command); after, as
    // the failure that leaves the file without its closing line, so that
    // its reader finds it incomplete.
    void filasNoGuardadas(const QString &causa) noexcept override;

private:
    template <typename F> void anotar(F cambio) noexcept;
    void iniciarResguardo();
    void fallaResguardo(const QString &causa);
    // Closes the file of removed rows and puts its digest in the record;
    // answers the warning for the operator when the file failed.
    QString cerrarResguardo();

    Diario &m_diario;
    Registro m_registro;
    bool m_abierta = false;
    // The opening line's flush, while it runs.
    std::shared_ptr<Asiento> m_apertura;
    bool m_terminada = false;
    // The command's file of removed rows, from the first rows on; shared
    // with the journal's thread, which may outlive a wait given up on.
    std::shared_ptr<Resguardo> m_resguardo;
    bool m_resguardoIniciado = false;
    QString m_archivo;
    QString m_aviso;
};

// --- Where and how records are written ---------------------------------

// The journal's folder (platform::journalFolder()).
QString carpeta();
// diario-AAAA-MM.jsonl in carpeta(), for the month of the given time.
QString archivoDelMes(const QDateTime &momento);

// The database that the component names for the removal's entity, as it
// describes it without connecting: driver and database name only, never a
// secret. Empty when the component cannot say.
std::optional<BaseDatos> baseDe(automation::Object &qvx);

// Appends one line to a journal file of the user's own (see
// platform::appendPrivateLine), waiting at most esperaBloqueo for its lock,
// and on the window's thread repainting the window meanwhile. The file
// system may keep it in the kernel without a bound: a run's lines go through
// the journal's thread (Diario), and so does this when it writes them.
// Answers the cause of a failure, or empty.
// With flush given, the line's flush to the disk is left to *flush (see
// platform::appendPrivateLine).
QString agregarLinea(const QString &archivo, const QByteArray &linea, std::function<QString()> *flush = nullptr);

// The warning the window shows when a record could not be written.
QString avisoFalla(const QString &archivo, const QString &causa);

// The system log's line for a record, without the RFC 3164 header.
QByteArray lineaSyslog(const Registro &r);
// The system log's line for a run's opening.
QByteArray lineaSyslogApertura(const Registro &r);
// Whether the settings let the line go to the system log.
bool syslogActivado();
// Sends the record's line: to the test socket when variableSocketSyslog is
// set, else through syslog(3). Notice for a completed removal, warning
// otherwise.
bool enviarSyslog(const Registro &r);

} // namespace journal
