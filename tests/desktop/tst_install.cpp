// The Debian package as an operator's machine gets it: CPack builds it from
// the install rules, dpkg-deb unpacks it into a scratch root, and the program
// found there is started on the offscreen platform. A scripted operator (an
// input plugin, see driver/Operador.cpp) runs a removal in it against a real
// SQLite clearance database, which only the packaged component plugin can
// reach. The package's relations, documentation and manual page are read
// as dpkg and man read them, lintian judges the whole, and the installed
// command line is run where no display exists.
#include "removal/Mod_Main.h"
#include "support/ClearanceDb.h"
#include "support/Despachos.h"
#include "support/ExpectedLog.h"
#include "support/Operador.h"
#include "window/RutasRegistro.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPluginLoader>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTranslator>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <filesystem>

namespace
{

// A reference, not a copy: binding it reads nothing from the other object during static
// initialisation, so the order in which the two are set up does not matter. Seeding, typing and
// the expected log all take the number from here.
const QString &number = tqvtest::numeroDeEjemplo;
// The bystander. It must differ from number, because the tests count the two dispatches' rows
// separately to tell a removal from a wipe of the table.
const QString otherNumber = QStringLiteral("54321WXYZ654321A");

// What one start of the program left behind. The defaults are the failure values: exitCode stays
// -1 unless the process ended normally, and report stays an empty object when no report file could
// be read, so a caller must also check a field that a good run fills.
struct Run {
    int exitCode = -1;
    bool finished = false;
    QString stderrText;
    QJsonObject report;
};

// Runs a command to its end; its standard output, or a failure naming it.
QByteArray runTool(const QString &program, const QStringList &args, bool *ok, int msecs = 240000,
                   const QString &workingDirectory = QString())
{
    // The process lives as long as this call. On a timeout waitForFinished gives false, the &&
    // chain stops there and *ok is false; QProcess's destructor then kills what is still running.
    QProcess p;
    if (!workingDirectory.isEmpty())
        p.setWorkingDirectory(workingDirectory);
    // Set before start, where it takes effect. Standard error lands in the returned bytes too, so
    // the warning below shows why a tool failed, and a caller that parses the result must tolerate
    // such lines.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    *ok = p.waitForFinished(msecs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const QByteArray out = p.readAll();
    if (!*ok)
        qWarning().noquote() << program << args.join(QLatin1Char(' ')) << "failed:" << out;
    return out;
}

} // namespace

// Qt Test runs initTestCase before the other slots and skips them if it fails, so they may rely on
// m_root, m_deb and m_fields being filled. Those stay unchanged afterwards; m_db is replaced by
// each makeDatabase call. A slot whose name ends in _data supplies the rows for the slot of the
// same name, which then runs once per row.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void layout_data();
    void layout();
    void cmakeInstallLaysOutTheSameTree();
    void componentPluginDeclaresProgId();
    void relations_data();
    void relations();
    void serverDriversAreNotForced();
    void linkedLibrariesAreDepended();
    void docFolder_data();
    void docFolder();
    void examples_data();
    void examples();
    void manualPage();
    void lintianFindsNoError();
    void binariesAreHardened_data();
    void binariesAreHardened();
    void hardeningFlagsReachEveryObject();
    void commandLineWithoutDisplay_data();
    void commandLineWithoutDisplay();
    void qtTextsInSpanishOnEveryDesk();
    void desktopEntry();
    void icon_data();
    void icon();
    void installedProgramRemovesThroughPlugin_data();
    void installedProgramRemovesThroughPlugin();
    void withoutPluginTheComponentIsMissing();

private:
    // rel must have no leading slash: QDir::filePath hands an absolute path back unchanged, and
    // "/usr/bin/..." would then mean the machine's own files and not the unpacked tree.
    QString root(const QString &rel = QString()) const { return m_root.filePath(rel); }
    QString installedProgram() const
    {
        // Resolves the usr/bin link to the real file, whose folder is where callers look for
        // automation/. The result is an empty string when the link or its target does not exist.
        return QFileInfo(root(QStringLiteral("usr/bin/tarquelvimostan"))).canonicalFilePath();
    }
    void makeDatabase(const QString &dir);
    qlonglong rowsOf(const QString &tabla, const QString &columna, const QString &despacho);
    Run runProgram(const QString &program, const QString &dir, const QString &tecla,
                   const QMap<QString, QString> &extra = {});
    QStringList relation(const QString &field) const;
    QString expectedLog() const;

    // Owns the scratch space, the built package and the unpacked root, and deletes it when the
    // test object goes.
    QTemporaryDir m_work;
    QDir m_root;
    QString m_deb;
    std::unique_ptr<tqvtest::ClearanceDb> m_db; // the last database makeDatabase made
    // The package's control fields by name, such as Depends or Version. A field that the package
    // lacks reads as an empty string.
    QMap<QString, QString> m_fields;
};

// Builds the package, unpacks it and reads its control fields, in that order, since each step uses
// the result of the one before. It is done once because building is slow and the other tests just
// read the outcome.
void TestInstall::initTestCase()
{
    QVERIFY(m_work.isValid());
    const QString out = m_work.filePath(QStringLiteral("paquete"));
    bool ok = false;
    // The TQV_ names are string literals that the build defines. -B sends the result to a new
    // folder of the scratch space, so the listing below sees what this run built and no older
    // package.
    runTool(QStringLiteral(TQV_CPACK),
            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
             QStringLiteral(TQV_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), out},
            &ok);
    QVERIFY(ok);
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // Exactly one, or first() would pick a package by its name's sort order and the tests would
    // judge one of several.
    QCOMPARE(debs.size(), 1);
    m_deb = QDir(out).filePath(debs.first());

    m_root.setPath(m_work.filePath(QStringLiteral("raiz")));
    QVERIFY(QDir().mkpath(m_root.path()));
    // -x unpacks the files without installing: no maintainer script runs, no root rights are
    // needed and the machine's package database is untouched.
    runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_root.path()}, &ok);
    QVERIFY(ok);

    // With no field named, -f prints the whole control file.
    const QByteArray control = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb}, &ok);
    QVERIFY(ok);
    for (const QString &line : QString::fromUtf8(control).split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Cuts at the first colon, so a value may hold colons itself: "Version: 1.1.0-1" becomes
        // "Version" and "1.1.0-1". A line that begins with a space continues the field before it
        // and is dropped, which leaves a long description with its first line.
        if (colon > 0 && !line.startsWith(QLatin1Char(' ')))
            m_fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
}

// The executable column is compared for equality, so a data file that was installed with an
// execute bit fails just as a command without one does. The executable row also goes through the
// link checks in layout().
void TestInstall::layout_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("entry") << "usr/share/applications/tarquelvimostan.desktop" << false;
    QTest::newRow("icon") << "usr/share/icons/hicolor/scalable/apps/tarquelvimostan.svg" << false;
    // The sizes the window carries, for a desktop without SVG support.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("icon %dx%d", size, size)
            << QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/tarquelvimostan.png").arg(size) << false;
    QTest::newRow("command") << "usr/bin/tarquelvimostan" << true;
}

