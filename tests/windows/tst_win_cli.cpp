// The program's command line on Windows, run as a process of its own with
// its standard streams redirected, as `tarquelvimostan --help > ayuda.txt`
// in cmd.exe: the texts whole, in UTF-8 with Windows line ends, the
// Windows places of its files, the exit status.
#include "ProgramInfo.h"
#include "app/CommandLine.h"

#include <QtCore/QProcess>
#include <QtTest/QtTest>

namespace
{

// The program must stand in the same folder as this test's executable; nothing is searched for on
// the PATH.
QString program() { return QCoreApplication::applicationDirPath() + QStringLiteral("/tarquelvimostan.exe"); }

// The text must come with bare line feeds: "a\n" becomes "a\r\n", but a text already in Windows
// form would end in "\r\r\n". The caller's text is not changed, as the parameter is a copy.
QString windowsLines(QString text) { return text.replace(QLatin1Char('\n'), QLatin1String("\r\n")); }

} // namespace

class TestWinCli : public QObject
{
    Q_OBJECT

private slots:
    void prints_data();
    void prints();
    void helpNamesTheWindowsPlaces();
};

void TestWinCli::prints_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // The expected text comes from the function linked into this test, so these rows check how the
    // text leaves the process, not its wording.
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << windowsLines(app::helpText()) << "";
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << windowsLines(app::helpText()) << "";
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0 << windowsLines(app::versionText())
                               << "";
    // The letters past ASCII must survive both ways: in through the command line, and out again on
    // stderr as UTF-8.
    QTest::newRow("opción desconocida")
        << QStringList{QStringLiteral("--ñandú")} << app::usageErrorStatus << ""
        << QStringLiteral("tarquelvimostan: opción desconocida: --ñandú\r\nPruebe «tarquelvimostan --help».\r\n");
    QTest::newRow("cuenta no válida")
        << QStringList{QStringLiteral("--diario"), QStringLiteral("cero")} << app::usageErrorStatus << ""
        << QStringLiteral("tarquelvimostan: --diario espera un número entero de registros, de 1 en adelante: "
                          "«cero»\r\nPruebe «tarquelvimostan --help».\r\n");
}

void TestWinCli::prints()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess p;
    // No display and no platform named: the options answer all the same.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(program(), arguments);
    // False if the program could not be started as well as after two minutes without an end.
    QVERIFY(p.waitForFinished(120000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The first mismatch ends the case, so stderr goes first: a run that failed unexpectedly shows
    // its own message.
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()), err);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), out);
    QCOMPARE(p.exitCode(), status);
}

void TestWinCli::helpNamesTheWindowsPlaces()
{
    const QString help = app::helpText();
    for (const char *place : {"%LOCALAPPDATA%\\tarquelvimostan\\diario-AAAA-MM.jsonl",
                              "HKEY_CURRENT_USER\\Software\\TARQUELVIMOSTAN\\GENERAL", "%APPDATA%\\", "%ProgramData%\\",
                              "QVXMAIN_INI", "Visor de eventos"})
        QVERIFY2(help.contains(QString::fromUtf8(place)), place);
    // Naming the Windows places is not enough: a help text that also kept one of the Unix places
    // fails here.
    for (const char *elsewhere : {"XDG_", "~/", "/etc/", "syslog", "man tarquelvimostan", ".conf"})
        QVERIFY2(!help.contains(QString::fromUtf8(elsewhere)), elsewhere);
    // The line feed is bare here because the text is taken in-process, before any stream has
    // turned it into "\r\n".
    QVERIFY(app::versionText().startsWith(QStringLiteral("%1 %2\n").arg(QString::fromLatin1(programinfo::title),
                                                                        QString::fromLatin1(programinfo::version))));
}

QTEST_GUILESS_MAIN(TestWinCli)
#include "tst_win_cli.moc"
