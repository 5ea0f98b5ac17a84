// The rows a removal deletes, kept per command in a file beside the journal
// (the resguardo), so that a removal can be put back: a header, one line for
// each table's rows as the engine gave them, and a closing line written
// last, all under the journal's own rules for a file of the user's alone.
// The file's SHA-256 goes to the command's record in the journal, and the
// reader checks the file against it. IT sets how many days they are kept.
#pragma once

#include "journal/Registro.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace platform
{
class PrivateFileWriter;
}

namespace journal
{

// The form of the file that this version writes, in its header.
inline constexpr int formatoResguardo = 1;
// How many days the files are kept when IT set nothing.
inline constexpr int diasResguardoPorOmision = 90;
// The key of the machine's settings (system scope of the program's store,
// its general section) that holds the days; a user's own value is ignored.
inline constexpr const char *claveDiasResguardo = "RESGUARDO_DIAS";

// One value of a removed row, exactly as the server gave it: NULL, text (a
// number, a date or a time as the server's own text, never through a
// double), or bytes (binary data, or text that was not valid UTF-8).
using Valor = std::variant<std::monostate, QString, QByteArray>;
using Fila = QList<Valor>;

// The text a server sent, in UTF-8: as text when it is valid UTF-8, its
// bytes as they came when it is not.
Valor valorDelServidor(const QByteArray &utf8);

struct Columna {
    QString nombre;
    QString tipo; // as the engine names it: "numeric(38,9)", "timestamp with time zone", "BLOB"
    bool operator==(const Columna &) const = default;
};

// What one statement deleted from its table.
struct TablaResguardada {
    QString tabla;
    QList<Columna> columnas;
    QList<Fila> filas; // each with one value per column, in their order
    bool operator==(const TablaResguardada &) const = default;
};

// The file's first line: which run, on which dispatch and database.
struct EncabezadoResguardo {
    int formato = formatoResguardo;
    QString ejecucion;
    QDateTime inicio;
    QString despacho;
    QString entidad; // the component's entity the rows came from
    std::optional<BaseDatos> base;
    bool operator==(const EncabezadoResguardo &) const = default;
};

// resguardo-<ejecucion>.jsonl: the file's name in the journal's folder.
QString nombreResguardo(const QString &ejecucion);
// Whether a name in the journal's folder is one of these files' own.
bool esNombreDeResguardo(const QString &nombre);

// The lines, each without its line feed.
QByteArray aJsonEncabezado(const EncabezadoResguardo &e);
QByteArray aJsonTabla(const TablaResguardada &t);
// Why the table cannot be kept (a row of another length than its
// columns), or empty.
QString revisarTabla(const TablaResguardada &t);

// Writes one run's file. Not for use from two threads at once. The file
// stays open and locked from abrir() to cerrar(); a writer destroyed before
// cerrar() leaves it without its closing line, and the reader reports it
// incomplete, as it does the file of a run that was killed.
class Resguardo final
{
public:
    explicit Resguardo(const QString &archivo);
    ~Resguardo();
    Resguardo(const Resguardo &) = delete;
    Resguardo &operator=(const Resguardo &) = delete;

    // Makes the file (platform::PrivateFileWriter), waiting at most the
    // journal's esperaBloqueo for its lock and calling mientras between
    // tries, and writes the header. Answers the cause of a failure, or
    // empty.
    QString abrir(const EncabezadoResguardo &encabezado, const std::function<void()> &mientras = {});
    // Appends the table's line. A table whose rows do not match its columns
    // is refused (revisarTabla). A failure to write ends the file: later
    // calls answer it again.
    QString agregarTabla(const TablaResguardada &t);
    // The same with the line already made (aJsonTabla of a table that
    // revisarTabla let through) and its count of rows: the line can then
    // be made on another thread than the one that writes it.
    QString agregarLineaDeTabla(const QByteArray &linea, qsizetype filas);
    // Writes the closing line, takes the file to the disk and closes it;
    // *sha256 then holds the file's SHA-256 in hexadecimal (lower case).
    QString cerrar(QByteArray *sha256);

    const QString &archivo() const { return m_archivo; }
    // The first failure, which stopped the file; empty while it goes well.
    const QString &causa() const { return m_causa; }

private:
    QString escribir(const QByteArray &linea);

    QString m_archivo;
    std::unique_ptr<platform::PrivateFileWriter> m_escritor;
    QCryptographicHash m_huella{QCryptographicHash::Sha256};
    qsizetype m_tablas = 0;
    qsizetype m_filas = 0;
    QString m_causa;
};

// What the reader found in a file.
struct ResguardoLeido {
    // Empty when the file is whole, closed and (when a digest was given)
    // the one the journal recorded; otherwise why not, in Spanish.
    QString problema;
    // The run ended without closing the file (killed, the disk lost): the
    // tables read are those written whole before that.
    bool incompleto = false;
    EncabezadoResguardo encabezado;
    QList<TablaResguardada> tablas; // in the order written
};

// Reads a file under the journal's rules (a folder and a file of the
// user's alone, never through a link), checks it against the digest given
// (hexadecimal; empty for a run that recorded none, killed before its
// record) and answers its tables in order. A file that is not private, or
// whose digest differs, gives no tables.
ResguardoLeido leerResguardo(const QString &archivo, const QByteArray &sha256 = {});

// --- How long they are kept ----------------------------------------------

// The days IT set for the machine (claveDiasResguardo in the system scope
// of the program's settings: /etc/xdg/TARQUELVIMOSTAN.conf, on Windows
// HKEY_LOCAL_MACHINE\Software\TARQUELVIMOSTAN\GENERAL). 0 keeps none: no
// file is written. Missing, not a whole number or negative:
// diasResguardoPorOmision.
int diasDeResguardo();

// A file taken away for its age.
struct ResguardoEliminado {
    QString archivo;
    QDateTime modificado;
};

// The journal's line that puts the removal of an old file on record.
QByteArray aJsonEliminado(const ResguardoEliminado &e, int dias, const QDateTime &momento);

// Removes from the folder the files of these names last written `dias` days
// or more before `ahora`, only those of the user's alone
// (platform::removeOldPrivateFiles), each once a line that puts its removal
// on record is in the journal's file of the month: a file whose line cannot
// be written stays. Answers, in Spanish, what could not be done: a file
// left for not being private, a line that could not be written.
QStringList eliminarResguardosViejos(const QString &carpeta, int dias, const QDateTime &ahora,
                                     QList<ResguardoEliminado> *eliminados = nullptr);

} // namespace journal