void TestInstall::layout()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    // QFileInfo follows links: exists() is false for a link whose target is missing, and
    // isExecutable() speaks of the target.
    const QFileInfo info(root(path));
    QVERIFY2(info.exists(), qPrintable(path));
    QCOMPARE(info.isExecutable(), executable);
    if (!executable)
        return;
    // The command is a relative link to the program in its own folder under
    // usr/lib, where the program finds automation/ beside itself.
    QVERIFY(info.isSymLink());
    // Read through std::filesystem because it gives the link's text as stored, while QFileInfo's
    // target is already made absolute. An absolute link would leave the scratch root and lead to
    // the machine's own /usr/lib.
    QVERIFY(std::filesystem::read_symlink(root(path).toStdString()).is_relative());
    const QFileInfo program(installedProgram());
    // Both sides are canonical because the scratch folder may itself lie behind a link. The slash
    // at the end matters: without it usr/libexec/x would pass as being inside usr/lib.
    QVERIFY(program.canonicalFilePath().startsWith(QDir(root(QStringLiteral("usr/lib"))).canonicalPath() +
                                                   QLatin1Char('/')));
    QCOMPARE(program.fileName(), QStringLiteral("tarquelvimostan"));
    // The plugin is looked for from the resolved program's folder, not from usr/bin, where nothing
    // of the kind is checked.
    QVERIFY(QFileInfo(program.dir().filePath(QStringLiteral("automation/qvxmain.so"))).isFile());
}

// Every file and link below a root, by relative path.
static QStringList treeOf(const QString &top)
{
    // Folders are walked but not listed, so an empty one makes no difference between two trees.
    // QDir::System adds links whose target is missing, which QDir::Files alone would pass over.
    QStringList paths;
    QDirIterator it(top, QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(top).relativeFilePath(it.next());
    // The iterator gives the file system's own order, which differs between two copies of the same
    // tree, and the caller compares the lists position by position.
    paths.sort();
    return paths;
}

void TestInstall::cmakeInstallLaysOutTheSameTree()
{
    // A plain `cmake --install` into a staging root gives the tree that the
    // package holds.
    QTemporaryDir staging;
    QVERIFY(staging.isValid());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DESTDIR goes in front of the prefix, so /usr/bin/x is written to <staging>/usr/bin/x. The
    // rest of the environment is inherited, since the install still needs PATH.
    env.insert(QStringLiteral("DESTDIR"), staging.path());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TQV_CMAKE), {QStringLiteral("--install"), QStringLiteral(TQV_BINARY_DIR),
                                        QStringLiteral("--prefix"), QStringLiteral("/usr")});
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitCode() == 0, p.readAll().constData());
    const QStringList installed = treeOf(staging.path());
    // Checked first because two empty lists would compare equal.
    QVERIFY(installed.contains(QStringLiteral("usr/bin/tarquelvimostan")));
    // Compares which paths exist, not what the files contain.
    QCOMPARE(installed, treeOf(m_root.path()));
}

void TestInstall::componentPluginDeclaresProgId()
{
    const QString plugin = QFileInfo(installedProgram()).dir().filePath(QStringLiteral("automation/qvxmain.so"));
    // metaData() reads the JSON embedded in the library without loading it, so no code of the
    // component runs here. The plugin's own JSON file sits under the "MetaData" key.
    QPluginLoader loader(plugin);
    const QJsonArray ids =
        loader.metaData().value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("ProgIDs")).toArray();
    // The same constant that names the component in the 429 report of
    // withoutPluginTheComponentIsMissing, so the package and the program's code cannot drift apart
    // unnoticed.
    QVERIFY2(ids.contains(QString::fromLatin1(Mod_Main::qvxProgId)), qPrintable(loader.errorString()));
}

// Reduces a relation field to package names by cutting at commas and then at the first space:
// "libqt6sql6 (>= 6.4), qt6-qpa-plugins" gives "libqt6sql6" and "qt6-qpa-plugins". Of alternatives
// joined by "|" the first is kept. A missing field gives an empty list.
QStringList TestInstall::relation(const QString &field) const
{
    QStringList names;
    for (const QString &dep : m_fields.value(field).split(QLatin1Char(','), Qt::SkipEmptyParts))
        names << dep.trimmed().section(QLatin1Char(' '), 0, 0);
    return names;
}

// The field column is part of the test: a package found under Depends does not satisfy a row that
// asks for Recommends or Suggests. serverDriversAreNotForced checks the opposite direction for the
// Suggests rows.
void TestInstall::relations_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("package");
    // Loaded by Qt at run time, where dpkg-shlibdeps cannot see them: the
    // window's platform plugins and the engine of the demo and of a single
    // desk are needed on every machine.
    QTest::newRow("platform plugins") << "Depends"
                                      << "qt6-qpa-plugins";
    QTest::newRow("sqlite driver") << "Depends"
                                   << "libqt6sql6-sqlite";
    // Linked by the program and the component.
    QTest::newRow("widgets") << "Depends"
                             << "libqt6widgets6";
    QTest::newRow("sql") << "Depends"
                         << "libqt6sql6";
    // What a desktop should have and apt installs by default.
    QTest::newRow("icon renderer") << "Recommends"
                                   << "libqt6svg6";
    // Qt's own texts in Spanish on every desk, as the guide names them.
    QTest::newRow("qt translations") << "Depends"
                                     << "qt6-translations-l10n";
    // The office's own engine, chosen by IT.
    QTest::newRow("postgresql driver") << "Suggests"
                                       << "libqt6sql6-psql";
    QTest::newRow("mysql driver") << "Suggests"
                                  << "libqt6sql6-mysql";
    QTest::newRow("odbc driver") << "Suggests"
                                 << "libqt6sql6-odbc";
    QTest::newRow("odbc for postgresql") << "Suggests"
                                         << "odbc-postgresql";
    QTest::newRow("odbc for mariadb") << "Suggests"
                                      << "odbc-mariadb";
    QTest::newRow("odbc for sql server") << "Suggests"
                                         << "tdsodbc";
}

void TestInstall::relations()
{
    QFETCH(QString, field);
    QFETCH(QString, package);
    QCOMPARE(m_fields.value(QStringLiteral("Package")), QStringLiteral("tarquelvimostan"));
    // The version is also spelt out in the changelog row of docFolder_data, in the --version rows
    // and in the titles of the message boxes, so a new version has to be changed in all those
    // places.
    QCOMPARE(m_fields.value(QStringLiteral("Version")), QStringLiteral("1.1.0-1"));
    QVERIFY2(relation(field).contains(package), qPrintable(field + QStringLiteral(": ") + m_fields.value(field)));
}

