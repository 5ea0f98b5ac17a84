// A scripted operator for the installed program. Qt loads it as an input
// plugin ("generic" plugin) when the program starts with
//   QT_PLUGIN_PATH=<folder holding generic/> QT_QPA_GENERIC_PLUGINS=tqvoperador
// so the program itself carries no test switch. Once the window is shown it
// does what an operator does: types the dispatch number, starts a removal
// with the mouse or the keyboard, reads the log, and closes with Cmd_Salir.
// Every message box that appears is read (title, text, icon, its buttons'
// texts and roles) and answered with OK; the log's context menu is read too,
// as Qt builds it for the operator. What it saw is written as JSON to the
// file in TQV_OPERADOR_INFORME.
//
//   TQV_OPERADOR_INFORME   report file (required)
//   TQV_OPERADOR_DESPACHO  number to type; without it no removal is started
//   TQV_OPERADOR_BOTON     button that starts the removal (Cmd_Borrar)
//   TQV_OPERADOR_TECLA     "espacio": start it with Space instead of a click
//   TQV_OPERADOR_VOLVER    "1": tick Chk_VolverAProcesar (with Space) first
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtGui/QGenericPlugin>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>

#include <cstdio>
#include <memory>

namespace
{

class Operador : public QObject
{
public:
    Operador()
    {
        m_boxes.setInterval(50);
        connect(&m_boxes, &QTimer::timeout, this, &Operador::answerBoxes);
        QTimer::singleShot(0, this, &Operador::start);
    }

private:
    void start()
    {
        m_boxes.start();
        QWidget *w = waitForWindow();
        if (!w) {
            finish(QStringLiteral("la ventana Frm_Tarquelvimostan no apareció"));
            QCoreApplication::exit(3);
            return;
        }
        QJsonObject window{
            {QStringLiteral("objectName"), w->objectName()},
            {QStringLiteral("title"), w->windowTitle()},
            {QStringLiteral("visible"), w->isVisible()},
            {QStringLiteral("exposed"), QTest::qWaitForWindowExposed(w)},
            {QStringLiteral("width"), w->width()},
            {QStringLiteral("height"), w->height()},
            {QStringLiteral("controls"), int(w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size())},
            {QStringLiteral("desktopFileName"), QGuiApplication::desktopFileName()},
        };
        m_report.insert(QStringLiteral("window"), window);

        if (auto *log = w->findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"))) {
            const std::unique_ptr<QMenu> menu(log->createStandardContextMenu());
            QJsonArray items;
            for (const QAction *action : menu->actions())
                if (!action->isSeparator())
                    items.append(action->text());
            m_report.insert(QStringLiteral("menu"), items);
        }

        const QString number = qEnvironmentVariable("TQV_OPERADOR_DESPACHO");
        if (!number.isEmpty()) {
            auto *despacho = w->findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
            QString buttonName = qEnvironmentVariable("TQV_OPERADOR_BOTON");
            if (buttonName.isEmpty())
                buttonName = QStringLiteral("Cmd_Borrar");
            auto *button = w->findChild<QAbstractButton *>(buttonName);
            auto *log = w->findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
            if (!despacho || !button || !log) {
                finish(QStringLiteral("faltan controles de la ventana"));
                QCoreApplication::exit(3);
                return;
            }
            // The placeholder fills the box: select it, then type over it.
            despacho->setFocus(Qt::TabFocusReason);
            QTest::keyClick(despacho, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(despacho, number);
            m_report.insert(QStringLiteral("typed"), despacho->text());
            if (qEnvironmentVariable("TQV_OPERADOR_VOLVER") == QLatin1String("1")) {
                auto *volver = w->findChild<QAbstractButton *>(QStringLiteral("Chk_VolverAProcesar"));
                if (!volver) {
                    finish(QStringLiteral("falta Chk_VolverAProcesar"));
                    QCoreApplication::exit(3);
                    return;
                }
                volver->setFocus(Qt::TabFocusReason);
                if (!volver->isChecked())
                    QTest::keyClick(volver, Qt::Key_Space);
                m_report.insert(QStringLiteral("volver"), volver->isChecked());
            }
            // Both calls return when the removal command has ended.
            if (qEnvironmentVariable("TQV_OPERADOR_TECLA") == QLatin1String("espacio")) {
                button->setFocus(Qt::TabFocusReason);
                QTest::keyClick(button, Qt::Key_Space);
            } else {
                QTest::mouseClick(button, Qt::LeftButton);
            }
            QCoreApplication::processEvents();
            m_report.insert(QStringLiteral("log"), log->toPlainText());
            QWidget *focus = QApplication::focusWidget();
            m_report.insert(QStringLiteral("focus"), focus ? focus->objectName() : QString());
        }

        finish(QString());
        if (auto *salir = w->findChild<QAbstractButton *>(QStringLiteral("Cmd_Salir")))
            QTest::mouseClick(salir, Qt::LeftButton);
    }

    QWidget *waitForWindow()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("Frm_Tarquelvimostan") && w->isVisible())
                    return w;
            QTest::qWait(20);
        }
        return nullptr;
    }

    void answerBoxes()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        QJsonArray buttons;
        for (QAbstractButton *b : box->buttons())
            buttons.append(QJsonObject{{QStringLiteral("text"), b->text()},
                                       {QStringLiteral("ok"), box->standardButton(b) == QMessageBox::Ok},
                                       {QStringLiteral("accepts"), box->buttonRole(b) == QMessageBox::AcceptRole}});
        m_shown.append(QJsonObject{{QStringLiteral("title"), box->windowTitle()},
                                   {QStringLiteral("text"), box->text()},
                                   {QStringLiteral("warning"), box->icon() == QMessageBox::Warning},
                                   {QStringLiteral("buttons"), buttons}});
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    void finish(const QString &error)
    {
        m_boxes.stop();
        m_report.insert(QStringLiteral("boxes"), m_shown);
        if (!error.isEmpty())
            m_report.insert(QStringLiteral("error"), error);
        QFile out(qEnvironmentVariable("TQV_OPERADOR_INFORME"));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(QJsonDocument(m_report).toJson()) < 0)
            std::fprintf(stderr, "tqvoperador: no se pudo escribir el informe\n");
    }

    QTimer m_boxes;
    QJsonObject m_report;
    QJsonArray m_shown;
};

} // namespace

class OperadorPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "operador.json")

public:
    QObject *create(const QString &key, const QString &) override
    {
        if (key.compare(QLatin1String("tqvoperador"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new Operador;
    }
};

#include "Operador.moc"
