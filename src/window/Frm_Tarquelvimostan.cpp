#include "window/Frm_Tarquelvimostan.h"

#include <QtCore/QScopeGuard>
#include <QtGui/QGuiApplication>

#include "journal/Diario.h"
#include "platform/SettingsStore.h"
#include "removal/Mod_Main.h"
#include "widgets/BandedScrollBar.h"
#include "widgets/EventPump.h"
#include "widgets/MessageBox.h"
#include "window/NumberFont.h"
#include "window/ProgramIcon.h"
#include "window/RutasRegistro.h"
#include "window/WrappingControls.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QtMath>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QValidator>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <optional>

namespace
{

// Positions and sizes are laid out in twips; 15 twips make one pixel at 96
// dots per inch.
QRect twips(int left, int top, int width, int height) { return {left / 15, top / 15, width / 15, height / 15}; }

template <typename W, typename... Args> W *control(QWidget *parent, const char *name, QRect geometry, Args &&...args)
{
    auto *w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(geometry);
    return w;
}

// The number box holds at most sixteen characters, counted as the operator
// sees them: a letter outside the BMP is one character and is never cut in
// half. What is typed or pasted beyond the sixteenth character is dropped
// whole, from the end of the insertion, as a length limit drops it; an edit
// that would leave half a character in the box is refused.
class LimiteDespacho final : public QValidator
{
public:
    explicit LimiteDespacho(QObject *parent) : QValidator(parent) {}

    State validate(QString &input, int &pos) const override
    {
        if (!QStringView(input).isValidUtf16())
            return Invalid;
        qsizetype sobran =
            input.size() - std::count_if(input.cbegin(), input.cend(), [](QChar c) { return c.isLowSurrogate(); }) - 16;
        qsizetype desde = pos;
        for (; sobran > 0 && desde > 0; --sobran)
            desde -= desde >= 2 && input[desde - 1].isLowSurrogate() ? 2 : 1;
        if (sobran > 0)
            return Invalid;
        input.remove(desde, pos - desde);
        pos = int(desde);
        return Acceptable;
    }
};

void plainButton(QPushButton *b)
{
    // Enter in a text box must start no command: no button is the default.
    b->setAutoDefault(false);
    b->setDefault(false);
}

} // namespace

Frm_Tarquelvimostan::Frm_Tarquelvimostan(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Frm_Tarquelvimostan"));
    setWindowTitle(QStringLiteral("Remueve Despacho Duplicado"));
    setWindowIcon(iconoPrograma());
    resize(twips(0, 0, 7350, 4965).size());
    buildControls();
    cargarRutas();
}

Frm_Tarquelvimostan::Frm_Tarquelvimostan(journal::Diario &diario, QWidget *parent) : Frm_Tarquelvimostan(parent)
{
    usarDiario(diario);
}

Frm_Tarquelvimostan::~Frm_Tarquelvimostan()
{
    // No warning reaches a window that is gone.
    if (m_diario)
        m_diario->alFallar({});
}

journal::Diario &Frm_Tarquelvimostan::diario()
{
    if (!m_diario) {
        m_diarioPropio = std::make_unique<journal::Diario>();
        usarDiario(*m_diarioPropio);
    }
    return *m_diario;
}

void Frm_Tarquelvimostan::usarDiario(journal::Diario &diario)
{
    m_diario = &diario;
    // Called on the journal's thread: the box opens from the window's event
    // loop.
    diario.alFallar([this](const QString &aviso) {
        QMetaObject::invokeMethod(
            this, [aviso] { msgbox::warning(Mod_Main::TituloPrograma(), aviso); }, Qt::QueuedConnection);
    });
}

