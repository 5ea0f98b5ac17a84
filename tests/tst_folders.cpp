// The two return-file folders kept in the user's settings store: filled when
// the window opens, saved by "Guardar Rutas al Registro".
#include "platform/SettingsStore.h"
#include "support/Files.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"
#include "window/RutasRegistro.h"

#include <QtTest/QtTest>

using namespace tqvtest;

namespace
{

// The path is process-wide and applies to settings objects made after the call, so it must be set
// before a Window is opened. A child process does not see it; startProgram passes the folder
// through its environment instead.
void useHome(const QString &home) { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home); }

// The default text tells a key that was never written from one saved empty: the first gives
// "<missing>", the second an empty string.
QString stored(const QString &key)
{
    return platform::getSetting(rutas::aplicacion, rutas::seccion, key, QStringLiteral("<missing>"));
}

using tqvtest::entries;
using tqvtest::readAll;
using tqvtest::storeFile;
using tqvtest::writeAll;

// What a fresh start of the program loads, or does, in a process of its
// own.
struct Probe {
    // Stays false unless the process ended normally with exit code 0. Check it before the other
    // fields, which are left empty on failure.
    bool ran = false;
    QString origen, destino;
    // One entry for each "box" line the process printed, in the order printed.
    QStringList boxes;
    // The raw standard output after a good run, or the standard error after a failed one, so that
    // a failing check can print it.
    QString output;
};

// Runs the probe program as a process of its own, so its answers come from the files on disk and
// not from settings this process still holds in memory. An empty action just starts it; otherwise
// the first item is a verb ("save" or "edit") and the rest are its texts.
Probe startProgram(const QString &home, const QString &systemDirs, const QStringList &action = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // On Unix, Qt takes the user's settings folder from this variable and the machine-wide ones
    // from the next, which keeps the real settings of the machine running the tests out of the
    // result.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), systemDirs);
    // The offscreen platform lets the child create its widgets without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    QStringList args;
    // The verb goes as it is and the texts as the hex of their UTF-8, so blanks, quotes and
    // non-ASCII letters arrive unchanged: "/ñ" is passed as "2fc3b1". An empty text is still
    // passed, as an empty argument.
    for (qsizetype i = 0; i < action.size(); ++i)
        args << (i == 0 ? action[i] : QString::fromLatin1(action[i].toUtf8().toHex()));
    // The macro must expand to a string literal, since QStringLiteral takes nothing else; it is
    // the path of the program to run.
    p.start(QStringLiteral(TQV_FOLDERS_PROBE), args);
    Probe r;
    // The wait also returns false when the program could not be started. After a time-out the
    // QProcess destructor kills the child.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        r.output = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    r.ran = true;
    r.output = QString::fromLatin1(p.readAllStandardOutput());
    // Each line is a name, "=", and the value in hex: "origen=2f61" gives "/a". Hex also keeps a
    // value with line breaks, such as a box of several paragraphs, on a single line.
    for (const QString &line : r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString name = line.section(QLatin1Char('='), 0, 0);
        const QString value = QString::fromUtf8(QByteArray::fromHex(line.section(QLatin1Char('='), 1).toLatin1()));
        if (name == QLatin1String("origen"))
            r.origen = value;
        else if (name == QLatin1String("destino"))
            r.destino = value;
        else if (name == QLatin1String("box"))
            r.boxes << value;
    }
    // Lines with other names are skipped here but stay in output.
    return r;
}

// The earlier form of the store, written as Qt wrote it for the section
// "GENERAL": an escaped "[%General]" section.
void writeEarlierForm(const QString &file, const QString &origen, const QString &destino)
{
    // Naming the section as a group is what gives the escaped heading: Qt keeps the plain
    // "[General]" for keys that have no group.
    QSettings old(file, QSettings::IniFormat);
    old.setValue(rutas::seccion + QLatin1Char('/') + rutas::claveOrigen, origen);
    old.setValue(rutas::seccion + QLatin1Char('/') + rutas::claveDestino, destino);
    // Puts the pair on disk before returning, since the callers then read or copy the file itself.
    old.sync();
}

} // namespace