void TestInstall::serverDriversAreNotForced()
{
    // Neither a Depends nor a Recommends may bring a server's client library
    // (or a database server) to a desktop that uses SQLite.
    const QStringList forced = relation(QStringLiteral("Depends")) + relation(QStringLiteral("Recommends"));
    // The loop below would pass on an empty list, for instance if the control fields had not been
    // parsed.
    QVERIFY(!forced.isEmpty());
    // Anchored at both ends, so whole names are judged: "libqt6sql6" and "libqt6sql6-sqlite" pass,
    // while "libqt6sql6-psql" and "postgresql-client" are refused.
    static const QRegularExpression server(
        QStringLiteral("^(libqt6sql6-(psql|mysql|odbc|ibase)|libpq5|libmariadb3|libodbc2|unixodbc|odbc-.*|tdsodbc|"
                       "postgresql.*|mariadb-server.*|mysql-server.*)$"));
    for (const QString &name : forced)
        QVERIFY2(!server.match(name).hasMatch(), qPrintable(name));
    // Both words mark placeholder domains, which a package meant for real desks must not carry.
    QVERIFY(!m_fields.value(QStringLiteral("Maintainer")).contains(QLatin1String(".invalid")));
    QVERIFY(!m_fields.value(QStringLiteral("Maintainer")).contains(QLatin1String("example")));
    // A name, a space and an address in angle brackets whose domain has at least one dot, so a
    // bare host such as localhost fails. The domain is matched in small letters.
    static const QRegularExpression maintainer(QStringLiteral("^[^<>]+ <[^@<>\\s]+@[a-z0-9-]+(\\.[a-z0-9-]+)+>$"));
    QVERIFY2(maintainer.match(m_fields.value(QStringLiteral("Maintainer"))).hasMatch(),
             qPrintable(m_fields.value(QStringLiteral("Maintainer"))));
}

// Joins three sources: objdump gives the names a binary asks for itself, ldd gives the file that
// the loader picks for each, and dpkg gives the package that owns the file. It queries the machine
// that runs the test, so the libraries must be installed there from packages.
void TestInstall::linkedLibrariesAreDepended()
{
    // Every library that an installed binary names directly must come from a
    // package that the package depends on.
    const QStringList depends = relation(QStringLiteral("Depends"));
    const QString program = installedProgram();
    const QStringList binaries{program, QFileInfo(program).dir().filePath(QStringLiteral("automation/qvxmain.so"))};
    // Counts the libraries that went through the whole chain. Without it, a change in objdump's
    // layout that stopped the pattern from matching would let the test pass with nothing checked.
    int checked = 0;
    for (const QString &binary : binaries) {
        bool ok = false;
        const QString dyn = QString::fromUtf8(runTool(QStringLiteral("objdump"), {QStringLiteral("-p"), binary}, &ok));
        QVERIFY(ok);
        // ldd also lists the libraries of libraries. Those are not required to be dependencies
        // here; its output serves just to look up paths.
        const QString ldd = QString::fromUtf8(runTool(QStringLiteral("ldd"), {binary}, &ok));
        QVERIFY(ok);
        static const QRegularExpression needed(QStringLiteral("^\\s*NEEDED\\s+(\\S+)$"),
                                               QRegularExpression::MultilineOption);
        for (auto it = needed.globalMatch(dyn); it.hasNext();) {
            const QString soname = it.next().captured(1);
            // The name is escaped because it holds characters with a meaning in a pattern, as the
            // dots and plus signs of libstdc++.so.6.
            const QRegularExpression resolved(
                QStringLiteral("^\\s*%1 => (\\S+)").arg(QRegularExpression::escape(soname)),
                QRegularExpression::MultilineOption);
            const QString path = resolved.match(ldd).captured(1);
            QVERIFY2(!path.isEmpty(), qPrintable(soname));
            // With /usr merged the loader may name /lib where the package
            // database has /usr/lib, or the other way round.
            const QString other = path.startsWith(QLatin1String("/usr/")) ? path.mid(4) : QStringLiteral("/usr") + path;
            QString owner;
            // Tries the path as the loader gave it, then its twin: "/usr/lib/x.so" becomes
            // "/lib/x.so" and "/lib/x.so" becomes "/usr/lib/x.so". The first that dpkg knows ends
            // the loop, and ok keeps the last outcome for the check after it.
            for (const QString &candidate : {path, other}) {
                QProcess dpkg;
                dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-S"), candidate});
                ok = dpkg.waitForFinished() && dpkg.exitCode() == 0;
                owner = QString::fromUtf8(dpkg.readAllStandardOutput());
                if (ok)
                    break;
            }
            QVERIFY2(ok, qPrintable(path));
            // dpkg -S answers "libqt6sql6:amd64: /usr/lib/...", so the text before the first colon
            // is the name without its architecture, which is how relation() gives the names to
            // compare.
            const QString pkg = owner.section(QLatin1Char(':'), 0, 0).trimmed();
            QVERIFY2(depends.contains(pkg), qPrintable(soname + QStringLiteral(" comes from ") + pkg));
            ++checked;
        }
    }
    QVERIFY(checked > 0);
}

void TestInstall::desktopEntry()
{
    const QString entry = root(QStringLiteral("usr/share/applications/tarquelvimostan.desktop"));
    bool ok = false;
    runTool(QStringLiteral("desktop-file-validate"), {entry}, &ok);
    QVERIFY(ok);

    // The validator judges the syntax; from here on the values are checked against what this
    // package holds.
    QFile f(entry);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Lines are split at the first "=", so a value may contain more of them. Group headers and
    // blank lines have none and are skipped. A translated key such as Name[es] is kept under its
    // own name and does not replace Name.
    QMap<QString, QString> keys;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (line.contains(QLatin1Char('=')))
            keys.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    QCOMPARE(keys.value(QStringLiteral("Name")), QStringLiteral("Remueve Despacho Duplicado"));
    QVERIFY(keys.value(QStringLiteral("Comment")).contains(QStringLiteral("despacho")));
    QCOMPARE(keys.value(QStringLiteral("Categories")), QStringLiteral("Office;"));
    // Exec and Icon name what the package installs.
    QVERIFY(QFileInfo(root(QStringLiteral("usr/bin/") + keys.value(QStringLiteral("Exec")))).isExecutable());
    // Icon must be a bare name, with no folder or extension, since the theme's path and ".svg" are
    // put around it here. Exec likewise has to be the command alone: with an argument it would
    // name no file.
    QVERIFY(QFileInfo::exists(root(QStringLiteral("usr/share/icons/hicolor/scalable/apps/") +
                                   keys.value(QStringLiteral("Icon")) + QStringLiteral(".svg"))));
}

void TestInstall::icon_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("menu") << 16;
    QTest::newRow("launcher") << 48;
    QTest::newRow("large") << 256;
}

