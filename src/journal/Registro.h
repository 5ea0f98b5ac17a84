// One record of the removal journal: what one removal command did, from the
// click to its end, and its form as one line of JSON.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace journal
{

// How a command ended. The text form is what the journal and the system log
// carry; keep the texts stable, IT filters on them.
enum class Resultado {
    ValidacionFallida, // the number failed the check; the database was not touched
    BorradoFallido,    // the deletion did not reach its end or a statement failed
    Borrado,           // every statement ran; nothing was to be handed back
    BorradoYCopiado,   // every statement ran and both return files were handed back
    FaltaOrigen,       // deleted, but a return file was missing: nothing handed back
    CopiaFallida,      // deleted, but the copy reported an error
    Interrumpido,      // the command ended before reporting how the removal went
};

QString textoResultado(Resultado r);
std::optional<Resultado> resultadoDesdeTexto(const QString &texto);
// A completed removal (the dispatch is out and went back as asked) is a
// notice for the system log; everything else is a warning.
bool esCompleto(Resultado r);

struct Error {
    int numero = 0;
    QString descripcion;
    bool operator==(const Error &) const = default;
};

// One delete statement: its table and either the rows it affected or the
// error it raised, with the step of the statement's handler that failed.
struct SentenciaRegistrada {
    QString tabla;
    std::optional<qlonglong> filas;
    std::optional<Error> error;
    int paso = 0;
    bool operator==(const SentenciaRegistrada &) const = default;
};

struct Archivo {
    QString origen;
    QString destino;
    bool operator==(const Archivo &) const = default;
};

// The database, by driver and database name only: never a user, a password,
// a host or a connect option.
struct BaseDatos {
    QString driver;
    QString nombre;
    bool operator==(const BaseDatos &) const = default;
};

// The file that kept the rows the command deleted (see Resguardo.h): its
// name in the journal's folder and its SHA-256 once closed; or, when there
// is none or it failed, why.
struct ResguardoRegistrado {
    QString archivo; // empty when no file was written
    QString sha256;  // hexadecimal; empty when the file was not closed whole
    QString causa;   // empty when the file was written and closed
    bool operator==(const ResguardoRegistrado &) const = default;
};

struct Registro {
    QString ejecucion; // the run's identifier, shared by its opening line and its record
    QDateTime inicio;
    QDateTime fin;
    QString usuario;
    QString equipo;
    QString version;
    QString boton;    // "Borrar" or "BorrarIND"
    QString despacho; // exactly as typed
    std::optional<BaseDatos> base;
    std::optional<bool> validacion;
    QList<SentenciaRegistrada> sentencias;
    std::optional<Error> errorBorrado;   // the deletion's own handler (component missing, ...)
    std::optional<bool> borrado;         // the deletion's result
    std::optional<bool> volverAProcesar; // the re-process box, when the command read it
    QList<Archivo> copiados;
    std::optional<Error> errorCopia;
    QStringList faltantes; // source paths that did not exist
    // The removed rows' file; none in records of commands that handed the
    // journal no rows, and in records of earlier versions.
    std::optional<ResguardoRegistrado> resguardo;
    Resultado resultado = Resultado::Interrumpido;
    // Read back from an opening line whose record was never written: only
    // the number, who, where, when and the database are known.
    bool soloApertura = false;

    bool huboCopia() const
    {
        return volverAProcesar.value_or(false) || !copiados.isEmpty() || errorCopia || !faltantes.isEmpty();
    }
    // The outcome that the collected facts show.
    Resultado resultadoSegunDatos() const;
    bool operator==(const Registro &) const = default;
};

// Whether a character is written as its \uXXXX escape: the C0 and C1
// controls and DEL, the line and paragraph separators, every invisible
// format character (Unicode category Cf: the bidirectional embeddings,
// overrides and isolates, zero-width characters, the byte order mark, tag
// characters...), noncharacters, and a surrogate standing alone. None of
// them can reach a terminal or a reader's screen raw from the journal.
bool seEscapa(char32_t c);
// Whether the text holds any such character, or half a character.
bool tieneEscapes(const QString &texto);

// A JSON string literal, quotes included, that reads back as exactly the
// same QString: quote and backslash escaped, line breaks as \r \n, every
// character for which seEscapa() holds as its \uXXXX escape (a pair of
// escapes outside the BMP), everything else as UTF-8.
QByteArray cadenaJson(const QString &texto);

// ISO 8601 with milliseconds and the numeric offset from UTC ("+00:00",
// never "Z").
QString textoFecha(const QDateTime &t);

// The record as one line of JSON, without the line feed. Dates are ISO 8601
// with the offset from UTC.
QByteArray aJson(const Registro &r);
// The run's opening line: "tipo":"apertura", the run's identifier and what
// is known before the first statement (start, user, host, version, button,
// number, database).
QByteArray aJsonApertura(const Registro &r);
// A line written by aJson or aJsonApertura (then soloApertura is set and the
// outcome is Interrumpido), or nothing when it is neither.
std::optional<Registro> desdeJson(const QByteArray &linea, QString *porque = nullptr);

// "DELETE FROM <tabla> WHERE ..." -> "<tabla>"; the statement itself when it
// has not that form.
QString tablaDe(const QString &sentencia);

} // namespace journal