// Some tests open a Window in this process and click its button; those about a restart go through
// startProgram. Both ways use the store under m_home. QtTest calls init before each test and each
// data row, so no test depends on what another saved.
class TestFolders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firstRunShowsEmptyBoxes();
    void savedTextsComeBack_data();
    void savedTextsComeBack();
    void saveChangesNothingInTheWindow();
    void editWithoutSaveKeepsStore();
    void eachUserHasOwnFolders();
    void unwritableStoreIsReported();
    void restartShowsSavedTexts_data();
    void restartShowsSavedTexts();
    void saveAfterRestartReplaces();
    void unsavedEditNotKeptAcrossRestart();
    void earlierFormReadAndRewritten_data();
    void earlierFormReadAndRewritten();
    void systemWideStoreIgnored();
    void otherEntriesKept();
    void linkAndModeKept();
    void longerThanTheBoxIsReported_data();
    void longerThanTheBoxIsReported();

private:
    // Checks that the store file holds the two keys once each, in one
    // "[General]" section, and nothing of the earlier form.
    void expectCleanFile();

    // The user's settings home, shared by useHome in this process and by the children. Replacing
    // the pointer deletes the former folder with its contents.
    std::unique_ptr<QTemporaryDir> m_home;
    // Stands in for the machine-wide settings folder of the children. It stays empty except in
    // systemWideStoreIgnored.
    std::unique_ptr<QTemporaryDir> m_system;
};

void TestFolders::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_system = std::make_unique<QTemporaryDir>();
    // When this fails, QtTest does not run the test function itself.
    QVERIFY(m_home->isValid() && m_system->isValid());
    useHome(m_home->path());
}

void TestFolders::firstRunShowsEmptyBoxes()
{
    Window f;
    QCOMPARE(f.origen->text(), QString());
    QCOMPARE(f.destino->text(), QString());
    // Opening the window must not write: the key has to be absent still, not present and empty.
    QCOMPARE(stored(rutas::claveOrigen), QStringLiteral("<missing>"));
}

void TestFolders::savedTextsComeBack_data()
{
    // Also the table of what a restart must show.
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::newRow("plain folders") << "/srv/ret/origen/"
                                   << "/srv/ret/destino/";
    QTest::newRow("blanks at either end") << "  /srv/ret/ "
                                          << " D:\\RET\\  ";
    QTest::newRow("backslashes and quotes") << "D:\\RET\\\"x\"\\'y'\\"
                                            << "\\\\server\\share\\";
    // Unescaped, these characters could begin a comment or split the line in an INI file, and the
    // second text looks like a section heading.
    QTest::newRow("semicolon, equals, hash") << "/a;b=c#d/"
                                             << "[GENERAL]/%General/";
    QTest::newRow("non-ASCII letters") << "/srv/señal/adúana/"
                                       << "/srv/çñü/Ωμ/";
    // The empty text has to replace the earlier folder; leaving the key untouched would bring the
    // old value back.
    QTest::newRow("destination saved empty") << "/srv/ret/"
                                             << "";
    QTest::newRow("both empty") << ""
                                << "";
}

