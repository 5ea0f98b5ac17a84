// The stored folders on Windows: saved by the window's "Guardar Rutas al
// Registro" in one process, read back by a fresh start of the window in a
// second one and by Windows' own `reg query`; and a value written by `reg
// add` is what the window loads.
#include "support/Files.h"
#include "window/RutasRegistro.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

// Written with the short hive name reg.exe accepts. removeKey() deletes the parent of this key, so
// the two paths must stay in step.
const QString clave = QStringLiteral("HKCU\\Software\\TARQUELVIMOSTAN\\GENERAL");

// A function and not a constant, because applicationDirPath() needs the application object, which
// doesn't exist yet during static initialization. The probe must lie beside the test's own
// executable.
QString probe() { return QCoreApplication::applicationDirPath() + QStringLiteral("/tqv_folders_probe.exe"); }

// When ran is false, output holds the probe's error stream for the failure message and the other
// fields stay empty; when true, it holds the standard output they were parsed from.
struct Loaded {
    bool ran = false;
    QString origen, destino, output;
    QStringList boxes;
};

// A fresh start of the window in a process of its own; with an action, it
// then types the two folders and saves them.
Loaded start(const QStringList &action = {})
{
    QStringList args;
    // The action word goes as it is, the folders as the hex of their UTF-8, so accents, blanks and
    // a final backslash survive the command line: "C:\" travels as 433a5c.
    for (qsizetype i = 0; i < action.size(); ++i)
        args << (i == 0 ? action[i] : QString::fromLatin1(action[i].toUtf8().toHex()));
    QProcess p;
    p.start(probe(), args);
    Loaded r;
    // A probe that can't start, runs past two minutes, crashes or exits with a code other than 0
    // ends here.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        r.output = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    r.ran = true;
    r.output = QString::fromLatin1(p.readAllStandardOutput());
    // Each line is name=hex. Trimming drops the carriage return before the newline, so
    // "origen=433a5c\r" gives "C:\". Names not listed below are skipped, and box may appear
    // several times.
    for (const QString &line : r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString name = line.section(QLatin1Char('='), 0, 0);
        const QString value =
            QString::fromUtf8(QByteArray::fromHex(line.section(QLatin1Char('='), 1).trimmed().toLatin1()));
        if (name == QLatin1String("origen"))
            r.origen = value;
        else if (name == QLatin1String("destino"))
            r.destino = value;
        else if (name == QLatin1String("box"))
            r.boxes << value;
    }
    return r;
}

// Windows' reg.exe, its output as the console's code page gives it.
struct Reg {
    // Stays -1 if reg.exe doesn't start, crashes or times out, so a comparison with 0 fails in
    // those cases too.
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
    // The first call only measures: with no buffer it returns the number of wide characters
    // needed, and the second call fills a string of that size. The byte length is passed
    // explicitly, so no terminator is counted.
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
    // The failure is returned as text, such as <reg query 1>, so the caller's comparison prints
    // the exit code.
    if (r.status != 0)
        return QStringLiteral("<reg query %1>").arg(r.status);
    // The blank after the name keeps a longer name with the same beginning from matching.
    // simplified() reduces the column padding to single blanks, and would do the same to a run of
    // blanks inside a folder, so the test folders have none.
    for (const QString &line : r.out.split(QStringLiteral("\r\n")))
        if (line.trimmed().startsWith(name + QLatin1Char(' ')))
            return line.trimmed().simplified();
    return QStringLiteral("<not listed>");
}

const QString registro = clave + QStringLiteral(".guardando");

// The probe started in the background, its output gathered until it prints
// the text (or ends).
bool startUntil(QProcess &p, const QStringList &args, const QByteArray &text)
{
    p.start(probe(), args);
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(text) && clock.elapsed() < 120000) {
        if (!p.waitForReadyRead(1000) && p.state() == QProcess::NotRunning)
            break;
        seen += p.readAllStandardOutput();
    }
    return seen.contains(text);
}

QString hex(const QString &text) { return QString::fromLatin1(text.toUtf8().toHex()); }