void Frm_Tarquelvimostan::buildControls()
{
    Txt_Log = control<QPlainTextEdit>(this, "Txt_Log", twips(285, 2205, 6780, 2250));
    Txt_Log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    platform::paintScrollBarInBands(Txt_Log);
    Txt_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Txt_Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Txt_Log->setTabChangesFocus(true);
    m_log = platform::WidgetTextBox(Txt_Log);

    Cmd_Borrar = control<QPushButton>(this, "Cmd_Borrar", twips(300, 4560, 1305, 375), QStringLiteral("Borrar"));

    txt_despacho =
        control<QLineEdit>(this, "txt_despacho", twips(255, 195, 2790, 300), QStringLiteral("#####@@@@######@"));
    txt_despacho->setValidator(new LimiteDespacho(txt_despacho));
    txt_despacho->installEventFilter(this);
    txt_despacho->setFont(fuenteDespacho(txt_despacho));

    Cmd_Salir = control<QPushButton>(this, "Cmd_Salir", twips(1950, 4590, 1485, 330), QStringLiteral("Salir"));
    Chk_VolverAProcesar =
        control<WrappingCheckBox>(this, "Chk_VolverAProcesar", twips(3285, 240, 2610, 495),
                                  QStringLiteral("Volver a Procesar el Depacho, luego de haber sido borrado"));
    txt_Origen = control<QLineEdit>(this, "txt_Origen", twips(285, 945, 5685, 330));
    txt_Destino = control<QLineEdit>(this, "txt_Destino", twips(285, 1515, 5685, 330));
    Cmd_Actualizar = control<WrappingPushButton>(this, "Cmd_Actualizar", twips(6165, 945, 945, 930),
                                                 QStringLiteral("Guardar Rutas al Registro"));
    Lbl_Origen = control<QLabel>(this, "Lbl_Origen", twips(315, 720, 840, 195), QStringLiteral("RET Origen"));
    Lbl_Destino = control<QLabel>(this, "Lbl_Destino", twips(315, 1290, 915, 195), QStringLiteral("RET Destino"));
    Cmd_BorrarIND =
        control<QPushButton>(this, "Cmd_BorrarIND", twips(6030, 4590, 1185, 285), QStringLiteral("\"BorrarIND\""));

    for (QPushButton *b : {Cmd_Borrar, Cmd_Salir, Cmd_Actualizar, Cmd_BorrarIND})
        plainButton(b);
    // The positions and sizes laid out above in twips were drawn for a
    // smaller dialog font than most desktops use. The labels are sized to
    // their captions and the re-process box grows to hold its wrapped
    // caption, from the same top-left corner and never smaller than laid
    // out, so that no caption is cut short.
    for (QLabel *l : {Lbl_Origen, Lbl_Destino}) {
        l->setTextFormat(Qt::PlainText);
        // Tall enough for the glyphs' ink too: a descender may reach below
        // the font's own line height.
        const QFontMetricsF fm(l->font());
        const qreal ink = fm.ascent() + fm.tightBoundingRect(l->text()).bottom();
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->resize(l->size().expandedTo(QSize(l->sizeHint().width(), qCeil(qMax(fm.height(), ink)))));
    }
    Chk_VolverAProcesar->resize(Chk_VolverAProcesar->width(),
                                qMax(Chk_VolverAProcesar->height(), Chk_VolverAProcesar->captionHeight()));
    Lbl_Origen->setBuddy(txt_Origen);
    Lbl_Destino->setBuddy(txt_Destino);

    // What a screen reader says for each control: the caption, or for a text
    // box its label or purpose.
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{Cmd_Borrar, Cmd_Salir, Chk_VolverAProcesar,
                                                                       Cmd_Actualizar, Cmd_BorrarIND})
        b->setAccessibleName(b->text());
    for (QLabel *l : {Lbl_Origen, Lbl_Destino})
        l->setAccessibleName(l->text());
    txt_despacho->setAccessibleName(QStringLiteral("Número de despacho"));
    txt_Origen->setAccessibleName(QStringLiteral("RET Origen"));
    txt_Destino->setAccessibleName(QStringLiteral("RET Destino"));
    Txt_Log->setAccessibleName(QStringLiteral("Registro de operaciones"));

    QWidget *const tabOrder[] = {Txt_Log,    Cmd_Borrar,  txt_despacho,   Cmd_Salir,    Chk_VolverAProcesar,
                                 txt_Origen, txt_Destino, Cmd_Actualizar, Cmd_BorrarIND};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    connect(Cmd_Borrar, &QPushButton::clicked, this, [this] { comandoBorrar(Variante::Borrar); });
    connect(Cmd_BorrarIND, &QPushButton::clicked, this, [this] { comandoBorrar(Variante::BorrarIND); });
    connect(Cmd_Actualizar, &QPushButton::clicked, this, &Frm_Tarquelvimostan::guardarRutas);
    connect(Cmd_Salir, &QPushButton::clicked, this, &QWidget::close);
    connect(Txt_Log, &QPlainTextEdit::textChanged, this, &Frm_Tarquelvimostan::followLogEnd);
}

