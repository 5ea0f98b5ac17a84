// The parts of the parameter file's reader that differ between systems
// (Parametros_posix.cpp, Parametros_windows.cpp): where the file is looked
// for (archivoDeParametros, Parametros.h), and the working copy of its bytes
// that QSettings parses.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace qvx
{

// Every load must parse the file afresh, while QSettings keeps what it
// parsed of a path for the whole process. So QSettings reads a copy of the
// bytes, under a path that no earlier load had, that disappears with the
// process however it ends.
class CopiaDeTrabajo
{
public:
    // path: the parameter file, for messages. Raises an AutomationError
    // naming it when the copy cannot be made.
    CopiaDeTrabajo(const QByteArray &content, const QString &path);
    ~CopiaDeTrabajo();
    CopiaDeTrabajo(const CopiaDeTrabajo &) = delete;
    CopiaDeTrabajo &operator=(const CopiaDeTrabajo &) = delete;

    // Where QSettings reads the copy.
    const QString &ruta() const { return m_ruta; }

private:
    struct Datos;
    std::unique_ptr<Datos> d;
    QString m_ruta;
};

} // namespace qvx
