// The window as a screen reader and a keyboard user reach it: the Spanish
// name and role that assistive technology reads for every control, the names
// announced as Tab moves the focus, and a focused button or check box
// started with Space doing what a click does.
#include "platform/SettingsStore.h"
#include "support/Despachos.h"
#include "support/ScriptedComponent.h"
#include "window/Frm_Tarquelvimostan.h"
#include "window/RutasRegistro.h"

#include <QtGui/QAccessible>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include <memory>

using namespace tqvtest;

namespace
{

// An alias for the shared sample number, so the number typed into the box and the number looked
// for at the end of the log come from one value.
const QString &number = tqvtest::numeroDeEjemplo;

// Brings a window up in the order that focus needs: shown, exposed, then active. Until the window
// is active QApplication::focusWidget() is null, so neither the Tab walk nor the Space rows could
// begin. A failed QVERIFY leaves only this helper; the caller goes on, with the test already
// marked as failed.
void showActive(QWidget &w)
{
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
}

} // namespace

class TestAccess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void accessibleNames_data();
    void accessibleNames();
    void windowName();
    void boxesReadTheirText();
    void tabAnnouncesEachControl();
    void keyboardDoesWhatClickDoes_data();
    void keyboardDoesWhatClickDoes();

private:
    // Held by pointer so that init() can swap in a new folder; the QTemporaryDir it replaces
    // deletes its own folder from disk.
    std::unique_ptr<QTemporaryDir> m_home;
};

// Qt Test calls this before each test function and again before each data row, so a route that one
// row saves cannot be read back by the next.
void TestAccess::init()
{
    // A settings home of its own for every case.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // setPath() reaches only the QSettings objects made after it, so it has to run before the test
    // body constructs the window.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home->path());
}

// One row for each of eleven controls, the number that the installed window also reports in
// tst_install.cpp. An empty label column makes the test skip the relation check.
void TestAccess::accessibleNames_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("label"); // the label that names it, if any

    QTest::newRow("log") << "Txt_Log"
                         << "Registro de operaciones" << int(QAccessible::EditableText) << "";
    QTest::newRow("borrar") << "Cmd_Borrar"
                            << "Borrar" << int(QAccessible::Button) << "";
    QTest::newRow("despacho") << "txt_despacho"
                              << "Número de despacho" << int(QAccessible::EditableText) << "";
    QTest::newRow("salir") << "Cmd_Salir"
                           << "Salir" << int(QAccessible::Button) << "";
    // Compared letter for letter, and repeated in the list that tabAnnouncesEachControl expects,
    // so a change of wording touches both places.
    QTest::newRow("volver") << "Chk_VolverAProcesar"
                            << "Volver a Procesar el Depacho, luego de haber sido borrado" << int(QAccessible::CheckBox)
                            << "";
    QTest::newRow("origen") << "txt_Origen"
                            << "RET Origen" << int(QAccessible::EditableText) << "Lbl_Origen";
    QTest::newRow("destino") << "txt_Destino"
                             << "RET Destino" << int(QAccessible::EditableText) << "Lbl_Destino";
    QTest::newRow("actualizar") << "Cmd_Actualizar"
                                << "Guardar Rutas al Registro" << int(QAccessible::Button) << "";
    QTest::newRow("lbl origen") << "Lbl_Origen"
                                << "RET Origen" << int(QAccessible::StaticText) << "";
    QTest::newRow("lbl destino") << "Lbl_Destino"
                                 << "RET Destino" << int(QAccessible::StaticText) << "";
    QTest::newRow("borrarIND") << "Cmd_BorrarIND"
                               << "\"BorrarIND\"" << int(QAccessible::Button) << "";
}

// Looks the control up by object name, then checks it from three sides: its own name and role, its
// place among the window's children, and, for the two route boxes, the label tied to it.
void TestAccess::accessibleNames()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, label);
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QWidget *c = w.findChild<QWidget *>(control);
    QVERIFY(c);
    // The interface belongs to Qt's accessibility cache, so the test only borrows the pointer and
    // must not delete it.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(c);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(int(iface->role()), role);
    // Reachable from the window's own accessible object, as a screen reader
    // walks it.
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&w);
    // indexOfChild() gives -1 for an object that is not a child, which would leave the control out
    // of a walk that starts at the window.
    QVERIFY(window->indexOfChild(iface) >= 0);
    if (!label.isEmpty()) {
        // The relation is asked of the box and leads to the label: first() is an interface and
        // relation pair, and its first member stands for the label widget.
        const auto relations = iface->relations(QAccessible::Label);
        QVERIFY2(!relations.isEmpty(), "no label names this box");
        QCOMPARE(relations.first().first->object()->objectName(), label);
    }
}

void TestAccess::windowName()
{
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(QAccessible::queryAccessibleInterface(&w)->text(QAccessible::Name),
             QStringLiteral("Remueve Despacho Duplicado"));
}

void TestAccess::boxesReadTheirText()
{
    // A screen reader reads a text box's content as its value, apart from
    // its name.
    Frm_Tarquelvimostan w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *despacho = w.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    auto *log = w.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    QAccessibleInterface *d = QAccessible::queryAccessibleInterface(despacho);
    // The box is not empty at the start; this initial text is what a reader would speak as its
    // value.
    QCOMPARE(d->text(QAccessible::Value), QStringLiteral("#####@@@@######@"));
    despacho->setText(number);
    // The same interface pointer is read again after setText(): it looks at the live widget, so a
    // new value needs no new query.
    QCOMPARE(d->text(QAccessible::Value), number);
    log->setPlainText(QStringLiteral("primera\nsegunda"));
    // The multi-line log is read through the text interface, which is null for an object that has
    // none. The range from 0 to characterCount() covers all 15 characters here, the line break
    // included.
    QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(log)->textInterface();
    QVERIFY(t);
    QCOMPARE(t->text(0, t->characterCount()), QStringLiteral("primera\nsegunda"));
}