// A REG_SZ value written straight through the registry's own call: reg.exe
// takes no argument as long as the longest values tried.
bool setString(const QString &name, const QString &value)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\TARQUELVIMOSTAN\\GENERAL", 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring n = name.toStdWString(), v = value.toStdWString();
    const LSTATUS s = ::RegSetValueExW(key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                                       DWORD((v.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return s == ERROR_SUCCESS;
}

bool removeKey()
{
    // Deletes the key with all its subkeys from the current user's registry. A key that isn't
    // there counts as success, so the first run passes as well.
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
    void recordLeftByAKilledSave_data();
    void recordLeftByAKilledSave();
    void killedInTheMiddleOfASave();
    void writtenWithAnotherType_data();
    void writtenWithAnotherType();
    void longerThanTheBox();
};

void TestWinSettings::savedAndReadBack_data()
{
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    // The folders end in a backslash and are compared exactly, so a save or load that trimmed or
    // doubled it would fail.
    QTest::newRow("carpetas") << QStringLiteral("C:\\RET\\origen\\") << QStringLiteral("D:\\aduana\\RET\\");
    QTest::newRow("letras y blancos") << QStringLiteral("C:\\RET ñ\\") << QStringLiteral("C:\\Año 2026\\Peña Güemes\\");
    QTest::newRow("red") << QStringLiteral("\\\\servidor\\ret$\\entrada\\") << QStringLiteral("Z:\\");
}

void TestWinSettings::savedAndReadBack()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    // Proves that both fields start empty; otherwise a value left over or built in could pass for
    // a saved one.
    const Loaded fresh = start();
    QVERIFY2(fresh.ran, qPrintable(fresh.output));
    QCOMPARE(fresh.origen, QString());
    QCOMPARE(fresh.destino, QString());

    const Loaded saved = start({QStringLiteral("save"), origen, destino});
    QVERIFY2(saved.ran, qPrintable(saved.output));
    QCOMPARE(saved.boxes, QStringList());

    // The saving process has already ended, so these values can only come from what it stored.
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
    // Every value in the listing shows its type once, so two hits mean two values in the whole
    // tree. This holds while no test folder contains "REG_".
    QCOMPARE(all.out.count(QStringLiteral("REG_")), 2);
    QVERIFY2(!all.out.contains(QStringLiteral("OrganizationDefaults")), qPrintable(all.out));
}

void TestWinSettings::writtenByRegLoadedByTheWindow()
{
    const QString origen = QStringLiteral("C:\\Devolución\\ñ\\");
    // With /f reg.exe overwrites without asking; a prompt would leave it waiting for an answer.
    Reg added = reg({QStringLiteral("add"), clave, QStringLiteral("/v"), rutas::claveOrigen, QStringLiteral("/t"),
                     QStringLiteral("REG_SZ"), QStringLiteral("/d"), origen, QStringLiteral("/f")});
    QCOMPARE(added.status, 0);
    // Without /t reg.exe writes REG_SZ. This folder has no final backslash, and the window must
    // load it without adding one.
    added = reg({QStringLiteral("add"), clave, QStringLiteral("/v"), rutas::claveDestino, QStringLiteral("/d"),
                 QStringLiteral("E:\\salida"), QStringLiteral("/f")});
    QCOMPARE(added.status, 0);
    const Loaded loaded = start();
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, origen);
    QCOMPARE(loaded.destino, QStringLiteral("E:\\salida"));
}

void TestWinSettings::recordLeftByAKilledSave_data()
{
    QTest::addColumn<bool>("complete");
    QTest::newRow("killed after the record was complete") << true;
    QTest::newRow("killed while the record was written") << false;
}