void Frm_Tarquelvimostan::cargarRutas()
{
    // Both folders from one reading of the store: a save of another window
    // in between must not give this one a pair that nobody saved.
    QList<platform::UnreadableSetting> ilegibles;
    const QStringList guardadas = platform::getSettings(
        rutas::aplicacion, rutas::seccion, {rutas::claveOrigen, rutas::claveDestino}, QString(), &ilegibles);
    // What the store holds but the boxes cannot show is said, all in one box
    // once the boxes are filled: a value of another type than text (the box
    // stays empty), and a value longer than the box takes (the box keeps its
    // beginning, cut between two characters).
    QStringList avisos;
    for (const platform::UnreadableSetting &u : std::as_const(ilegibles))
        avisos << QStringLiteral(
                      "El valor «%1» de «%2» es de tipo %3, no un texto (REG_SZ): la carpeta %4 queda vacía.")
                      .arg(u.key, u.where, u.type,
                           u.key == rutas::claveOrigen ? Lbl_Origen->text() : Lbl_Destino->text());
    const std::pair<QLineEdit *, QLabel *> cajas[] = {{txt_Origen, Lbl_Origen}, {txt_Destino, Lbl_Destino}};
    for (size_t i = 0; i < std::size(cajas); ++i) {
        QLineEdit *const caja = cajas[i].first;
        QString texto = guardadas[qsizetype(i)];
        const qsizetype limite = caja->maxLength();
        if (texto.size() > limite) {
            avisos << QStringLiteral("La carpeta %1 guardada tiene %2 caracteres y la caja admite %3: se muestran "
                                     "solo los primeros. Corríjala y pulse «Guardar Rutas al Registro».")
                          .arg(cajas[i].second->text())
                          .arg(texto.size())
                          .arg(limite);
            texto.truncate(texto.at(limite - 1).isHighSurrogate() ? limite - 1 : limite);
        }
        caja->setText(texto);
    }
    if (!avisos.isEmpty())
        msgbox::warning(Mod_Main::TituloPrograma(), avisos.join(QStringLiteral("\n\n")));
}

void Frm_Tarquelvimostan::guardarRutas()
{
    try {
        // One save of the pair: a re-process hands the files to the folder
        // saved beside the source folder, never to one of an earlier save.
        const bool saved = platform::saveSettings(
            rutas::aplicacion, rutas::seccion,
            {{rutas::claveOrigen, txt_Origen->text()}, {rutas::claveDestino, txt_Destino->text()}});
        if (!saved)
            msgbox::warning(Mod_Main::TituloPrograma(),
                            QStringLiteral("No se pudieron guardar las rutas en la configuración del usuario. "
                                           "Las carpetas RET Origen y RET Destino no quedaron guardadas."));
    } catch (...) {
        reportUnexpectedFailure();
    }
}

