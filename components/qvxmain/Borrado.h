// The one statement form the component runs: the deletion of one dispatch's
// rows from one table,
//   DELETE FROM <tabla> WHERE <columna> = '<literal>'
// with identifiers of ASCII letters, digits and underscores, single blanks,
// and a literal whose only escape is the doubled quote, ending the text.
#pragma once

#include <QtCore/QString>

#include <optional>

namespace qvx
{

struct Borrado {
    QString tabla;
    QString columna;
    QString valor; // the literal's value, its doubled quotes made single
};

// The deletion that sql states, or nothing when sql is any other text.
std::optional<Borrado> leerBorrado(const QString &sql);

} // namespace qvx
