// The stored folders on Windows: saved by the window's "Guardar Rutas al
// Registro" in one process, read back by a fresh start of the window in a
// second one and by Windows' own `reg query`; and a value written by `reg
// add` is what the window loads.
#include "support/Files.h"
#include "support/FoldersProbe.h"
#include "window/RutasRegistro.h"

#include <QtCore/QProcess>
#include <QtTest/QtTest>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

const QString clave = QStringLiteral("HKCU\\Software\\TARQUELVIMOSTAN\\GENERAL");

QString probe() { return QCoreApplication::applicationDirPath() + QStringLiteral("/tqv_folders_probe.exe"); }

struct Loaded : tqvtest::FoldersProbeOutput {
    bool ran = false;
    QString output;
};

// A fresh start of the window in a process of its own; with an action, it
// then types the two folders and saves them.
Loaded start(const QStringList &action = {})
{
    QStringList args;
    for (qsizetype i = 0; i < action.size(); ++i)
        args << (i == 0 ? action[i] : QString::fromLatin1(action[i].toUtf8().toHex()));
    QProcess p;
    p.start(probe(), args);
    Loaded r;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        r.output = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    r.ran = true;
    r.output = QString::fromLatin1(p.readAllStandardOutput());
    static_cast<tqvtest::FoldersProbeOutput &>(r) = tqvtest::parseFoldersProbe(r.output);
    return r;
}

// Windows' reg.exe, its output as the console's code page gives it.
struct Reg {
    int status = -1;
    QString out;
};
Reg reg(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral("reg.exe"), arguments);
    Reg r;
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    const QByteArray bytes = p.readAllStandardOutput();
    const int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    std::wstring text(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_OEMCP, 0, bytes.constData(), int(bytes.size()), text.data(), n);
    r.out = QString::fromStdWString(text);
    return r;
}

// The value's line in `reg query` output: name, type, data.
QString queried(const QString &name)
{
    const Reg r = reg({QStringLiteral("query"), clave, QStringLiteral("/v"), name});
    if (r.status != 0)
        return QStringLiteral("<reg query %1>").arg(r.status);
    for (const QString &line : r.out.split(QStringLiteral("\r\n")))
        if (line.trimmed().startsWith(name + QLatin1Char(' ')))
            return line.trimmed().simplified();
    return QStringLiteral("<not listed>");
}

bool removeKey()
{
    const LSTATUS s = ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TARQUELVIMOSTAN");
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

} // namespace

class TestWinSettings : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(removeKey()); }
    void cleanupTestCase() { QVERIFY(removeKey()); }
    void savedAndReadBack_data();
    void savedAndReadBack();
    void writtenByRegLoadedByTheWindow();
};

void TestWinSettings::savedAndReadBack_data()
{
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::newRow("carpetas") << QStringLiteral("C:\\RET\\origen\\") << QStringLiteral("D:\\aduana\\RET\\");
    QTest::newRow("letras y blancos") << QStringLiteral("C:\\RET ñ\\") << QStringLiteral("C:\\Año 2026\\Peña Güemes\\");
    QTest::newRow("red") << QStringLiteral("\\\\servidor\\ret$\\entrada\\") << QStringLiteral("Z:\\");
}

void TestWinSettings::savedAndReadBack()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    const Loaded fresh = start();
    QVERIFY2(fresh.ran, qPrintable(fresh.output));
    QCOMPARE(fresh.origen, QString());
    QCOMPARE(fresh.destino, QString());

    const Loaded saved = start({QStringLiteral("save"), origen, destino});
    QVERIFY2(saved.ran, qPrintable(saved.output));
    QCOMPARE(saved.boxes, QStringList());

    const Loaded again = start();
    QVERIFY2(again.ran, qPrintable(again.output));
    QCOMPARE(again.origen, origen);
    QCOMPARE(again.destino, destino);

    QCOMPARE(queried(rutas::claveOrigen), QStringLiteral("RUTARETORIGEN REG_SZ ") + origen);
    QCOMPARE(queried(rutas::claveDestino), QStringLiteral("RUTARETDESTINO REG_SZ ") + destino);
    // Nothing else went into the key, and nothing under the organization's
    // defaults.
    const Reg all =
        reg({QStringLiteral("query"), QStringLiteral("HKCU\\Software\\TARQUELVIMOSTAN"), QStringLiteral("/s")});
    QCOMPARE(all.status, 0);
    QCOMPARE(all.out.count(QStringLiteral("REG_")), 2);
    QVERIFY2(!all.out.contains(QStringLiteral("OrganizationDefaults")), qPrintable(all.out));
}

void TestWinSettings::writtenByRegLoadedByTheWindow()
{
    const QString origen = QStringLiteral("C:\\Devolución\\ñ\\");
    Reg added = reg({QStringLiteral("add"), clave, QStringLiteral("/v"), rutas::claveOrigen, QStringLiteral("/t"),
                     QStringLiteral("REG_SZ"), QStringLiteral("/d"), origen, QStringLiteral("/f")});
    QCOMPARE(added.status, 0);
    added = reg({QStringLiteral("add"), clave, QStringLiteral("/v"), rutas::claveDestino, QStringLiteral("/d"),
                 QStringLiteral("E:\\salida"), QStringLiteral("/f")});
    QCOMPARE(added.status, 0);
    const Loaded loaded = start();
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, origen);
    QCOMPARE(loaded.destino, QStringLiteral("E:\\salida"));
}

QTEST_GUILESS_MAIN(TestWinSettings)
#include "tst_win_settings.moc"