void Frm_Tarquelvimostan::comandoBorrar(Variante variante)
{
    // The deletion pumps events between statements; a second removal or a
    // close must not start in the middle of one.
    if (m_running)
        return;
    m_running = true;
    Cmd_Borrar->setEnabled(false);
    Cmd_BorrarIND->setEnabled(false);
    // The closing branch reads the number again after the run: one typed
    // meanwhile would hand back the return files of a dispatch that was not
    // removed. Read-only keeps the box's text and look.
    txt_despacho->setReadOnly(true);
    // From the click to the end of the command: the database work runs off
    // the window's thread and the window keeps painting, so the cursor is
    // what says that a removal is under way.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    const auto cursor = qScopeGuard([] { QGuiApplication::restoreOverrideCursor(); });
    // The command's record in the removal journal: the procedures report to
    // it, its opening line is on disk before the first statement runs, and
    // the record is written once the command has ended.
    std::optional<journal::Ejecucion> diario;
    try {
        diario.emplace(this->diario(),
                       variante == Variante::Borrar ? QStringLiteral("Borrar") : QStringLiteral("BorrarIND"),
                       txt_despacho->text());
    } catch (...) {
    }
    journal::Registrador *const registro = diario ? &*diario : nullptr;
    try {
        m_log.setText(QString());
        const QString despacho = txt_despacho->text();
        if (Mod_Main::ProcesarDespacho(despacho, m_log, registro))
            cierreBorrar(variante, registro);
        else
            m_log.append(QStringLiteral("Se produjo errores no se puede continuar."));
    } catch (...) {
        reportUnexpectedFailure();
    }
    // Written before a close that waited for the run, and while the buttons
    // still take no click: the warning box runs an event loop of its own.
    if (diario) {
        try {
            const QString aviso = diario->terminar();
            if (!aviso.isEmpty())
                msgbox::warning(Mod_Main::TituloPrograma(), aviso);
        } catch (...) {
        }
    }
    txt_despacho->setReadOnly(false);
    Cmd_Borrar->setEnabled(true);
    Cmd_BorrarIND->setEnabled(true);
    m_running = false;
    if (m_closePending)
        close();
}

void Frm_Tarquelvimostan::cierreBorrar(Variante variante, journal::Registrador *diario)
{
    const bool marcado = Chk_VolverAProcesar->checkState() == Qt::Checked;
    if (diario)
        diario->volverAProcesar(marcado);
    if (!marcado)
        return;
    // The run's last lines on screen before the copy, which can take a while
    // on a slow share; the deletion's own pump ran before them. Painting
    // only: keys typed meanwhile wait for the end of the command, and never
    // land in the log between the run's last line and the copied paths.
    platform::flushEvents();
    const QString despacho = txt_despacho->text();
    const QString origen = txt_Origen->text();
    const QString destino = txt_Destino->text();
    if (variante == Variante::Borrar)
        Mod_Main::CopiarRet(despacho, origen, destino, m_log, diario);
    else
        Mod_Main::CopiarRetIND(despacho, origen, destino, m_log, diario);
    m_log.append(QStringLiteral("Fin de la copia"));
}

void Frm_Tarquelvimostan::followLogEnd()
{
    Txt_Log->setFocus(Qt::OtherFocusReason);
    // The caret follows at the next turn of the event loop: during a
    // deletion that is the next pump or flush that runs, at the latest the
    // end of the command. The log's lines reach the widget just before those
    // same moments, so the caret is at the end by the time the screen shows
    // them. One queued move serves any number of changes.
    if (m_caretMoveQueued)
        return;
    m_caretMoveQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_caretMoveQueued = false;
            Txt_Log->moveCursor(QTextCursor::End);
            Txt_Log->ensureCursorVisible();
            Txt_Log->verticalScrollBar()->setValue(Txt_Log->verticalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
}

void Frm_Tarquelvimostan::closeEvent(QCloseEvent *event)
{
    if (m_running) {
        m_closePending = true;
        event->ignore();
        return;
    }
    event->accept();
}

bool Frm_Tarquelvimostan::eventFilter(QObject *watched, QEvent *event)
{
    // A read-only QLineEdit still takes the text an input method commits;
    // during a run the number box must take none.
    if (watched == txt_despacho && m_running && event->type() == QEvent::InputMethod)
        return true;
    return QWidget::eventFilter(watched, event);
}

// The warning box for an error that reached the window uncaught: the
// error's report when it carries a number, its text otherwise. Call only
// from a catch block: it rethrows the error being handled to tell its kind.
void Frm_Tarquelvimostan::reportUnexpectedFailure()
{
    QString what = QStringLiteral("Error inesperado");
    try {
        throw;
    } catch (const automation::AutomationError &e) {
        what = Mod_Main::InformeError(e.number(), e.description(), QStringLiteral("Frm_Tarquelvimostan"), 0);
    } catch (const std::exception &e) {
        what = QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    msgbox::warning(Mod_Main::TituloPrograma(), what);
}