void TestInstall::icon()
{
    QFETCH(int, size);
    QImageReader reader(root(QStringLiteral("usr/share/icons/hicolor/scalable/apps/tarquelvimostan.svg")));
    // Set before read(), so that the drawing is rendered at this size and not scaled from a bitmap
    // afterwards. Reading SVG needs Qt's image plugin for it on the machine that runs the test;
    // without one read() gives a null image and the message says so.
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(size, size));
    // Drawn, not blank: opaque in the middle, transparent in a corner.
    QCOMPARE(qAlpha(image.pixel(size / 2, size / 2)), 255);
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
}

// A gzip file's content, as zcat gives it.
static QByteArray gunzip(const QString &path, bool *ok)
{
    // -dc writes to standard output and leaves the packaged file as it is. The bytes mean
    // something just when *ok is true, because runTool mixes gzip's messages into them.
    return runTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), path}, ok);
}

// The begins column is matched from the first byte. For the Markdown guides that is "# ", a
// top-level heading, so a guide that is empty or begins with anything else fails.
void TestInstall::docFolder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("begins");
    QTest::newRow("copyright") << "copyright"
                               << "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/";
    QTest::newRow("changelog") << "changelog.Debian.gz"
                               << "tarquelvimostan (1.1.0-1) ";
    QTest::newRow("operator guide") << "operador.md"
                                    << "# ";
    QTest::newRow("installation guide") << "instalacion.md"
                                        << "# ";
    QTest::newRow("journal, for IT") << "diario.md"
                                     << "# ";
}

void TestInstall::docFolder()
{
    QFETCH(QString, file);
    QFETCH(QString, begins);
    const QString path = root(QStringLiteral("usr/share/doc/tarquelvimostan/") + file);
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QByteArray text;
    if (file.endsWith(QLatin1String(".gz"))) {
        bool ok = false;
        text = gunzip(path, &ok);
        QVERIFY(ok);
        // The maintainer's trailer line of a Debian changelog entry.
        static const QRegularExpression trailer(
            QStringLiteral("^ -- [^<]+ <[^>]+@[^>]+>  \\w{3}, \\d{2} \\w{3} \\d{4} "),
            QRegularExpression::MultilineOption);
        // The pattern fixes the spacing that Debian's tools expect: one space before the dashes,
        // two before the weekday, and a day of two digits, so "05" matches and a lone "5" does
        // not.
        QVERIFY(trailer.match(QString::fromUtf8(text)).hasMatch());
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        text = f.readAll();
    }
    // On a failure the message shows the first 200 bytes, enough to see what stands there instead.
    QVERIFY2(QString::fromUtf8(text).startsWith(begins), text.left(200).constData());
}

// Two rows use QODBC, and those are the ones that examples() follows into odbc.ini as well.
void TestInstall::examples_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("options");
    QTest::newRow("sqlite") << "QvxMain-sqlite.ini"
                            << "QSQLITE"
                            << "";
    QTest::newRow("postgresql") << "QvxMain-postgresql.ini"
                                << "QPSQL"
                                << "sslmode=require";
    QTest::newRow("mariadb") << "QvxMain-mariadb.ini"
                             << "QMYSQL"
                             << "";
    QTest::newRow("odbc") << "QvxMain-odbc.ini"
                          << "QODBC"
                          << "";
    QTest::newRow("sql server") << "QvxMain-sqlserver.ini"
                                << "QODBC"
                                << "";
}

void TestInstall::examples()
{
    // Each example reads, as the component reads it, as one [HISTORIAL]
    // section for its driver, and holds no password.
    QFETCH(QString, file);
    QFETCH(QString, driver);
    QFETCH(QString, options);
    const QString dir = root(QStringLiteral("usr/share/doc/tarquelvimostan/examples/"));
    // Asked first because QSettings does not report a missing file as an error: it would open as
    // an empty one with status NoError.
    QVERIFY2(QFileInfo(dir + file).isFile(), qPrintable(file));
    QSettings ini(dir + file, QSettings::IniFormat);
    QCOMPARE(ini.status(), QSettings::NoError);
    // The whole list is compared, so a second section fails as much as a missing one.
    QCOMPARE(ini.childGroups(), QStringList{QStringLiteral("HISTORIAL")});
    ini.beginGroup(QStringLiteral("HISTORIAL"));
    QCOMPARE(ini.value(QStringLiteral("driver")).toString(), driver);
    QVERIFY(!ini.value(QStringLiteral("database")).toString().isEmpty());
    QCOMPARE(ini.value(QStringLiteral("options")).toString(), options);
    // Looks at the key names without regard to case, so "Password" and "dbpass" would both be
    // caught.
    for (const QString &key : ini.childKeys())
        QVERIFY2(!key.contains(QLatin1String("pass"), Qt::CaseInsensitive), qPrintable(key));
    if (driver != QLatin1String("QODBC"))
        return;
    // An ODBC example names a DSN that the example odbc.ini defines.
    QSettings dsns(dir + QStringLiteral("odbc.ini"), QSettings::IniFormat);
    QCOMPARE(dsns.status(), QSettings::NoError);
    const QString dsn = ini.value(QStringLiteral("database")).toString();
    // The value of database is used as a section name of odbc.ini. The two files must be edited
    // together, or an operator who copies both gets a DSN that does not resolve.
    QVERIFY2(dsns.childGroups().contains(dsn), qPrintable(dsn));
    QVERIFY(!dsns.value(dsn + QStringLiteral("/Driver")).toString().isEmpty());
}

void TestInstall::manualPage()
{
    const QString page = root(QStringLiteral("usr/share/man/man1/tarquelvimostan.1.gz"));
    QVERIFY(QFileInfo(page).isFile());
    // man formats it with every warning on; any warning is a fault.
    QProcess man;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed width keeps the line breaks, and with them the words searched for below, independent
    // of the terminal that runs the test.
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
    man.setProcessEnvironment(env);
    man.start(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                                      QStringLiteral("-l"), page});
    QVERIFY(man.waitForFinished(60000));
    // Warnings go to standard error and need not change man's exit code, so the two are checked
    // separately.
    const QString err = QString::fromUtf8(man.readAllStandardError());
    QCOMPARE(man.exitCode(), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    // Takes out overstriking, where a bold letter is written as letter, backspace, letter:
    // "N\bNO\bO" becomes "NO". Left in, it would split the words and contains() would miss them.
    const QString text =
        QString::fromUtf8(man.readAllStandardOutput()).remove(QRegularExpression(QStringLiteral(".\b")));
    // Section titles, options and file names that an operator looks up. Those taken from rutas
    // come from the program's own constants, so renaming a setting without changing the page fails
    // here.
    const QStringList words{QStringLiteral("NOMBRE"),
                            QStringLiteral("SINOPSIS"),
                            QStringLiteral("DESCRIPCIÓN"),
                            QStringLiteral("OPCIONES"),
                            QStringLiteral("ARCHIVOS"),
                            QStringLiteral("--help"),
                            QStringLiteral("--version"),
                            QStringLiteral("--diario"),
                            QStringLiteral("--json"),
                            QStringLiteral("QVXMAIN_INI"),
                            rutas::aplicacion + QStringLiteral(".conf"),
                            rutas::claveOrigen,
                            rutas::claveDestino,
                            QStringLiteral("diario-AAAA-MM.jsonl"),
                            QStringLiteral("DIARIO_SYSLOG")};
    for (const QString &expected : words)
        QVERIFY2(text.contains(expected), qPrintable(expected));
}