void TestWinSettings::recordLeftByAKilledSave()
{
    // What a save killed in its middle leaves in the registry: the section
    // with the earlier pair, and the record of the new one, complete or not.
    // The next start loads one whole pair, the new one only when the record
    // was complete, and leaves no record behind.
    QFETCH(bool, complete);
    const Loaded saved = start({QStringLiteral("save"), QStringLiteral("C:\\antes\\"), QStringLiteral("D:\\antes\\")});
    QVERIFY2(saved.ran && saved.boxes.isEmpty(), qPrintable(saved.output));
    auto add = [](const QString &key, const QString &name, const QString &data) {
        return reg({QStringLiteral("add"), key, QStringLiteral("/v"), name, QStringLiteral("/t"),
                    QStringLiteral("REG_SZ"), QStringLiteral("/d"), data, QStringLiteral("/f")})
            .status;
    };
    QCOMPARE(add(registro, rutas::claveOrigen, QStringLiteral("C:\\nuevo\\")), 0);
    if (complete) {
        QCOMPARE(add(registro, rutas::claveDestino, QStringLiteral("D:\\nuevo\\")), 0);
        QCOMPARE(add(registro, QStringLiteral("tqv-completo"), QStringLiteral("1")), 0);
        // The save had begun to put the pair in place.
        QCOMPARE(add(clave, rutas::claveOrigen, QStringLiteral("C:\\nuevo\\")), 0);
    }

    const Loaded loaded = start();
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, complete ? QStringLiteral("C:\\nuevo\\") : QStringLiteral("C:\\antes\\"));
    QCOMPARE(loaded.destino, complete ? QStringLiteral("D:\\nuevo\\") : QStringLiteral("D:\\antes\\"));
    QVERIFY(reg({QStringLiteral("query"), registro}).status != 0);
    QCOMPARE(queried(rutas::claveDestino),
             QStringLiteral("RUTARETDESTINO REG_SZ ") +
                 (complete ? QStringLiteral("D:\\nuevo\\") : QStringLiteral("D:\\antes\\")));
}

void TestWinSettings::killedInTheMiddleOfASave()
{
    // The program ended by TerminateProcess at a random instant while it
    // saves pair after pair, again and again: each next start loads a pair
    // that was saved as one, never one folder of each, and no record stays.
    const QString origen = QStringLiteral("C:\\RET\\origen\\"), destino = QStringLiteral("\\\\servidor\\ret\\");
    auto number = [](const QString &folder, const QString &prefix) {
        bool ok = false;
        const int n = folder.startsWith(prefix) ? folder.mid(prefix.size()).toInt(&ok) : -1;
        return ok ? n : -1;
    };
    QVERIFY(start({QStringLiteral("save"), origen + QLatin1Char('0'), destino + QLatin1Char('0')}).ran);
    QSet<int> loadedPairs;
    const int kills = 15;
    for (int i = 1; i <= kills; ++i) {
        QProcess p;
        QVERIFY(startUntil(p, {QStringLiteral("save-many"), QStringLiteral("1000000"), hex(origen), hex(destino)},
                           "destino="));
        QThread::msleep(20 + QRandomGenerator::global()->bounded(300));
        QCOMPARE(p.state(), QProcess::Running);
        p.kill();
        QVERIFY(p.waitForFinished(120000));
        const Loaded loaded = start();
        QVERIFY2(loaded.ran, qPrintable(loaded.output));
        const int n = number(loaded.origen, origen);
        QVERIFY2(n >= 0 && n == number(loaded.destino, destino),
                 qPrintable(QStringLiteral("kill %1 left RET Origen «%2» beside RET Destino «%3»")
                                .arg(i)
                                .arg(loaded.origen, loaded.destino)));
        loadedPairs.insert(n);
        QVERIFY(reg({QStringLiteral("query"), registro}).status != 0);
    }
    qInfo("%d kills during the saves left %lld different pairs", kills, qint64(loadedPairs.size()));
    QVERIFY2(loadedPairs.size() > 1, "the kills did not fall during the saves");
}

void TestWinSettings::writtenWithAnotherType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("data"); // as reg add takes it
    QTest::newRow("number") << "REG_DWORD"
                            << "5";
    QTest::newRow("large number") << "REG_QWORD"
                                  << "5";
    QTest::newRow("list of folders") << "REG_MULTI_SZ"
                                     << "C:\\RET\\0D:\\RET";
    // "C:\" in UTF-16, which Qt would show as if it were a folder.
    QTest::newRow("bytes") << "REG_BINARY"
                           << "43003A005C00";
    QTest::newRow("text with variables") << "REG_EXPAND_SZ"
                                         << "%USERPROFILE%\\RET\\";
}

