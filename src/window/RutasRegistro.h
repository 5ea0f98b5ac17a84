// Where the window keeps its two return-file folders in the user's settings
// store: the application, section and keys, named here once for the window
// and for the tests that read or prepare the store.
#pragma once

#include "ProgramInfo.h"

#include <QtCore/QString>

namespace rutas
{

inline const QString aplicacion = QString::fromLatin1(programinfo::settingsApplication);
inline const QString seccion = QString::fromLatin1(programinfo::settingsSection);
inline const QString claveOrigen = QStringLiteral("RUTARETORIGEN");
inline const QString claveDestino = QStringLiteral("RUTARETDESTINO");

} // namespace rutas