void TestInstall::lintianFindsNoError()
{
    QProcess lintian;
    lintian.setProcessChannelMode(QProcess::MergedChannels);
    // --fail-on error makes the exit code non-zero for errors and lets lower grades pass. The
    // output is also searched for "E:" lines below, so the verdict does not rest on the exit code
    // alone.
    lintian.start(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), m_deb});
    QVERIFY(lintian.waitForFinished(300000));
    const QString out = QString::fromUtf8(lintian.readAll());
    QVERIFY2(lintian.exitStatus() == QProcess::NormalExit && lintian.exitCode() == 0, qPrintable(out));
    static const QRegularExpression error(QStringLiteral("^E: "), QRegularExpression::MultilineOption);
    QVERIFY2(!error.match(out).hasMatch(), qPrintable(out));
}

// found lists the features whose line must say yes, and waived holds options handed to
// hardening-check as they are. A name in found has to be spelt as the tool prints it, since it
// becomes part of a pattern.
void TestInstall::binariesAreHardened_data()
{
    QTest::addColumn<QString>("binary"); // beside the installed program
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QStringList>("waived");
    // What both binaries must show. The program adds to it the two features that its own row
    // expects.
    const QStringList linked{QStringLiteral("Stack protected"), QStringLiteral("Read-only relocations"),
                             QStringLiteral("Immediate binding")};
    QTest::newRow("program") << "tarquelvimostan"
                             << QStringList{QStringLiteral("Position Independent Executable"),
                                            QStringLiteral("Fortify Source functions")} +
                                    linked
                             << QStringList{};
    // A shared object is position independent by nature (its PIE line reads
    // "regular shared library"); no text relocation below proves it PIC.
    // The component's only fortifiable calls are the memcpy calls of QHash's
    // inline rehash and copy, into heap storage whose size no compile-time
    // check can know: hardening-check finds only unprotected functions, the
    // false alarm its manual describes, and so it does not judge Fortify
    // Source there. hardeningFlagsReachEveryObject shows that the
    // component's sources are compiled with it.
    QTest::newRow("component plugin") << "automation/qvxmain.so" << linked
                                      << QStringList{QStringLiteral("--nofortify")};
}

void TestInstall::binariesAreHardened()
{
#if !TQV_HARDENED
    // QSKIP returns from the slot, so in a build without hardening nothing after it runs, though
    // it is still compiled.
    QSKIP("Only the optimised builds (Release, RelWithDebInfo, MinSizeRel) are hardened");
#endif
    QFETCH(QString, binary);
    QFETCH(QStringList, found);
    QFETCH(QStringList, waived);
    const QString path = QFileInfo(installedProgram()).dir().filePath(binary);
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QStringList args = waived;
#if !TQV_CF_PROTECTION
    // No -fcf-protection in dpkg-buildflags's flags (Debian 12 gives none,
    // and its C library's start files carry no IBT/SHSTK marks that a
    // program linked with them could show).
    args << QStringLiteral("--nocfprotection");
#endif
    // The file goes last, after every option.
    args << path;
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral("hardening-check"), args);
    QVERIFY2(check.waitForFinished(120000), qPrintable(check.errorString()));
    const QString out = QString::fromUtf8(check.readAll());
    qInfo().noquote() << out;
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, qPrintable(out));
    // Its exit status lets "unknown" pass; each feature named here must
    // have been found.
    for (const QString &feature : found) {
        // Matches a line such as " Stack protected: yes" and accepts a remark after the yes. The
        // leading space and the line anchors keep it from matching in the middle of other text.
        const QRegularExpression yes(QStringLiteral("^ %1: yes\\b").arg(QRegularExpression::escape(feature)),
                                     QRegularExpression::MultilineOption);
        QVERIFY2(yes.match(out).hasMatch(), qPrintable(feature + QStringLiteral(":\n") + out));
    }

    bool ok = false;
    const QString dynamic = QString::fromUtf8(runTool(QStringLiteral("readelf"), {QStringLiteral("-d"), path}, &ok));
    QVERIFY(ok);
    // Shows that readelf printed the dynamic section in the form expected. Without it, the absence
    // of TEXTREL on the next line could just mean that there was nothing to read.
    QVERIFY(dynamic.contains(QLatin1String("(NEEDED)")));
    QVERIFY2(!dynamic.contains(QLatin1String("TEXTREL")), qPrintable(dynamic));
}

void TestInstall::hardeningFlagsReachEveryObject()
{
#if !TQV_HARDENED
    QSKIP("Only the optimised builds (Release, RelWithDebInfo, MinSizeRel) are hardened");
#endif
    // Every source of the program, its layers' libraries and the component was
    // compiled with each of the hardening flags, as the build's compile
    // database records.
    const QStringList flags = QStringLiteral(TQV_HARDENING_FLAGS).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Two flags are named outright because an empty TQV_HARDENING_FLAGS would make the loop over
    // the flags pass for every object.
    QVERIFY(flags.contains(QStringLiteral("-D_FORTIFY_SOURCE=2")));
    QVERIFY(flags.contains(QStringLiteral("-fstack-protector-strong")));
    QFile database(QStringLiteral(TQV_BINARY_DIR "/compile_commands.json"));
    QVERIFY2(database.open(QIODevice::ReadOnly), qPrintable(database.errorString()));
    const QJsonArray entries = QJsonDocument::fromJson(database.readAll()).array();
    // Objects seen per target. QMap keeps its keys sorted, which is why the expected list at the
    // end is in alphabetical order.
    QMap<QString, int> objects;
    // The object each entry makes (-o) names its target's folder.
    static const QRegularExpression target(QStringLiteral(
        " -o \\S*\\b(tarquelvimostan|tqv_(?:platform|widgets|automation|journal|removal|window|app)|qvxmain)\\.dir/"));
    for (const QJsonValue &value : entries) {
        const QString line = value.toObject().value(QStringLiteral("command")).toString();
        // The name is taken from the object's folder: "-o src/CMakeFiles/tqv_removal.dir/a.cpp.o"
        // yields tqv_removal. Entries of other targets, the tests among them, do not match and are
        // passed over.
        const QRegularExpressionMatch m = target.match(line);
        if (!m.hasMatch())
            continue;
        // Split into words so that a flag is compared whole: "-fstack-protector" does not count as
        // "-fstack-protector-strong".
        const QStringList command = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &flag : flags)
            QVERIFY2(command.contains(flag), qPrintable(flag + QStringLiteral(" missing from: ") + line));
        ++objects[m.captured(1)];
    }
    // Each target must have given at least one object. This also catches a compile database that
    // did not parse, which reads as an empty array, and a target that was renamed without changing
    // the pattern. A new layer has to be added both here and in the pattern.
    QCOMPARE(objects.keys(),
             QStringLiteral("qvxmain tarquelvimostan tqv_app tqv_automation tqv_journal tqv_platform tqv_removal "
                            "tqv_widgets tqv_window")
                 .split(' '));
}