void TestFolders::savedTextsComeBack()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    {
        // The block destroys this window before the store is read and a second window opens, so
        // the texts can only come back through the store.
        Window f;
        f.origen->setText(QStringLiteral("/earlier/"));
        f.destino->setText(QStringLiteral("/earlier/too/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
        f.origen->setText(origen);
        f.destino->setText(destino);
        QTest::mouseClick(f.actualizar, Qt::LeftButton); // replaces the earlier values
    }
    // In the rows with an empty text this also proves that the key was written, because an absent
    // one would read as "<missing>".
    QCOMPARE(stored(rutas::claveOrigen), origen);
    QCOMPARE(stored(rutas::claveDestino), destino);
    Window again;
    QCOMPARE(again.origen->text(), origen);
    QCOMPARE(again.destino->text(), destino);
}

void TestFolders::saveChangesNothingInTheWindow()
{
    // In place before the click, so that a box raised by the save is recorded.
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.log->setPlainText(QStringLiteral("operator notes"));
    // The blanks would show it if saving trimmed the text in the box.
    f.origen->setText(QStringLiteral(" /a/ "));
    f.destino->setText(QStringLiteral("/b"));
    f.origen->setFocus();
    QTest::mouseClick(f.actualizar, Qt::LeftButton);
    QCOMPARE(f.origen->text(), QStringLiteral(" /a/ "));
    QCOMPARE(f.destino->text(), QStringLiteral("/b"));
    QCOMPARE(f.log->toPlainText(), QStringLiteral("operator notes"));
    QVERIFY(boxes.shown.isEmpty());
}

void TestFolders::editWithoutSaveKeepsStore()
{
    {
        Window f;
        f.origen->setText(QStringLiteral("/saved/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
        // The window is destroyed with this text in its box, so closing must not save it either.
        f.origen->setText(QStringLiteral("/edited/"));
    }
    QCOMPARE(stored(rutas::claveOrigen), QStringLiteral("/saved/"));
    Window again;
    QCOMPARE(again.origen->text(), QStringLiteral("/saved/"));
}

void TestFolders::eachUserHasOwnFolders()
{
    QTemporaryDir other;
    {
        Window f;
        f.origen->setText(QStringLiteral("/first/user/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
    // From here on, new windows belong to the second user, and the first user's folder must not
    // show in them.
    useHome(other.path());
    {
        Window f;
        QCOMPARE(f.origen->text(), QString());
        f.origen->setText(QStringLiteral("/second/user/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
    // Going back and forth shows that the second save left the first user's store alone.
    useHome(m_home->path());
    QCOMPARE(Window().origen->text(), QStringLiteral("/first/user/"));
    useHome(other.path());
    QCOMPARE(Window().origen->text(), QStringLiteral("/second/user/"));
}

void TestFolders::unwritableStoreIsReported()
{
    // A settings home whose path runs through a regular file cannot be
    // created by anyone, root included.
    QFile blocker(m_home->filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    useHome(blocker.fileName() + QStringLiteral("/config"));

    MessageBoxRecorder boxes;
    Window f;
    f.origen->setText(QStringLiteral("/srv/a/"));
    f.destino->setText(QStringLiteral("/srv/b/"));
    QTest::mouseClick(f.actualizar, Qt::LeftButton);

    // One box for the whole save, not one for each of the two keys.
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].icon, QMessageBox::Warning);
    QVERIFY(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")));
    QCOMPARE(f.origen->text(), QStringLiteral("/srv/a/"));
    QCOMPARE(f.destino->text(), QStringLiteral("/srv/b/"));
    // After the warning the window is usable and still holds both texts, so the operator can try
    // again.
    QVERIFY(f.w.isEnabled());
}

// A check that fails in here returns from this helper only; the test is marked failed, but its
// caller goes on.
void TestFolders::expectCleanFile()
{
    // The raw bytes are examined because QSettings would merge repeated keys and hide them.
    const QByteArray file = readAll(storeFile(m_home->path()));
    QStringList sections, keys;
    // A key is what stands before the first "=", so "RUTARETORIGEN=/a;b=c#d/" counts as
    // RUTARETORIGEN. Blank lines are skipped.
    for (const QByteArray &line : file.split('\n')) {
        if (line.startsWith('['))
            sections << QString::fromUtf8(line);
        else if (!line.isEmpty())
            keys << QString::fromUtf8(line.left(line.indexOf('=')));
    }
    QCOMPARE(sections, QStringList{QStringLiteral("[General]")});
    // Sorting makes the order in the file irrelevant, and the expected list is in sorted order. A
    // key written twice would give a third entry and fail.
    keys.sort();
    QCOMPARE(keys, QStringList({rutas::claveDestino, rutas::claveOrigen}));
}

void TestFolders::restartShowsSavedTexts_data() { savedTextsComeBack_data(); }

void TestFolders::restartShowsSavedTexts()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    {
        Window f;
        f.origen->setText(origen);
        f.destino->setText(destino);
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
    // The window above saved from this process; the new one has nothing but the file to load from.
    const Probe next = startProgram(m_home->path(), m_system->path());
    QVERIFY2(next.ran, qPrintable(next.output));
    QCOMPARE(next.origen, origen);
    QCOMPARE(next.destino, destino);
    QVERIFY(next.boxes.isEmpty());
    expectCleanFile();
}

void TestFolders::saveAfterRestartReplaces()
{
    // Each save is made by a process that started from the file the one
    // before it left, as the operator's next day starts from the last.
    const QList<QPair<QString, QString>> saves{{QStringLiteral("/srv/uno/"), QStringLiteral("/srv/uno/dst/")},
                                               {QStringLiteral(" D:\\RET\\dos\\ "), QString()},
                                               {QStringLiteral("/srv/tres/"), QStringLiteral("/srv/tres/dst/")}};
    // Both start empty because the first process finds no store; after that they hold the pair of
    // the round before.
    QString expectOrigen, expectDestino;
    for (const auto &[origen, destino] : saves) {
        const Probe saving = startProgram(m_home->path(), m_system->path(), {QStringLiteral("save"), origen, destino});
        QVERIFY2(saving.ran, qPrintable(saving.output));
        QCOMPARE(saving.origen, expectOrigen);
        QCOMPARE(saving.destino, expectDestino);
        QVERIFY(saving.boxes.isEmpty());
        expectOrigen = origen;
        expectDestino = destino;
        const Probe next = startProgram(m_home->path(), m_system->path());
        QVERIFY2(next.ran, qPrintable(next.output));
        QCOMPARE(next.origen, origen);
        // The second round saves an empty destination, so "/srv/uno/dst/" must not survive it.
        QCOMPARE(next.destino, destino);
        expectCleanFile();
    }
}

void TestFolders::unsavedEditNotKeptAcrossRestart()
{
    QVERIFY(startProgram(m_home->path(), m_system->path(), {QStringLiteral("save"), "/saved/", "/saved/dst/"}).ran);
    const Probe editing =
        startProgram(m_home->path(), m_system->path(), {QStringLiteral("edit"), "/edited/", "/edited/dst/"});
    QVERIFY(editing.ran);
    // The report shows what was loaded before the edit, which proves that the editing process did
    // start from the saved pair.
    QCOMPARE(editing.origen, QStringLiteral("/saved/"));
    const Probe next = startProgram(m_home->path(), m_system->path());
    QCOMPARE(next.origen, QStringLiteral("/saved/"));
    QCOMPARE(next.destino, QStringLiteral("/saved/dst/"));
}

void TestFolders::earlierFormReadAndRewritten_data()
{
    QTest::addColumn<bool>("duplicated");
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::newRow("one section") << false << " /srv/señal;a=b#c\\\"q\" "
                                 << "";
    // The expected texts are those of the newer section. The first of them contains "[GENERAL]"
    // itself, which must be read as part of the value and not as a heading.
    QTest::newRow("section twice, newest first") << true << " /srv/nuevo [GENERAL]/ "
                                                 << "D:\\RET\\ñ\\";
}

void TestFolders::earlierFormReadAndRewritten()
{
    QFETCH(bool, duplicated);
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    const QString file = storeFile(m_home->path());
    if (!duplicated) {
        writeEarlierForm(file, origen, destino);
    } else {
        // As the earlier program left it: a start read the file, and its save
        // wrote a second "[%General]" section beside the one it had read.
        QTemporaryDir scratch;
        // The older pair is written under another name and then copied, because QSettings may keep
        // a file's contents in memory by path. Writing both pairs to one path could then replace
        // the first pair instead of adding a second section.
        const QString first = scratch.filePath(QStringLiteral("first.conf"));
        writeEarlierForm(first, QStringLiteral("/srv/viejo/"), QStringLiteral("/srv/viejo/dst/"));
        QVERIFY(QFile::copy(first, file));
        // Qt reads the escaped heading back as the group "General", which differs in case from
        // "GENERAL". The new pair therefore forms a group of its own, and both groups are written
        // under the same heading.
        writeEarlierForm(file, origen, destino);
    }
    const QByteArray before = readAll(file);
    // Makes sure the prepared file really has the form that this row is about.
    QCOMPARE(before.count("[%General]"), duplicated ? 2 : 1);
    // The search is case-sensitive, so the "[GENERAL]" inside a value does not match.
    QVERIFY(!before.contains("[General]"));

    const Probe start = startProgram(m_home->path(), m_system->path());
    QVERIFY2(start.ran, qPrintable(start.output));
    QCOMPARE(start.origen, origen);
    QCOMPARE(start.destino, destino);
    QCOMPARE(readAll(file), before); // reading changes nothing

    // The next save writes the clean form, and the start after it reads it.
    const Probe saving =
        startProgram(m_home->path(), m_system->path(), {QStringLiteral("save"), origen, QStringLiteral("/srv/d/")});
    QVERIFY(saving.ran);
    // Every escaped section must be gone after the save, the older of two included.
    expectCleanFile();
    const Probe next = startProgram(m_home->path(), m_system->path());
    QCOMPARE(next.origen, origen);
    QCOMPARE(next.destino, QStringLiteral("/srv/d/"));
}

void TestFolders::systemWideStoreIgnored()
{
    // A machine-wide file in every form, beside a user's store that holds
    // only the source folder.
    const QString systemFile = storeFile(m_system->path());
    QFile sys(systemFile);
    QVERIFY(sys.open(QIODevice::WriteOnly));
    sys.write("[General]\nRUTARETORIGEN=/sistema/origen/\nRUTARETDESTINO=/sistema/destino/\n"
              "[%General]\nRUTARETORIGEN=/sistema/viejo/\nRUTARETDESTINO=/sistema/viejo/\n");
    sys.close();

    // There is no user store yet, so any text shown here would come from the machine-wide file.
    const Probe first = startProgram(m_home->path(), m_system->path());
    QVERIFY2(first.ran, qPrintable(first.output));
    QCOMPARE(first.origen, QString());
    QCOMPARE(first.destino, QString());

    QFile user(storeFile(m_home->path()));
    QVERIFY(user.open(QIODevice::WriteOnly | QIODevice::Truncate));
    user.write("[General]\nRUTARETORIGEN=/mio/\n");
    user.close();
    const Probe next = startProgram(m_home->path(), m_system->path());
    QCOMPARE(next.origen, QStringLiteral("/mio/"));
    // By default QSettings looks up each missing key in the machine-wide files. The user's store
    // has no destination, so a fallback would show "/sistema/destino/" here.
    QCOMPARE(next.destino, QString());
}

void TestFolders::otherEntriesKept()
{
    // The store is shared: another key of the section, another section, and
    // the values another program wrote stay as they were through a save of
    // the pair, and nothing of the pair's earlier values stays.
    const QString file = storeFile(m_home->path());
    // The file holds valor \"x\" with the backslashes, which Qt reads as valor "x". There is no
    // destination key, so the save has to add one as well as replace the source.
    QVERIFY(writeAll(file, "[General]\nOTRA=valor \\\"x\\\"\nRUTARETORIGEN=/viejo/\n\n"
                           "[Diario]\nsyslog=no\n"));
    const Probe saving =
        startProgram(m_home->path(), m_system->path(), {QStringLiteral("save"), "/nuevo/o/", "/nuevo/d/"});
    QVERIFY2(saving.ran && saving.boxes.isEmpty(), qPrintable(saving.output));
    QCOMPARE(saving.origen, QStringLiteral("/viejo/"));
    // Keys without a group come from "[General]"; "Diario/syslog" is the key syslog of "[Diario]".
    QSettings after(file, QSettings::IniFormat);
    QCOMPARE(after.value(QStringLiteral("OTRA")).toString(), QStringLiteral("valor \"x\""));
    QCOMPARE(after.value(QStringLiteral("Diario/syslog")).toString(), QStringLiteral("no"));
    QCOMPARE(after.value(rutas::claveOrigen).toString(), QStringLiteral("/nuevo/o/"));
    QCOMPARE(after.value(rutas::claveDestino).toString(), QStringLiteral("/nuevo/d/"));
    // Searches the bytes, since an old value left in a repeated key or section might not show
    // through QSettings.
    QVERIFY(!readAll(file).contains("viejo"));
}

void TestFolders::linkAndModeKept()
{
    // A store kept as a link to a file elsewhere (as a user's shared
    // configuration is) stays a link, and the file it leads to keeps the
    // mode its owner gave it; nothing is left beside either.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("ajustes.conf"));
    QVERIFY(writeAll(target, "[General]\nRUTARETORIGEN=/antes/\n"));
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
    const QString file = storeFile(m_home->path());
    // The first argument is the existing file and the second the name of the link, so the store's
    // usual path now leads to the target.
    QVERIFY(QFile::link(target, file));
    const Probe saving =
        startProgram(m_home->path(), m_system->path(), {QStringLiteral("save"), "/nuevo/o/", "/nuevo/d/"});
    QVERIFY2(saving.ran && saving.boxes.isEmpty(), qPrintable(saving.output));
    QCOMPARE(saving.origen, QStringLiteral("/antes/"));
    // Putting a new file in place under the store's name would turn the link into a regular file
    // and leave the target with the old text.
    QVERIFY(QFileInfo(file).isSymLink());
    QCOMPARE(QFileInfo(file).symLinkTarget(), target);
    // Qt also reports what the current user may do, as separate User flags. Mode 0600 read by its
    // owner gives ReadUser and WriteUser besides the Owner pair, so these are masked out before
    // the comparison.
    const QFile::Permissions forAll =
        QFile::permissions(target) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QCOMPARE(forAll, QFile::ReadOwner | QFile::WriteOwner);
    const Probe next = startProgram(m_home->path(), m_system->path());
    QCOMPARE(next.origen, QStringLiteral("/nuevo/o/"));
    QCOMPARE(next.destino, QStringLiteral("/nuevo/d/"));
    // A temporary or lock file left by the save would appear as a second name in one of the two
    // folders.
    QCOMPARE(entries(m_home->path()), QStringList{QFileInfo(file).fileName()});
    QCOMPARE(entries(elsewhere.path()), QStringList{QStringLiteral("ajustes.conf")});
}

void TestFolders::longerThanTheBoxIsReported_data()
{
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::addColumn<QString>("origenShown");
    QTest::addColumn<QString>("destinoShown");
    QTest::addColumn<QStringList>("reported"); // what each paragraph of the box names, in order
    // The boxes take as many UTF-16 units as a line box takes by default.
    const qsizetype limit = QLineEdit().maxLength();
    const QString longOne = QStringLiteral("/srv/") + QString(limit + 100, QLatin1Char('a')) + QStringLiteral("/");
    // One slash and limit - 1 letters make exactly limit units, the longest text that fits.
    const QString exact = QStringLiteral("/") + QString(limit - 1, QLatin1Char('b'));
    // A letter outside the BMP across the limit is not cut in half.
    const QString acrossPair =
        QString(limit - 1, QLatin1Char('c')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral("/d/");
    // The stored text has 5 + (limit + 100) + 1 units. With Qt's default limit of 32767 the box
    // must say that 32873 are stored and 32767 fit.
    QTest::newRow("RET Origen too long")
        << longOne << "/srv/b/" << longOne.left(limit) << "/srv/b/"
        << QStringList{QStringLiteral("RET Origen guardada tiene %1 caracteres y la caja admite %2")
                           .arg(longOne.size())
                           .arg(limit)};
    // The second text has limit - 1 letters, a surrogate pair and "/d/", limit + 4 units in all. A
    // cut at the limit would keep half of the pair, so the text shown ends one unit earlier, at
    // limit - 1.
    QTest::newRow("both too long")
        << longOne << acrossPair << longOne.left(limit) << acrossPair.left(limit - 1)
        << QStringList{QStringLiteral("RET Origen guardada tiene %1 caracteres").arg(longOne.size()),
                       QStringLiteral("RET Destino guardada tiene %1 caracteres").arg(acrossPair.size())};
    // The limit itself is allowed: nothing is cut and nothing is reported.
    QTest::newRow("exactly the limit") << exact << exact << exact << exact << QStringList();
}

void TestFolders::longerThanTheBoxIsReported()
{
    QFETCH(QString, origen);
    QFETCH(QString, destino);
    QFETCH(QString, origenShown);
    QFETCH(QString, destinoShown);
    QFETCH(QStringList, reported);
    // Written as another program (or a hand) might: the window's own boxes
    // never save more than they take.
    QVERIFY(platform::saveSettings(rutas::aplicacion, rutas::seccion,
                                   {{rutas::claveOrigen, origen}, {rutas::claveDestino, destino}}));
    const Probe loaded = startProgram(m_home->path(), m_system->path());
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, origenShown);
    QCOMPARE(loaded.destino, destinoShown);
    if (reported.isEmpty()) {
        QCOMPARE(loaded.boxes, QStringList());
    } else {
        // Both folders share one box, with a blank line between their paragraphs.
        QCOMPARE(loaded.boxes.size(), 1);
        const QStringList paragraphs = loaded.boxes[0].split(QStringLiteral("\n\n"));
        // Equal counts rule out a paragraph about a folder that fits, and keep the index in the
        // loop below within range.
        QCOMPARE(paragraphs.size(), reported.size());
        for (qsizetype i = 0; i < reported.size(); ++i)
            QVERIFY2(paragraphs[i].contains(reported[i]), qPrintable(paragraphs[i]));
    }
    // The store still holds what was written: only a save replaces it.
    QCOMPARE(stored(rutas::claveOrigen), origen);
    QCOMPARE(stored(rutas::claveDestino), destino);
}

// Supplies the QApplication that the windows need, and also the QLineEdit made while the data rows
// are built.
QTEST_MAIN(TestFolders)
#include "tst_folders.moc"
