// The window with handles on its controls, for tests that drive it.
#pragma once

#include "widgets/TextBox.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtTest/QtTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

namespace tqvtest
{

struct Window {
    Frm_Tarquelvimostan w;
    QPlainTextEdit *log = w.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    QLineEdit *despacho = w.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    QLineEdit *origen = w.findChild<QLineEdit *>(QStringLiteral("txt_Origen"));
    QLineEdit *destino = w.findChild<QLineEdit *>(QStringLiteral("txt_Destino"));
    QCheckBox *volver = w.findChild<QCheckBox *>(QStringLiteral("Chk_VolverAProcesar"));
    QPushButton *borrar = w.findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
    QPushButton *borrarIND = w.findChild<QPushButton *>(QStringLiteral("Cmd_BorrarIND"));
    QPushButton *salir = w.findChild<QPushButton *>(QStringLiteral("Cmd_Salir"));
    QPushButton *actualizar = w.findChild<QPushButton *>(QStringLiteral("Cmd_Actualizar"));

    // The log exactly as the procedures read it, through the window's own
    // adapter, with "\r\n" line breaks.
    QString logText() const { return w.logBox().text(); }
    QString lastLogLine() const { return logText().split(QStringLiteral("\r\n")).last(); }

    // The number and the two folders of a removal, with the re-process box
    // ticked or not.
    void fill(const QString &number, const QString &source, const QString &destination, bool reprocess = true)
    {
        despacho->setText(number);
        origen->setText(source);
        destino->setText(destination);
        volver->setChecked(reprocess);
    }

    void showActive()
    {
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
    }
};

} // namespace tqvtest