// out and err list pieces that must appear in each stream; commandLineWithoutDisplay adds that the
// other stream is empty. Status 0 goes with an answer on standard output and 2 with a refused
// command line.
void TestInstall::commandLineWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");
    const QStringList help{"Uso: tarquelvimostan",
                           "--help",
                           "--version",
                           "QVXMAIN_INI",
                           "Corvalith/QvxMain.ini",
                           "/etc/xdg/Corvalith/QvxMain.ini",
                           "$XDG_CONFIG_HOME/" + rutas::aplicacion + ".conf",
                           "[General]",
                           rutas::claveOrigen,
                           rutas::claveDestino,
                           "versión"};
    QTest::newRow("--help") << QStringList{"--help"} << 0 << help << QStringList{};
    QTest::newRow("-h") << QStringList{"-h"} << 0 << help << QStringList{};
    // qVersion() is that of the Qt loaded by this test, so the row expects the installed program
    // to run with the same one.
    const QStringList version{"Tarquelvimostan 1.1.0\n", QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()))};
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QStringList{};
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QStringList{};
    QTest::newRow("unknown long") << QStringList{"--diaro"} << 2 << QStringList{}
                                  << QStringList{"opción desconocida: --diaro", "--help"};
    QTest::newRow("unknown short") << QStringList{"-x"} << 2 << QStringList{} << QStringList{"-x"};
    // A wrong option wins over a valid --help after it: the answer is status 2 and the error, not
    // the help text.
    QTest::newRow("unknown before help") << QStringList{"--nada", "--help"} << 2 << QStringList{}
                                         << QStringList{"--nada"};
    QTest::newRow("argument") << QStringList{"archivo"} << 2 << QStringList{} << QStringList{"archivo"};
    // The journal is read without a window too; this one has no records.
    QTest::newRow("--diario") << QStringList{"--diario"} << 0 << QStringList{"El diario no tiene registros en «"}
                              << QStringList{};
    // The sentence about an empty journal is for people. With --json the row asks for status 0 and
    // an empty standard error, and for no particular text.
    QTest::newRow("--diario --json") << QStringList{"--diario", "--json"} << 0 << QStringList{} << QStringList{};
    // Zero is refused with the message for something that is not a usable count, so the limit
    // starts at 1.
    QTest::newRow("--diario 0") << QStringList{"--diario", "0"} << 2 << QStringList{}
                                << QStringList{"--diario espera un número entero"};
    QTest::newRow("--json alone") << QStringList{"--json"} << 2 << QStringList{}
                                  << QStringList{"--json sólo se usa junto con --diario"};
}

void TestInstall::commandLineWithoutDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);
    // No display of any kind and no platform named: a program that built
    // its window here could not start at all.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "QT_PLUGIN_PATH",
                             "QT_QPA_GENERIC_PLUGINS"})
        env.remove(QString::fromLatin1(name));
    // A folder that this test does not create, so that the --diario rows meet a journal without
    // records whatever the machine's user has on file.
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_work.filePath(QStringLiteral("estado-vacio")));
    // Gives the exit code, -1 when the program crashed, or -2 when it did not start or end within
    // a minute. Neither can be mistaken for the 0 and 2 that the rows expect. On -2 the two texts
    // are left as they were.
    const auto run = [&](const QStringList &arguments, QByteArray *stdoutText, QByteArray *stderrText) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(root(QStringLiteral("usr/bin/tarquelvimostan")), arguments);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -2;
        }
        *stdoutText = p.readAllStandardOutput();
        *stderrText = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QByteArray stdoutText, stderrText;
    QCOMPARE(run(args, &stdoutText, &stderrText), status);
    const QString o = QString::fromUtf8(stdoutText), e = QString::fromUtf8(stderrText);
    for (const QString &expected : out)
        QVERIFY2(o.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + o));
    for (const QString &expected : err)
        QVERIFY2(e.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + e));
    // An answer and an error never share a run: success leaves standard error empty, and a refusal
    // leaves standard output empty, which is what a script that reads the output relies on.
    if (status == 0)
        QVERIFY2(e.isEmpty(), qPrintable(e));
    else
        QVERIFY2(o.isEmpty(), qPrintable(o));

    // The same environment without an option: the window cannot open, so
    // the answers above did not come from a program that reached Qt's
    // platform.
    QByteArray ignored;
    // Qt aborts a program for which no platform plugin starts, which run() reports as -1. Both
    // streams go to the same variable because neither is looked at.
    QVERIFY(run({}, &ignored, &ignored) != 0);
}

