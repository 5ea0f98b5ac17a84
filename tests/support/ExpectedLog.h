// The log a removal leaves, as the procedures write it, for tests to compare
// against: the number's check, one line per table of the deletion list, the
// closing line, and what the copy adds after it.
#pragma once

#include "support/Fixture.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tqvtest
{

inline const QString crlf = QStringLiteral("\r\n");
inline const QString falloFinal = QStringLiteral("Se produjo errores no se puede continuar.");

// The line a successful statement leaves: the dispatch as its literal
// (quotes doubled) and the rows it affected.
QString lineaSentencia(const Tabla &t, const QString &despacho, qlonglong filas);

// The rows each statement affected by its place in the deletion list;
// nullopt where the statement was reported, which leaves its line empty.
using Filas = std::function<std::optional<qlonglong>(int)>;

// The nineteen lines, each after a line break.
QString lineasBorrado(const QString &despacho, const Filas &filas, const QString &salto = crlf);

// The whole run: "<number> validacion OK", the nineteen lines and
// "<number> Fin del Proceso", each after a line break.
QString logBorrado(const QString &despacho, const Filas &filas, const QString &salto = crlf);
QString logBorrado(const QString &despacho, qlonglong filas, const QString &salto = crlf);

// The statement lines of a log as the widget shows it (lines split at line
// feeds), in order: those between "<number> validacion OK" and
// "<number> Fin del Proceso"; empty when either is missing.
QStringList lineasDeBorrado(const QString &log);

// The nineteen statement lines that lineasDeBorrado should find, the rows of
// each by its place in the deletion list.
QStringList lineasEsperadas(const QString &despacho, const std::function<int(int)> &filas);

// What a copy of both return files of the dispatch from origen adds.
QString logCopia(const QString &origen, const QString &despacho);

} // namespace tqvtest
