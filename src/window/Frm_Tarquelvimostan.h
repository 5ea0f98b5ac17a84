// The program's one window: the dispatch number, the re-process box, the two
// return-file folders, the operation log and the command buttons.
#pragma once

#include "widgets/TextBox.h"

#include <QtWidgets/QWidget>

#include <memory>

namespace journal
{
class Diario;
class Registrador;
} // namespace journal
class WrappingCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class Frm_Tarquelvimostan : public QWidget
{
    Q_OBJECT

public:
    explicit Frm_Tarquelvimostan(QWidget *parent = nullptr);
    // The program's window: its commands' records go to diario, which must
    // outlive it, and a record's failed flush is a warning box of the window.
    // Without one given, the window keeps a journal of its own.
    explicit Frm_Tarquelvimostan(journal::Diario &diario, QWidget *parent = nullptr);
    ~Frm_Tarquelvimostan() override;

    // True while a removal command is under way.
    bool removalRunning() const { return m_running; }

    // The operation log as the procedures read it.
    const platform::TextBox &logBox() const { return m_log; }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The removal button that started the command, by its legacy name.
    enum class Variante { Borrar, BorrarIND };

    void buildControls();
    void cargarRutas();
    void guardarRutas();
    void comandoBorrar(Variante variante);
    void cierreBorrar(Variante variante, journal::Registrador *diario);
    void followLogEnd();
    // Call only from a catch block: it rethrows the error being handled.
    void reportUnexpectedFailure();

    QPlainTextEdit *Txt_Log = nullptr;
    QPushButton *Cmd_Borrar = nullptr;
    QLineEdit *txt_despacho = nullptr;
    QPushButton *Cmd_Salir = nullptr;
    WrappingCheckBox *Chk_VolverAProcesar = nullptr;
    QLineEdit *txt_Origen = nullptr;
    QLineEdit *txt_Destino = nullptr;
    QPushButton *Cmd_Actualizar = nullptr;
    QLabel *Lbl_Origen = nullptr;
    QLabel *Lbl_Destino = nullptr;
    QPushButton *Cmd_BorrarIND = nullptr;

    // The journal the commands' records go to, and the one the window keeps
    // when none was given.
    journal::Diario &diario();
    void usarDiario(journal::Diario &diario);
    std::unique_ptr<journal::Diario> m_diarioPropio;
    journal::Diario *m_diario = nullptr;

    platform::WidgetTextBox m_log{nullptr};
    bool m_running = false;
    bool m_closePending = false;
    bool m_caretMoveQueued = false;
};