void TestInstall::qtTextsInSpanishOnEveryDesk()
{
    // A removal whose parameter file is missing shows one report box; the
    // scripted operator reads it and the log's context menu. Qt's own texts
    // are Qt's Spanish translations under a Spanish desktop, an English one
    // and C alike, as the operator's guide names them; the report itself is
    // the same under all three.
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    bool ok = false;
    // Compiles the Spanish locale into a scratch folder, which needs no root rights, and LOCPATH
    // leads the program to it. The machine may not have that locale installed.
    runTool(QStringLiteral("localedef"),
            {QStringLiteral("-i"), QStringLiteral("es_AR"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
             locales.filePath(QStringLiteral("es_AR.UTF-8"))},
            &ok);
    QVERIFY(ok);

    QTranslator spanish;
    // The reference is read straight from Qt's own file on this machine, so the test compares the
    // program with Qt's translation and not with a copy of the words.
    QVERIFY(spanish.load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    // Nothing creates this folder, so the component finds no parameter file and the removal ends
    // in the error box that the test wants to read.
    const QString ini = m_work.filePath(QStringLiteral("sin-parametros/QvxMain.ini"));
    struct Seen {
        QJsonObject box;
        QStringList menu;
    };
    // The checks inside return from the lambda and not from the test, so each call is followed by
    // a look at currentTestFailed(). Without it the comparisons would go on with an empty Seen.
    const auto runUnder = [&](const QString &lang, Seen *seen) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Run run = runProgram(root(QStringLiteral("usr/bin/tarquelvimostan")), dir.path(), QString(),
                                   {{QStringLiteral("LANG"), lang},
                                    {QStringLiteral("LOCPATH"), locales.path()},
                                    {QStringLiteral("QVXMAIN_INI"), ini}});
        QVERIFY2(run.finished, qPrintable(run.stderrText));
        QVERIFY2(!run.report.contains(QStringLiteral("error")),
                 qPrintable(run.report.value(QStringLiteral("error")).toString()));
        QCOMPARE(run.exitCode, 0);
        const QJsonArray boxes = run.report.value(QStringLiteral("boxes")).toArray();
        QCOMPARE(boxes.size(), 1);
        seen->box = boxes.first().toObject();
        // A menu text carries its shortcut after a tab, as in "&Undo\tCtrl+Z". The part before the
        // tab is what the translation file holds.
        for (const QJsonValue &item : run.report.value(QStringLiteral("menu")).toArray())
            seen->menu << item.toString().section(QLatin1Char('\t'), 0, 0);
        QVERIFY(!seen->menu.isEmpty());
        // Exactly one button, the OK button.
        const QJsonArray buttons = seen->box.value(QStringLiteral("buttons")).toArray();
        QCOMPARE(buttons.size(), 1);
        QVERIFY(buttons.first().toObject().value(QStringLiteral("ok")).toBool());
        QVERIFY(buttons.first().toObject().value(QStringLiteral("accepts")).toBool());
    };
    Seen es, en, c;
    runUnder(QStringLiteral("es_AR.UTF-8"), &es);
    if (QTest::currentTestFailed())
        return;
    runUnder(QStringLiteral("en_US.UTF-8"), &en);
    if (QTest::currentTestFailed())
        return;
    runUnder(QStringLiteral("C"), &c);
    if (QTest::currentTestFailed())
        return;

    const auto buttonText = [](const Seen &s) {
        return s.box.value(QStringLiteral("buttons"))
            .toArray()
            .first()
            .toObject()
            .value(QStringLiteral("text"))
            .toString();
    };
    // Qt's English source texts, which are the keys for the lookup below. They stand in the order
    // of the menu, because the lists are compared position by position.
    const QStringList defaults{QStringLiteral("&Undo"),     QStringLiteral("&Redo"),  QStringLiteral("Cu&t"),
                               QStringLiteral("&Copy"),     QStringLiteral("&Paste"), QStringLiteral("Delete"),
                               QStringLiteral("Select All")};
    QStringList translated;
    for (const QString &text : defaults) {
        const QString t = spanish.translate("QWidgetTextControl", text.toUtf8().constData());
        // translate() gives an empty string for a text it does not know. Asking also that the
        // result differs from the English makes sure that the later comparison can tell the two
        // languages apart.
        QVERIFY2(!t.isEmpty() && t != text, qPrintable(text));
        translated << t;
    }
    for (const Seen *seen : {&es, &en, &c}) {
        // The first check takes Qt's text with its mnemonic mark. The second drops the "&" and
        // pins the word that the operator reads, so a change in Qt's translation shows up too.
        QCOMPARE(buttonText(*seen), spanish.translate("QPlatformTheme", "OK"));
        QCOMPARE(QString(buttonText(*seen)).remove(QLatin1Char('&')), QStringLiteral("Aceptar"));
        QCOMPARE(seen->menu, translated);
    }

    // The C run is the yardstick for the other two, and the checks after the loop pin its values,
    // which thereby hold for all three languages.
    for (const char *key : {"title", "text", "warning"})
        for (const Seen *seen : {&es, &en})
            QCOMPARE(seen->box.value(QLatin1String(key)), c.box.value(QLatin1String(key)));
    QCOMPARE(c.box.value(QStringLiteral("title")).toString(), QStringLiteral("Tarquelvimostan - v.1.1.0"));
    QVERIFY(c.box.value(QStringLiteral("warning")).toBool());
    QVERIFY2(c.box.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Error 5001 (")),
             qPrintable(c.box.value(QStringLiteral("text")).toString()));
}

// Makes a fresh database and puts its parameter file in dir. The file is copied with QFile::copy,
// which does not overwrite, so dir must not hold a QvxMain.ini yet. The checks return from this
// method alone, so callers test currentTestFailed() before going on.
void TestInstall::makeDatabase(const QString &dir)
{
    // The old database goes when the new one is assigned, so rowsOf() speaks of the latest one and
    // an earlier run's counts can no longer be asked for.
    m_db = std::make_unique<tqvtest::ClearanceDb>(tqvtest::Engine::SQLite);
    QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
    // Table i holds (i % 3) + 1 rows of the dispatch and one row of
    // another dispatch, which the removal must leave alone.
    QVERIFY(m_db->seed(number, [](int i) { return i % 3 + 1; }));
    // Seeded in the same tables with a count of its own, so a deletion without the right condition
    // would show as 0 where 1 is expected.
    QVERIFY(m_db->seed(otherNumber, [](int) { return 1; }));
    // The program reads the parameter file of the run's folder.
    QVERIFY(QFile::copy(m_db->iniPath(), dir + QStringLiteral("/QvxMain.ini")));
}

// Counts through the test's own database object and not through the program, so it sees what is
// really stored. makeDatabase must have run first: m_db is null until then.
qlonglong TestInstall::rowsOf(const QString &tabla, const QString &columna, const QString &despacho)
{
    return m_db->count(tabla, columna, despacho);
}

// Starts the program with the scripted operator loaded and waits for it to close itself. dir
// should be new for each run, since the report is read from it and an older one could be taken for
// this run's. extra is applied last and so replaces any setting made here.
Run TestInstall::runProgram(const QString &program, const QString &dir, const QString &tecla,
                            const QMap<QString, QString> &extra)
{
    Run run;
    QProcessEnvironment env = tqvtest::operatorEnvironment(QStringLiteral(TQV_TEST_PLUGIN_DIR),
                                                           dir + QStringLiteral("/informe.json"), number);
    // "espacio" makes the operator press Space on the button; any other value, an empty one
    // included, makes it click.
    env.insert(QStringLiteral("TQV_OPERADOR_TECLA"), tecla);
    env.insert(QStringLiteral("QVXMAIN_INI"), dir + QStringLiteral("/QvxMain.ini"));
    // Settings, home and journal all lie inside dir, so a run neither reads nor changes those of
    // the user who runs the test, and the journal can be read back from there afterwards.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    env.insert(QStringLiteral("HOME"), dir);
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir + QStringLiteral("/state"));
    // The desktop's language is the caller's to choose, never inherited.
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        env.remove(QString::fromLatin1(name));
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());

    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, {});
    run.finished = p.waitForFinished(120000);
    // A program that hangs is killed so that it does not outlive the test. It counts as a crash
    // below, so exitCode is -1 while finished stays false.
    if (!run.finished) {
        p.kill();
        p.waitForFinished();
    }
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
    QFile report(dir + QStringLiteral("/informe.json"));
    // A missing report is not an error at this point. The operator writes it before it clicks
    // Cmd_Salir, so a run can have a full report and still fail to close.
    if (report.open(QIODevice::ReadOnly))
        run.report = QJsonDocument::fromJson(report.readAll()).object();
    return run;
}