void TestAccess::tabAnnouncesEachControl()
{
    Frm_Tarquelvimostan w;
    showActive(w);
    auto *log = w.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    // The walk needs a fixed start. A multi-line editor can keep Tab for itself, so hearing
    // "Borrar" first also shows that the log lets the key through.
    log->setFocus();
    // A screen reader asks the window's accessible object which of its
    // children holds the focus, and says that child's name.
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&w);
    QStringList heard;
    // Nine presses: eight other stops and the return to the log. Each key goes to whatever holds
    // the focus at that moment, so the list records the real order, and comparing it whole checks
    // names and order together.
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QAccessibleInterface *focused = window->focusChild();
        QVERIFY(focused);
        QVERIFY(focused->state().focused);
        heard << focused->text(QAccessible::Name);
    }
    // Each stop in the tab order is announced by its Spanish name; the
    // labels take no focus and the last Tab comes back to the log.
    const QStringList expected{QStringLiteral("Borrar"),
                               QStringLiteral("Número de despacho"),
                               QStringLiteral("Salir"),
                               QStringLiteral("Volver a Procesar el Depacho, luego de haber sido borrado"),
                               QStringLiteral("RET Origen"),
                               QStringLiteral("RET Destino"),
                               QStringLiteral("Guardar Rutas al Registro"),
                               QStringLiteral("\"BorrarIND\""),
                               QStringLiteral("Registro de operaciones")};
    QCOMPARE(heard, expected);
}

void TestAccess::keyboardDoesWhatClickDoes_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("space");
    // Five controls times two ways of pressing give ten rows, such as "Cmd_Borrar click" and
    // "Cmd_Borrar space".
    for (const char *control : {"Cmd_Borrar", "Cmd_BorrarIND", "Cmd_Actualizar", "Cmd_Salir", "Chk_VolverAProcesar"}) {
        QTest::addRow("%s click", control) << QString::fromLatin1(control) << false;
        QTest::addRow("%s space", control) << QString::fromLatin1(control) << true;
    }
}

// Both ways of pressing run through the same checks, so a row passes only if Space has the full
// effect of the click. The boxes are filled for all controls, which leaves the pressed one as the
// sole difference between outcomes.
void TestAccess::keyboardDoesWhatClickDoes()
{
    QFETCH(QString, control);
    QFETCH(bool, space);
    Script script;
    // The guard and its script are declared before the window and so outlive it: locals are
    // destroyed in reverse order.
    ScriptedComponentGuard guard(script);
    Frm_Tarquelvimostan w;
    showActive(w);
    w.findChild<QLineEdit *>(QStringLiteral("txt_despacho"))->setText(number);
    w.findChild<QLineEdit *>(QStringLiteral("txt_Origen"))->setText(QStringLiteral("/srv/ret/origen/"));
    w.findChild<QLineEdit *>(QStringLiteral("txt_Destino"))->setText(QStringLiteral("/srv/ret/destino/"));
    auto *log = w.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    auto *button = w.findChild<QAbstractButton *>(control);
    QVERIFY(button);

    if (space) {
        button->setFocus(Qt::TabFocusReason);
        // Confirms that the button accepted the focus before the key is sent to it.
        QCOMPARE(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Space);
    } else {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QCoreApplication::processEvents();

    // The prefix takes in Cmd_BorrarIND as well, so both buttons are held to running a full
    // removal.
    if (control.startsWith(QLatin1String("Cmd_Borrar"))) {
        // A whole removal ran through the component and the log followed it.
        QCOMPARE(script.created, 1);
        // No component object may be left alive once the removal is over.
        QCOMPARE(script.live(), 0);
        // One statement for each entry of the table list, so a table added there is expected here
        // without an edit.
        QCOMPARE(script.executed.size(), int(Mod_Main::TablasBorrado().size()));
        QVERIFY(log->toPlainText().endsWith(number + QStringLiteral(" Fin del Proceso")));
        QCOMPARE(QApplication::focusWidget(), log);
    } else {
        QCOMPARE(script.created, 0);
        QVERIFY(log->toPlainText().isEmpty());
    }

    const auto stored = [](const QString &key) {
        return platform::getSetting(rutas::aplicacion, rutas::seccion, key, QStringLiteral("<none>"));
    };
    if (control == QLatin1String("Cmd_Actualizar")) {
        QCOMPARE(stored(rutas::claveOrigen), QStringLiteral("/srv/ret/origen/"));
        QCOMPARE(stored(rutas::claveDestino), QStringLiteral("/srv/ret/destino/"));
    } else {
        QCOMPARE(stored(rutas::claveOrigen), QStringLiteral("<none>"));
    }

    // The last two checks cover all rows: only Cmd_Salir hides the window, and only the check box
    // ends up checked.
    QCOMPARE(w.isVisible(), control != QLatin1String("Cmd_Salir"));
    QCOMPARE(button->isChecked(), control == QLatin1String("Chk_VolverAProcesar"));
}

QTEST_MAIN(TestAccess)
#include "tst_access.moc"
