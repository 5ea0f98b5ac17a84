// What the removal procedures report to a command's record. The window opens
// the command's record and hands it to the procedures beside the log; a
// caller that keeps no record hands them none.
#pragma once

#include "automation/Automation.h"
#include "journal/Resguardo.h"

#include <QtCore/QString>

#include <optional>

namespace journal
{

// None of the reports throws: one that cannot be kept is lost, the removal
// goes on.
class Registrador
{
public:
    virtual ~Registrador() = default;

    virtual void validacion(bool ok) noexcept = 0;
    // The removal's data-access component, created and with its parameters
    // loaded, just before the first statement: the record learns from it
    // which database the removal works on, and its opening line goes to
    // disk now.
    virtual void componentePreparado(automation::Object &qvx) noexcept = 0;
    // Just before a statement is sent: the first one waits here until the
    // opening line is on the disk.
    virtual void antesDeSentencia() noexcept = 0;
    // A statement that ran; filas is empty when the component's count is not
    // a whole number.
    virtual void sentencia(const QString &tabla, std::optional<qlonglong> filas) noexcept = 0;
    // A statement whose handler failed at the step given. filas is the count
    // in hand when the failure came after the statement ran (step 40).
    virtual void sentenciaFallida(const QString &tabla, int numero, const QString &descripcion, int paso,
                                  std::optional<qlonglong> filas) noexcept = 0;
    virtual void errorBorrado(int numero, const QString &descripcion) noexcept = 0;
    virtual void borrado(bool resultado) noexcept = 0;
    virtual void volverAProcesar(bool marcado) noexcept = 0;
    virtual void copiado(const QString &origen, const QString &destino) noexcept = 0;
    virtual void errorCopia(int numero, const QString &descripcion) noexcept = 0;
    virtual void faltaOrigen(const QString &ruta) noexcept = 0;
    // The rows a statement deleted, as the component kept them, for the
    // command's file of removed rows. One that keeps no such file ignores
    // them.
    virtual void filasBorradas(const TablaResguardada &tabla) noexcept { (void)tabla; }
    // The rows a statement deleted were asked for and not kept whole (the
    // component's wire keeps none, or kept them in part); causa says why,
    // in Spanish, for the record.
    virtual void filasNoGuardadas(const QString &causa) noexcept { (void)causa; }

protected:
    Registrador() = default;
    Registrador(const Registrador &) = default;
    Registrador &operator=(const Registrador &) = default;
};

} // namespace journal