// Its counts per table, i % 3 + 1, must be the ones that makeDatabase seeds: 1, 2, 3, 1 and so on.
// Change one and the other has to follow.
QString TestInstall::expectedLog() const
{
    // The installed program's log as the operator sees it, one line a line.
    return tqvtest::logBorrado(
        number, [](int i) { return std::optional<qlonglong>(i % 3 + 1); }, QStringLiteral("\n"));
}

void TestInstall::installedProgramRemovesThroughPlugin_data()
{
    QTest::addColumn<QString>("tecla");
    QTest::newRow("click") << "";
    QTest::newRow("space") << "espacio";
}

// Follows one removal from the outside: what the operator saw, what the database holds afterwards,
// and what the journal recorded. The three are read separately, so a program that merely reported
// success would fail.
void TestInstall::installedProgramRemovesThroughPlugin()
{
    QFETCH(QString, tecla);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    makeDatabase(dir.path());
    if (QTest::currentTestFailed())
        return;

    const Run run = runProgram(root(QStringLiteral("usr/bin/tarquelvimostan")), dir.path(), tecla);
    QVERIFY2(run.finished, qPrintable(run.stderrText));
    QVERIFY2(!run.report.contains(QStringLiteral("error")),
             qPrintable(run.report.value(QStringLiteral("error")).toString()));
    // Cmd_Salir ended the program.
    QCOMPARE(run.exitCode, 0);

    const QJsonObject window = run.report.value(QStringLiteral("window")).toObject();
    QCOMPARE(window.value(QStringLiteral("objectName")).toString(), QStringLiteral("Frm_Tarquelvimostan"));
    QCOMPARE(window.value(QStringLiteral("title")).toString(), QStringLiteral("Remueve Despacho Duplicado"));
    QVERIFY(window.value(QStringLiteral("visible")).toBool());
    QVERIFY(window.value(QStringLiteral("exposed")).toBool());
    // Counts the window's direct children, so adding or removing a control means changing this
    // number.
    QCOMPARE(window.value(QStringLiteral("controls")).toInt(), 11);
    // The shell finds the window's entry, and its icon, by this name.
    QVERIFY(QFileInfo::exists(root(QStringLiteral("usr/share/applications/%1.desktop")
                                       .arg(window.value(QStringLiteral("desktopFileName")).toString()))));
    QCOMPARE(window.value(QStringLiteral("desktopFileName")).toString(), QStringLiteral("tarquelvimostan"));

    // Read from the field after typing, so it shows that the number replaced the placeholder and
    // that no character was lost or altered.
    QCOMPARE(run.report.value(QStringLiteral("typed")).toString(), number);
    // A removal that goes well asks nothing and warns of nothing; its result is in the log alone.
    QCOMPARE(run.report.value(QStringLiteral("boxes")).toArray().size(), 0);
    QCOMPARE(run.report.value(QStringLiteral("log")).toString(), expectedLog());
    // Read once the removal has ended, when the focus has left the button that started it.
    QCOMPARE(run.report.value(QStringLiteral("focus")).toString(), QStringLiteral("Txt_Log"));

    // The rows are gone from the database itself, the other dispatch's stay.
    for (const auto &t : Mod_Main::TablasBorrado()) {
        QCOMPARE(rowsOf(QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna), number), 0);
        QCOMPARE(rowsOf(QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna), otherNumber), 1);
    }

    // The installed program has the removal on record and prints it back.
    QProcess diario;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The same folder that runProgram gave the program as its state home, so --diario reads the
    // journal of that very run.
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    diario.setProcessEnvironment(env);
    diario.start(root(QStringLiteral("usr/bin/tarquelvimostan")),
                 {QStringLiteral("--diario"), QStringLiteral("--json")});
    QVERIFY(diario.waitForFinished(60000));
    QCOMPARE(diario.exitCode(), 0);
    const QList<QByteArray> records = diario.readAllStandardOutput().trimmed().split('\n');
    // Splitting empty output also gives one element, an empty one. It is the check of the dispatch
    // number below that tells a real record from none.
    QCOMPARE(records.size(), 1);
    const QJsonObject record = QJsonDocument::fromJson(records.first()).object();
    QCOMPARE(record.value(QStringLiteral("despacho")).toString(), number);
    QCOMPARE(record.value(QStringLiteral("resultado")).toString(), QStringLiteral("borrado"));
    QCOMPARE(record.value(QStringLiteral("sentencias")).toArray().size(), 19);
    // The last of the nineteen tables has index 18, and 18 % 3 + 1 is 1.
    QCOMPARE(
        record.value(QStringLiteral("sentencias")).toArray().last().toObject().value(QStringLiteral("filas")).toInt(),
        1);
}

void TestInstall::withoutPluginTheComponentIsMissing()
{
    // The same program with no automation/ folder beside it: the removal
    // cannot create the component, so the run above can only have reached
    // the database through the packaged plugin.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    makeDatabase(dir.path());
    if (QTest::currentTestFailed())
        return;
    // The canonical file is copied, not the link, into a folder that has no automation/ in it. The
    // program looks beside itself, so this copy finds no component plugin.
    const QString bare = dir.filePath(QStringLiteral("tarquelvimostan"));
    QVERIFY(QFile::copy(installedProgram(), bare));

    const Run run = runProgram(bare, dir.path(), QString());
    QVERIFY2(run.finished, qPrintable(run.stderrText));
    // The failure is told in a box and in the log. The window stays usable, and Cmd_Salir still
    // ends the program with 0.
    QCOMPARE(run.exitCode, 0);
    const QJsonArray boxes = run.report.value(QStringLiteral("boxes")).toArray();
    QCOMPARE(boxes.size(), 1);
    const QJsonObject box = boxes.first().toObject();
    QVERIFY(box.value(QStringLiteral("warning")).toBool());
    QCOMPARE(box.value(QStringLiteral("title")).toString(), QStringLiteral("Tarquelvimostan - v.1.1.0"));
    QVERIFY2(box.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Error 429 (")),
             qPrintable(box.value(QStringLiteral("text")).toString()));
    // The message names the component that could not be created, which is what tells whoever reads
    // the report what to install.
    QVERIFY(box.value(QStringLiteral("text")).toString().contains(QString::fromLatin1(Mod_Main::qvxProgId)));
    QVERIFY(run.report.value(QStringLiteral("log"))
                .toString()
                .endsWith(QStringLiteral("Se produjo errores no se puede continuar.")));
    const auto &first = Mod_Main::TablasBorrado().front();
    // The first table was seeded with 0 % 3 + 1 = 1 row, and it is still there: the removal
    // stopped before it deleted from that table.
    QCOMPARE(rowsOf(QString::fromLatin1(first.tabla), QString::fromLatin1(first.columna), number), 1);
}

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
