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
    int numero = 0; // line number in its file, from 1
    QByteArray texto;
};

struct Leido {
    Registro registro;
    Linea linea; // the record's line, or the opening line of a run that never wrote its record
};

// The last n records of the journal files in the folder, oldest first. A
// run's opening line and its record are one record; an opening line whose
// record never came is a record of its own (soloApertura, interrumpido). A
// line that is neither is not counted: it is named in notas, in the order of
// the files. Files that cannot be read are named in problemas.
QList<Leido> ultimosRegistros(int n, const QString &carpeta, QStringList *notas = nullptr,
                              QStringList *problemas = nullptr);

// One record as a readable block of lines, each ending in a line feed.
QString bloque(const Registro &r);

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

} // namespace journal
