// Reading the journal back: the last records across the monthly files,
// oldest first, as readable blocks in Spanish or as the raw JSON lines.
#pragma once

#include "journal/Registro.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTextStream>

namespace journal
{

inline constexpr int registrosPorOmision = 20;

struct Linea {
    QString archivo;
    qint64 inicio = 0; // where the line starts in its file
    QByteArray texto;
};

struct Leido {
    Registro registro;
    Linea linea; // the record's line, or the opening line of a run that never wrote its record
    // For a run whose record the journal refused (a full or read-only disk,
    // a file that was not the user's own): the cause, and the note it left
    // elsewhere, from which registro then comes. Empty otherwise.
    QString sinDiario;
    QString nota;
};

// The longest line the reader takes in: a longer one is not a record (the
// longest record is a few tens of kilobytes) and is skipped without being
// held in memory.
inline constexpr qint64 lineaMaxima = 4 * 1024 * 1024;

// The last n records of the journal files in the folder, oldest first. A
// run's opening line and its record are one record; an opening line whose
// record never came is a record of its own (soloApertura, interrumpido). A
// line that is neither is not counted: it is named in notas, in the order of
// the files. Files that cannot be read, and files and folders that the
// writer would not write to (a link, a file of someone else's or that others
// can read, with a second name), are named in problemas and not read.
// Each file is read from its end, only as far back as the records shown.
QList<Leido> ultimosRegistros(int n, const QString &carpeta, QStringList *notas = nullptr,
                              QStringList *problemas = nullptr);

// One record as a readable block of lines, each ending in a line feed.
// sinDiario and nota: see Leido.
QString bloque(const Registro &r, const QString &sinDiario = {}, const QString &nota = {});

// What `--diario [N]` and `--diario --json` print: the last n records of
// the user's journal, oldest first. json: each record as one line of JSON
// in the journal's own form and escaping (valid JSON Lines; a run that
// never wrote its record as a record "interrumpido" with "fin" null);
// otherwise one block each, separated by an empty line. A line that is not
// a record is left out and named on err. Answers the exit code: 0, or 1
// when a journal file could not be read.
int imprimir(int n, bool json, QTextStream &out, QTextStream &err);
// The same, with the notes on standard error.
int imprimir(int n, bool json, QTextStream &out);

// --- A record the journal refused -------------------------------------------

// Where a record that the journal refused is kept instead, so that the
// reader can tell a run whose record could not be written from one that was
// killed: $XDG_RUNTIME_DIR/tarquelvimostan, a folder of the user's session
// in memory, on another file system than the journal's (on Windows the
// user's %TEMP%\tarquelvimostan). Empty when there is no such folder.
QString carpetaNotas();

// Appends the record with the cause of its refusal, as one line in the
// month's file of carpetaNotas() under the journal's own rules. Answers the
// cause of a failure, or empty; nothing is shown to the operator either way.
QString anotarSinDiario(const Registro &r, const QString &archivo, const QString &causa);

} // namespace journal
