// The program's start, as the real program makes it: without a display it
// says so in Spanish, on one line, and exits with status 1, whether nothing
// names a display or the one named is not there; its command-line modes
// need no display; and a special file at the number box's font-size cache
// never holds the window back.
#include "support/Operador.h"

#include <QtTest/QtTest>

#include <sys/stat.h>
#include <utime.h>

namespace
{

const QString program = QStringLiteral(TQV_PROGRAM);

struct Run {
    bool finished = false;
    int status = -1;
    QString out, err;
    qint64 ms = 0;
};

Run run(const QProcessEnvironment &env, const QStringList &args, int timeoutMs = 60000)
{
    Run r;
    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    r.finished = p.waitForFinished(timeoutMs);
    r.ms = t.elapsed();
    if (!r.finished) {
        p.kill();
        p.waitForFinished();
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The caller's environment without any display or platform, in a home of
// the test's own.
QProcessEnvironment withoutDisplay(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.insert(QString::fromLatin1(name), home + QLatin1Char('/') + QString::fromLatin1(name));
    return env;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void noDisplay_data();
    void noDisplay();
    void commandLineNeedsNoDisplay_data();
    void commandLineNeedsNoDisplay();
    void specialFileAtFontCache();
    void oldRemovedRowsGoAtStart();
};

void TestStartup::noDisplay_data()
{
    QTest::addColumn<QStringList>("set"); // NAME=value
    QTest::addColumn<QString>("said");
    QTest::newRow("nothing names a display") << QStringList{} << "no se encontró ninguna pantalla gráfica";
    QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << "no se encontró ninguna pantalla gráfica";
    QTest::newRow("DISPLAY naming no server")
        << QStringList{"DISPLAY=:99999"} << "no se encontró la pantalla gráfica indicada (DISPLAY=:99999)";
    QTest::newRow("xcb asked for, no server")
        << QStringList{"DISPLAY=:99999", "QT_QPA_PLATFORM=xcb"}
        << "no se encontró la pantalla gráfica indicada (DISPLAY=:99999, QT_QPA_PLATFORM=xcb)";
}

void TestStartup::noDisplay()
{
    QFETCH(QStringList, set);
    QFETCH(QString, said);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = withoutDisplay(home.path());
    for (const QString &s : std::as_const(set))
        env.insert(s.section(QLatin1Char('='), 0, 0), s.section(QLatin1Char('='), 1));

    const Run r = run(env, {});
    QVERIFY(r.finished);
    QCOMPARE(r.status, 1);
    QCOMPARE(r.out, QString());
    // One line, in Spanish: what is missing and how to start the program.
    QVERIFY2(r.err.endsWith(QLatin1Char('\n')) && r.err.count(QLatin1Char('\n')) == 1, qPrintable(r.err));
    QVERIFY2(r.err.startsWith(QStringLiteral("tarquelvimostan: ") + said +
                              QStringLiteral(". Inicie el programa desde "
                                             "una sesión gráfica")),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("DISPLAY, WAYLAND_DISPLAY o QT_QPA_PLATFORM")), qPrintable(r.err));
}

void TestStartup::commandLineNeedsNoDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("begins");
    QTest::newRow("--help") << QStringList{"--help"} << "Uso: tarquelvimostan";
    QTest::newRow("--version") << QStringList{"--version"} << "Tarquelvimostan 1.1.0\n";
    QTest::newRow("--diario") << QStringList{"--diario"} << "El diario no tiene registros";
}

void TestStartup::commandLineNeedsNoDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QString, begins);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const Run r = run(withoutDisplay(home.path()), args);
    QVERIFY(r.finished);
    QCOMPARE(r.status, 0);
    QVERIFY2(r.out.startsWith(begins), qPrintable(r.out));
    QCOMPARE(r.err, QString());
}

// A FIFO where the number box's font-size cache belongs: the window appears
// all the same (the scripted operator sees it, then closes it with Salir),
// and the FIFO is left as it was.
void TestStartup::specialFileAtFontCache()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString cacheDir = home.filePath(QStringLiteral("cache/tarquelvimostan"));
    QVERIFY(QDir().mkpath(cacheDir));
    const QByteArray fifo = QFile::encodeName(cacheDir + QStringLiteral("/number-font"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QProcessEnvironment env = tqvtest::operatorEnvironment(QStringLiteral(TQV_TEST_PLUGIN_DIR),
                                                           home.filePath(QStringLiteral("informe.json")), QString());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));

    // Should the program wait on the FIFO, it never ends: a bounded wait.
    const Run r = run(env, {}, 30000);
    QVERIFY2(r.finished, "the program waited on the FIFO at its font-size cache");
    QCOMPARE(r.status, 0);
    QFile f(home.filePath(QStringLiteral("informe.json")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject window = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("window")).toObject();
    QCOMPARE(window.value(QStringLiteral("objectName")).toString(), QStringLiteral("Frm_Tarquelvimostan"));
    QVERIFY(window.value(QStringLiteral("exposed")).toBool());
    struct stat st;
    QCOMPARE(::lstat(fifo.constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
    qInfo("start, window shown and closed with a FIFO at the cache: %lld ms", r.ms);
}

// A file of removed rows older than the machine's retention (90 days when
// IT set none) goes when the program starts, and its removal is on record
// in the journal; a recent one stays.
void TestStartup::oldRemovedRowsGoAtStart()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString folder = home.filePath(QStringLiteral("state/tarquelvimostan"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString viejo = folder + QStringLiteral("/resguardo-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl");
    const QString nuevo = folder + QStringLiteral("/resguardo-7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl");
    for (const QString &name : {viejo, nuevo}) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{}\n");
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    const time_t old = time(nullptr) - 200 * 24 * 3600;
    const utimbuf times{old, old};
    QCOMPARE(::utime(QFile::encodeName(viejo).constData(), &times), 0);

    QProcessEnvironment env = tqvtest::operatorEnvironment(
        QStringLiteral(TQV_TEST_PLUGIN_DIR), home.filePath(QStringLiteral("informe.json")), QStringLiteral("1234"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    const Run r = run(env, {}, 30000);
    QVERIFY2(r.finished, qPrintable(r.err));
    QCOMPARE(r.status, 0);

    QVERIFY(!QFile::exists(viejo));
    QVERIFY(QFile::exists(nuevo));
    QByteArray journal;
    for (const QFileInfo &f : QDir(folder).entryInfoList({QStringLiteral("diario-*.jsonl")}, QDir::Files)) {
        QFile file(f.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        journal += file.readAll();
    }
    QVERIFY2(journal.contains("\"tipo\":\"resguardo_eliminado\""), journal.constData());
    QVERIFY2(journal.contains("0f8fad5b-d9cb-469f-a165-70867728950e"), journal.constData());
    QVERIFY(!journal.contains("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
