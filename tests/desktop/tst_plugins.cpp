// Where the program loads Qt's plugins from: the folder they are installed
// in, and no other. A folder named by QT_QPA_PLATFORM_PLUGIN_PATH or by Qt's
// -platformpluginpath option holds a real platform plugin (the installed
// offscreen one, its key renamed "plantados") and QT_QPA_PLATFORM asks for
// it: the dynamic loader, which reports every library the process opens
// (LD_DEBUG=files), never opens the planted file, and the program, finding no such platform where it is installed,
// ends saying it found no display.
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLibraryInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

class TestPlugins : public QObject
{
    Q_OBJECT

private slots:
    void plantedPlatformPluginNotLoaded_data();
    void plantedPlatformPluginNotLoaded();
};

void TestPlugins::plantedPlatformPluginNotLoaded_data()
{
    QTest::addColumn<QString>("how"); // env, option, option=, --option
    QTest::newRow("QT_QPA_PLATFORM_PLUGIN_PATH") << "env";
    QTest::newRow("-platformpluginpath CARPETA") << "option";
    QTest::newRow("-platformpluginpath=CARPETA") << "option=";
    QTest::newRow("--platformpluginpath CARPETA") << "--option";
}

void TestPlugins::plantedPlatformPluginNotLoaded()
{
    QFETCH(QString, how);
    const QString installed =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqoffscreen.so");
    QVERIFY2(QFile::exists(installed), qPrintable(installed));
    QTemporaryDir planted;
    QVERIFY(planted.isValid());
    const QString platforms = planted.filePath(QStringLiteral("platforms"));
    QVERIFY(QDir().mkpath(platforms));
    QFile original(installed);
    QVERIFY(original.open(QIODevice::ReadOnly));
    QByteArray plugin = original.readAll();
    // The key in the plugin's metadata (CBOR: a text string of 9 bytes).
    QCOMPARE(plugin.count("\x69offscreen"), 1);
    plugin.replace("\x69offscreen", "\x69plantados");
    QFile copy(platforms + QStringLiteral("/libqplantados.so"));
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(plugin) == plugin.size());
    copy.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("plantados"));
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    QStringList arguments;
    if (how == QLatin1String("env"))
        env.insert(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"), platforms);
    else if (how == QLatin1String("option"))
        arguments << QStringLiteral("-platformpluginpath") << platforms;
    else if (how == QLatin1String("option="))
        arguments << QStringLiteral("-platformpluginpath=") + platforms;
    else
        arguments << QStringLiteral("--platformpluginpath") << platforms;
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TQV_PROGRAM), arguments);
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    // Whatever the process maps while it runs.
    QByteArray maps;
    QElapsedTimer clock;
    clock.start();
    while (program.state() == QProcess::Running && clock.elapsed() < 20000) {
        QFile f(QStringLiteral("/proc/%1/maps").arg(program.processId()));
        if (f.open(QIODevice::ReadOnly))
            maps += f.readAll();
        if (maps.contains(QFile::encodeName(planted.path())))
            break;
        QTest::qWait(5);
    }
    const bool ended = program.state() == QProcess::NotRunning || program.waitForFinished(5000);
    if (!ended)
        program.kill();
    program.waitForFinished(5000);
    const QByteArray errors = program.readAllStandardError();
    const QByteArray where = QFile::encodeName(planted.path());
    QVERIFY2(errors.contains("calling init: "), "the dynamic loader reported nothing");
    QVERIFY2(!maps.contains(where) && !errors.contains(where), errors.constData());
    QVERIFY2(ended, "the program went on with a platform it should not have found");
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(errors.contains("no se encontró la pantalla gráfica indicada (QT_QPA_PLATFORM=plantados)"),
             errors.constData());
}

QTEST_GUILESS_MAIN(TestPlugins)
#include "tst_plugins.moc"
