// What ./run.sh puts on an operator's desktop: the packages of
// scripts/install-deps' run set, with everything they pull in, hold no
// database server and no test tool; and run.sh itself, run as a new user
// would run it (no display, a fresh home), builds the program and the
// component and not one test.
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace
{

QString sourceDir() { return qEnvironmentVariable("TQV_SOURCE_DIR"); }

struct Result {
    int status = -1;
    QString out;
};

Result run(const QString &program, const QStringList &args, const QProcessEnvironment &env = {}, int msecs = 120000)
{
    Result r;
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(sourceDir());
    p.start(program, args);
    if (!p.waitForFinished(msecs)) {
        p.kill();
        p.waitForFinished();
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAll());
    return r;
}

QStringList lines(const QString &text) { return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// Packages that have no place on an operator's desktop: database servers,
// and the tools only the tests, fuzzing, benchmarks and packaging use.
const QRegularExpression &notForADesktop()
{
    static const QRegularExpression re(
        QStringLiteral("^(postgresql(-\\d+)?|postgresql-contrib.*|mariadb-server.*|mysql-server.*|galera.*|"
                       "clang(-\\d+)?|libclang-rt.*|llvm(-\\d+)?|valgrind|gdb|xvfb|xdotool|imagemagick.*|"
                       "lintian|unixodbc|odbc-.*|tdsodbc)$"));
    return re;
}

} // namespace

class TestRunSet : public QObject
{
    Q_OBJECT

private slots:
    void runSetIsPartOfTestSet();
    void runSetHoldsNoServerNorTestTool();
    void runShBuildsNoTest();
};

void TestRunSet::runSetIsPartOfTestSet()
{
    const QString script = sourceDir() + QStringLiteral("/scripts/install-deps");
    const Result runSet = run(script, {QStringLiteral("--listar")});
    const Result testSet = run(script, {QStringLiteral("--listar"), QStringLiteral("--pruebas")});
    QCOMPARE(runSet.status, 0);
    QCOMPARE(testSet.status, 0);
    const QStringList r = lines(runSet.out), t = lines(testSet.out);
    QVERIFY(r.contains(QStringLiteral("qt6-base-dev")));
    QVERIFY(r.contains(QStringLiteral("libqt6sql6-sqlite")));
    QVERIFY(r.contains(QStringLiteral("qt6-translations-l10n")));
    for (const QString &p : r)
        QVERIFY2(t.contains(p), qPrintable(p));
    // The test set is where the servers and tools are.
    for (const char *p : {"postgresql", "mariadb-server", "odbc-mariadb", "clang", "valgrind", "lintian", "xvfb"})
        QVERIFY2(t.contains(QLatin1String(p)), p);
    QCOMPARE(run(script, {QStringLiteral("--nada")}).status, 2);
}

void TestRunSet::runSetHoldsNoServerNorTestTool()
{
    // Each package of the run set and everything it depends on, as apt
    // would install it (recommendations off, as install-deps installs).
    const Result listed = run(sourceDir() + QStringLiteral("/scripts/install-deps"), {QStringLiteral("--listar")});
    QCOMPARE(listed.status, 0);
    const QStringList packages = lines(listed.out);
    QVERIFY(!packages.isEmpty());
    for (const QString &p : packages)
        QVERIFY2(!notForADesktop().match(p).hasMatch(), qPrintable(p));

    QStringList args{QStringLiteral("depends"),         QStringLiteral("--recurse"),
                     QStringLiteral("--no-recommends"), QStringLiteral("--no-suggests"),
                     QStringLiteral("--no-conflicts"),  QStringLiteral("--no-breaks"),
                     QStringLiteral("--no-replaces"),   QStringLiteral("--no-enhances")};
    args += packages;
    const Result closure = run(QStringLiteral("apt-cache"), args);
    QVERIFY2(closure.status == 0, qPrintable(closure.out));
    QStringList pulled;
    for (const QString &line : lines(closure.out))
        if (!line.startsWith(QLatin1Char(' ')) && !line.startsWith(QLatin1Char('<')))
            pulled << line.trimmed();
    QVERIFY(pulled.contains(QStringLiteral("libqt6widgets6")));
    for (const QString &p : pulled)
        QVERIFY2(!notForADesktop().match(p).hasMatch(), qPrintable(p + QStringLiteral(" is pulled in by the run set")));
}

void TestRunSet::runShBuildsNoTest()
{
    // run.sh as a new user runs it, with no display: it installs, builds
    // and stops before the window, into a build folder of its own.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString build = home.filePath(QStringLiteral("build-run"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QVXMAIN_INI", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TQV_BUILD_DIR"), build);
    const Result r = run(sourceDir() + QStringLiteral("/run.sh"), {}, env, 840000);
    QVERIFY2(r.status == 0, qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("No hay pantalla")), qPrintable(r.out));
    // The demo it prepared is the user's, under the fresh home.
    QVERIFY(QFileInfo::exists(home.filePath(QStringLiteral(".local/share/tarquelvimostan/demo/historial.db"))));

    // What was built: the program and the component, nothing else.
    QStringList built;
    QDirIterator it(build + QStringLiteral("/bin"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        built << QDir(build + QStringLiteral("/bin")).relativeFilePath(it.next());
    built.sort();
    QCOMPARE(built, (QStringList{QStringLiteral("automation/qvxmain.so"), QStringLiteral("tarquelvimostan")}));

    // And the build it configured knows no test target and no test at all.
    const Result targets = run(QStringLiteral(TQV_NINJA), {QStringLiteral("-C"), build, QStringLiteral("-t"),
                                                           QStringLiteral("targets"), QStringLiteral("all")});
    QCOMPARE(targets.status, 0);
    QVERIFY(targets.out.contains(QStringLiteral("bin/tarquelvimostan:")));
    static const QRegularExpression testTarget(
        QStringLiteral("^(\\S*/)?(tst_[^/\\s]*|fuzz_[^/\\s]*|tqvoperador[^/\\s]*|[^/\\s]*tqv_test[^/\\s]*|"
                       "[^/\\s]*bench[^/\\s]*):"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = testTarget.match(targets.out);
    QVERIFY2(!found.hasMatch(), qPrintable(found.captured(0)));
    const Result tests = run(QStringLiteral(TQV_CTEST), {QStringLiteral("--test-dir"), build, QStringLiteral("-N")});
    QCOMPARE(tests.status, 0);
    QVERIFY2(tests.out.contains(QStringLiteral("Total Tests: 0")), qPrintable(tests.out));
}

QTEST_GUILESS_MAIN(TestRunSet)
#include "tst_runset.moc"