void TestWinSettings::writtenWithAnotherType()
{
    // What IT or another tool may leave in the key: RET Origen of another
    // type than REG_SZ. The window shows it empty and says so, naming the
    // value and its type; RET Destino, a REG_SZ, loads as usual; nothing in
    // the registry changes until a save.
    QFETCH(QString, type);
    QFETCH(QString, data);
    Reg added = reg({QStringLiteral("add"), clave, QStringLiteral("/v"), rutas::claveOrigen, QStringLiteral("/t"), type,
                     QStringLiteral("/d"), data, QStringLiteral("/f")});
    QCOMPARE(added.status, 0);
    QVERIFY(setString(rutas::claveDestino, QStringLiteral("E:\\salida\\")));

    const Loaded loaded = start();
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, QString());
    QCOMPARE(loaded.destino, QStringLiteral("E:\\salida\\"));
    QCOMPARE(loaded.boxes,
             QStringList{QStringLiteral("El valor «RUTARETORIGEN» de «HKEY_CURRENT_USER\\Software\\TARQUELVIMOSTAN\\"
                                        "GENERAL» es de tipo %1, no un texto (REG_SZ): la carpeta RET Origen queda "
                                        "vacía.")
                             .arg(type)});
    QVERIFY2(queried(rutas::claveOrigen).startsWith(QStringLiteral("RUTARETORIGEN ") + type + QLatin1Char(' ')),
             qPrintable(queried(rutas::claveOrigen)));

    // A save puts a folder of the right type in its place.
    const Loaded saved = start({QStringLiteral("save"), QStringLiteral("C:\\nuevo\\"), QStringLiteral("E:\\salida\\")});
    QVERIFY2(saved.ran, qPrintable(saved.output));
    QCOMPARE(queried(rutas::claveOrigen), QStringLiteral("RUTARETORIGEN REG_SZ C:\\nuevo\\"));
    const Loaded again = start();
    QVERIFY2(again.ran, qPrintable(again.output));
    QCOMPARE(again.origen, QStringLiteral("C:\\nuevo\\"));
    QCOMPARE(again.boxes, QStringList());
}

void TestWinSettings::longerThanTheBox()
{
    // A REG_SZ longer than the box takes: the box keeps its beginning, and
    // one box at the start says so; the registry keeps the whole value.
    const QString longOne = QStringLiteral("\\\\servidor\\") + QString(40000, QLatin1Char('a')) + QLatin1Char('\\');
    QVERIFY(setString(rutas::claveOrigen, QStringLiteral("C:\\RET\\")));
    QVERIFY(setString(rutas::claveDestino, longOne));
    const Loaded loaded = start();
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, QStringLiteral("C:\\RET\\"));
    QCOMPARE(loaded.destino, longOne.left(32767));
    QCOMPARE(loaded.boxes.size(), 1);
    QVERIFY2(loaded.boxes[0].contains(
                 QStringLiteral("RET Destino guardada tiene %1 caracteres y la caja admite 32767").arg(longOne.size())),
             qPrintable(loaded.boxes[0]));
    HKEY key = nullptr;
    QCOMPARE(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\TARQUELVIMOSTAN\\GENERAL", 0, KEY_QUERY_VALUE, &key),
             LSTATUS(ERROR_SUCCESS));
    DWORD type = 0, bytes = 0;
    const LSTATUS s = ::RegQueryValueExW(key, L"RUTARETDESTINO", nullptr, &type, nullptr, &bytes);
    ::RegCloseKey(key);
    QCOMPARE(s, LSTATUS(ERROR_SUCCESS));
    QCOMPARE(type, DWORD(REG_SZ));
    QCOMPARE(bytes, DWORD((longOne.size() + 1) * 2));
}

// A core application is enough here, since the windows open in the probe's process.
QTEST_GUILESS_MAIN(TestWinSettings)
#include "tst_win_settings.moc"
