// A fresh start of the program's window in a process of its own, for the
// tests of the stored folders: Qt keeps a settings file cached per process,
// so only a second process shows what a restart reads.
//
//   tqv_folders_probe                      prints the folders the window loaded
//   tqv_folders_probe save <origen> <destino>
//   tqv_folders_probe edit <origen> <destino>
//   tqv_folders_probe save-many <count> <origen> <destino>
//   tqv_folders_probe hold-lock
//
// "save" then types the two folders and presses "Guardar Rutas al Registro",
// printing "guardando=" first, so that a test can kill it in its save;
// "save-many" saves <count> pairs, the n-th (from 1) being the two folders
// with n appended to each; "edit" types them and closes without saving. Folders are given and printed
// as hexadecimal UTF-8, so that blanks and every other character pass whole.
// A message box is printed instead of shown. "hold-lock" takes the lock that
// a save of the store holds, as another save in its middle would, prints
// "locked" and keeps it until its input ends.
#include "platform/SettingsStore.h"
#include "widgets/MessageBox.h"
#include "window/Frm_Tarquelvimostan.h"
#include "window/RutasRegistro.h"

#include <QtCore/QLockFile>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <cstdio>

namespace
{

void print(const char *name, const QString &value) { std::printf("%s=%s\n", name, value.toUtf8().toHex().constData()); }

QString fromHex(const QString &hex) { return QString::fromUtf8(QByteArray::fromHex(hex.toLatin1())); }

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args == QStringList{QStringLiteral("hold-lock")}) {
        QLockFile lock(platform::settingsLocation(rutas::aplicacion) + QStringLiteral(".lock"));
        if (!lock.lock())
            return 1;
        std::printf("locked\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    const bool many = args.size() == 4 && args[0] == QLatin1String("save-many") && args[1].toInt() > 0;
    if (!(args.isEmpty() || many ||
          (args.size() == 3 && (args[0] == QLatin1String("save") || args[0] == QLatin1String("edit"))))) {
        std::fprintf(stderr, "usage: tqv_folders_probe [save|edit <origen-hex> <destino-hex> | "
                             "save-many <count> <origen-hex> <destino-hex> | hold-lock]\n");
        return 2;
    }
    msgbox::setTestHook([](const msgbox::Shown &s) { print("box", s.text); });

    Frm_Tarquelvimostan w;
    auto *origen = w.findChild<QLineEdit *>(QStringLiteral("txt_Origen"));
    auto *destino = w.findChild<QLineEdit *>(QStringLiteral("txt_Destino"));
    print("origen", origen->text());
    print("destino", destino->text());
    std::fflush(stdout);
    auto *guardar = w.findChild<QPushButton *>(QStringLiteral("Cmd_Actualizar"));
    if (many) {
        for (int n = 1; n <= args[1].toInt(); ++n) {
            origen->setText(fromHex(args[2]) + QString::number(n));
            destino->setText(fromHex(args[3]) + QString::number(n));
            guardar->click();
        }
    } else if (!args.isEmpty()) {
        origen->setText(fromHex(args[1]));
        destino->setText(fromHex(args[2]));
        if (args[0] == QLatin1String("save")) {
            std::printf("guardando=\n");
            std::fflush(stdout);
            guardar->click();
        }
    }
    w.close();
    std::fflush(stdout);
    return 0;
}
