// A settings store that cannot be written or read. A save that does not reach
// the store is reported in one warning box, the boxes keep the operator's
// texts and the store keeps what it held, on disk and for the rest of the
// process, so that nothing of it is written later; a store that cannot be
// read, or that is no regular file at all, opens the window with empty
// folder boxes, at once.
#include "support/FaultKit.h"
#include "support/FoldersProbe.h"
#include "support/MessageBoxRecorder.h"
#include "support/Operador.h"
#include "support/WindowFixture.h"
#include "window/RutasRegistro.h"

#include <QtTest/QtTest>

#include <csignal>
#include <cstring>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

enum class Home { ReadOnlyMount, FullMount, FolderNotWritable, StoreNotWritable, StoreIsAFolder };

// What stands where the store's file should be.
enum class Special { Folder, Fifo, Socket, LinkToDevice, LinkToFifo };

// What a lock file of the store left beside it holds, and who holds it.
enum class LockLeft { EmptyNoHolder, NamesAProcessGone, EmptyHeldByALiveHolder };

const QString storeName = rutas::aplicacion + QStringLiteral(".conf");

void useHome(const QString &path) { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path); }

// Saves both folders through the window, as the operator does.
void save(const QString &origen, const QString &destino)
{
    Window f;
    f.origen->setText(origen);
    f.destino->setText(destino);
    QTest::mouseClick(f.actualizar, Qt::LeftButton);
}

// A listening Unix socket bound to a path, closed when it goes.
struct Listener {
    int fd = -1;
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Puts a thing that is no regular file at the store's path. A socket needs
// its listener alive while it is there: `listener` keeps it.
void makeSpecial(Special kind, const QString &file, Listener &listener)
{
    const QByteArray p = QFile::encodeName(file);
    switch (kind) {
    case Special::Folder:
        QVERIFY(QDir().mkpath(file));
        break;
    case Special::Fifo:
        QCOMPARE(::mkfifo(p.constData(), 0600), 0);
        break;
    case Special::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(p.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, p.constData(), size_t(p.size()));
        listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener.fd >= 0);
        QCOMPARE(::bind(listener.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener.fd, 1), 0);
        break;
    }
    case Special::LinkToDevice:
        // Root's own node of the zero device, so that a store that wrongly
        // replaced what its link leads to could never replace the system's
        // /dev/zero; an operator cannot replace that anyway.
        if (isRoot()) {
            QCOMPARE(::mknod((p + ".dev").constData(), S_IFCHR | 0600, makedev(1, 5)), 0);
            QCOMPARE(::symlink((p + ".dev").constData(), p.constData()), 0);
        } else {
            QCOMPARE(::symlink("/dev/zero", p.constData()), 0);
        }
        break;
    case Special::LinkToFifo:
        QCOMPARE(::mkfifo((p + ".fifo").constData(), 0600), 0);
        QCOMPARE(::symlink((p + ".fifo").constData(), p.constData()), 0);
        break;
    }
}

// The type of what the path leads to, links followed.
mode_t typeOf(const QString &file)
{
    struct stat st;
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A fresh start of the window in a process of its own (tqv_folders_probe):
// the folders it loaded and the boxes it showed, or why it did not answer
// within the time given.
struct Probe : tqvtest::FoldersProbeOutput {
    bool ran = false;
    QString output;
    qint64 ms = 0;
};

QString hex(const QString &text) { return QString::fromLatin1(text.toUtf8().toHex()); }

Probe startProbe(const QString &home, const QStringList &action = {}, int waitMs = 30000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    QStringList args;
    for (qsizetype i = 0; i < action.size(); ++i)
        args << (i == 0 ? action[i] : hex(action[i]));
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(TQV_FOLDERS_PROBE), args);
    Probe r;
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished();
        r.output = QStringLiteral("the window did not answer within %1 ms").arg(waitMs);
        return r;
    }
    r.ms = clock.elapsed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        r.output = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    r.ran = true;
    r.output = QString::fromLatin1(p.readAllStandardOutput());
    static_cast<tqvtest::FoldersProbeOutput &>(r) = tqvtest::parseFoldersProbe(r.output);
    return r;
}

// An environment variable set for this process and its children while the
// value lives, then put back.
class EnvValue
{
public:
    EnvValue(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~EnvValue()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    EnvValue(const EnvValue &) = delete;
    EnvValue &operator=(const EnvValue &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// The probe started in the background on the settings home.
void startInBackground(QProcess &p, const QString &home, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TQV_FOLDERS_PROBE), args);
}

// Waits until the process has printed the text, or has ended.
bool waitForOutput(QProcess &p, QByteArray &seen, const QByteArray &text)
{
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(text) && clock.elapsed() < 30000) {
        if (!p.waitForReadyRead(1000) && p.state() == QProcess::NotRunning)
            break;
        seen += p.readAllStandardOutput();
    }
    return seen.contains(text);
}

// The number that the probe's "save-many" appended to both folders of a
// pair, or -1 when the folder is not one of its folders.
int pairNumber(const QString &folder, const QString &prefix)
{
    bool ok = false;
    const int n = folder.startsWith(prefix) ? folder.mid(prefix.size()).toInt(&ok) : -1;
    return ok ? n : -1;
}

} // namespace

class TestFaultSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void saveFails_data();
    void saveFails();
    void unreadableStore_data();
    void unreadableStore();
    void failedSaveNotWrittenLater_data();
    void failedSaveNotWrittenLater();
    void storeNotARegularFile_data();
    void storeNotARegularFile();
    void saveWaitsBoundedForAnotherSave_data();
    void saveWaitsBoundedForAnotherSave();
    void killedInTheMiddleOfASave();
    void startedWhileAnotherSaves();
    void lockLeftByAHolderGone_data();
    void lockLeftByAHolderGone();

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestFaultSettings::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

void TestFaultSettings::cleanup() { m_tmp.reset(); }

void TestFaultSettings::saveFails_data()
{
    QTest::addColumn<Home>("home");
    QTest::addColumn<bool>("earlierSave");

    QTest::newRow("read-only file system") << Home::ReadOnlyMount << false;
    QTest::newRow("read-only file system, earlier folders") << Home::ReadOnlyMount << true;
    QTest::newRow("full file system, earlier folders") << Home::FullMount << true;
    QTest::newRow("folder not writable for the operator") << Home::FolderNotWritable << true;
    QTest::newRow("store made read-only, its folder writable") << Home::StoreNotWritable << true;
    QTest::newRow("store file is a folder") << Home::StoreIsAFolder << false;
}

void TestFaultSettings::saveFails()
{
    QFETCH(Home, home);
    QFETCH(bool, earlierSave);
    const QString path = m_tmp->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(path));

    std::unique_ptr<Tmpfs> fs;
    if (home == Home::ReadOnlyMount || home == Home::FullMount) {
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the settings home, read-only or full; permission bits do not "
                            "stop root from writing");
        fs = std::make_unique<Tmpfs>(path, 64 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
    }
    useHome(path);
    const QString earlierOrigen = QStringLiteral("/srv/ret/antes/"),
                  earlierDestino = QStringLiteral("/srv/ret/después/");
    if (earlierSave) {
        MessageBoxRecorder none;
        save(earlierOrigen, earlierDestino);
        QCOMPARE(none.shown.size(), 0);
    }
    switch (home) {
    case Home::ReadOnlyMount:
        QVERIFY2(fs->makeReadOnly(), qPrintable(fs->error()));
        break;
    case Home::FullMount:
        QVERIFY(fs->fill(QStringLiteral("ballast")));
        break;
    case Home::FolderNotWritable:
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0555), 0);
        break;
    case Home::StoreNotWritable:
        QCOMPARE(::chmod(QFile::encodeName(path + QLatin1Char('/') + storeName).constData(), 0444), 0);
        break;
    case Home::StoreIsAFolder:
        QVERIFY(QDir().mkpath(path + QLatin1Char('/') + storeName));
        break;
    }
    const QByteArray storeBefore = readAll(path + QLatin1Char('/') + storeName);

    MessageBoxRecorder boxes;
    const QString origen = QStringLiteral("/srv/ret/nuevo origen/"), destino = QStringLiteral("D:\\RET\\nuevo\\");
    {
        std::optional<NoFileOverride> asOperator;
        if (home == Home::FolderNotWritable || home == Home::StoreNotWritable) {
            asOperator.emplace();
            QVERIFY(asOperator->ok());
        }
        Window f;
        f.showActive();
        f.origen->setText(origen);
        f.destino->setText(destino);
        QTest::mouseClick(f.actualizar, Qt::LeftButton);

        QCOMPARE(boxes.shown.size(), 1);
        QCOMPARE(boxes.shown[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.shown[0].title, QStringLiteral("Tarquelvimostan - v.1.1.0"));
        QVERIFY2(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")),
                 qPrintable(boxes.shown[0].text));
        QCOMPARE(f.origen->text(), origen);
        QCOMPARE(f.destino->text(), destino);
        QVERIFY(f.log->toPlainText().isEmpty());
        QVERIFY(f.w.isVisible() && f.w.isEnabled());
    }
    // What the store held is still on disk, whole, and is what the next
    // start of the program reads, and what a second window of this process
    // shows: nothing of the refused save is kept anywhere.
    QCOMPARE(readAll(path + QLatin1Char('/') + storeName), storeBefore);
    {
        Window again;
        QCOMPARE(again.origen->text(), earlierSave ? earlierOrigen : QString());
        QCOMPARE(again.destino->text(), earlierSave ? earlierDestino : QString());
    }
    if (earlierSave) {
        QVERIFY(storeBefore.contains(earlierOrigen.toUtf8()));
        QVERIFY(!storeBefore.contains("nuevo"));
    }
    // No temporary file of the store was left in the home.
    QStringList expected = {storeName};
    if (home == Home::FullMount)
        expected << QStringLiteral("ballast");
    if (!earlierSave && home != Home::StoreIsAFolder)
        expected.removeOne(storeName);
    expected.sort();
    QCOMPARE(entries(path), expected);
    if (home == Home::FolderNotWritable)
        ::chmod(QFile::encodeName(path).constData(), 0755);
}

void TestFaultSettings::unreadableStore_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("unreadable");

    QTest::newRow("unreadable for the operator") << QByteArray("[%General]\nRUTARETORIGEN=/srv/a/\n") << true;
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe[\x01=\x02\n\n\x7f", 10) << false;
    QTest::newRow("unclosed section") << QByteArray("[%General\nRUTARETORIGEN=/srv/a/\n") << false;
}

void TestFaultSettings::unreadableStore()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, unreadable);
    const QString path = m_tmp->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(path));
    useHome(path);
    QVERIFY(writeAll(path + QLatin1Char('/') + storeName, contents));
    if (unreadable)
        QCOMPARE(::chmod(QFile::encodeName(path + QLatin1Char('/') + storeName).constData(), 0), 0);

    MessageBoxRecorder boxes;
    std::optional<NoFileOverride> asOperator;
    if (unreadable) {
        asOperator.emplace();
        QVERIFY(asOperator->ok());
    }
    Window f;
    f.showActive();
    QCOMPARE(f.origen->text(), QString());
    QCOMPARE(f.destino->text(), QString());
    QCOMPARE(boxes.shown.size(), 0);
    QVERIFY(f.w.isVisible());
}

void TestFaultSettings::failedSaveNotWrittenLater_data()
{
    QTest::addColumn<bool>("putBack");
    QTest::newRow("store a folder, then the file put back") << true;
    QTest::newRow("store a folder, then no store at all") << false;
}

void TestFaultSettings::failedSaveNotWrittenLater()
{
    // The texts of a save that the store refused must not reach it later,
    // when the store can be written again and something else of this process
    // opens it: a removal, a second window, a settings object of its own.
    QFETCH(bool, putBack);
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    const QString file = home + QLatin1Char('/') + storeName;
    QVERIFY(QDir().mkpath(home));
    useHome(home);
    const Probe earlier =
        startProbe(home, {QStringLiteral("save"), QStringLiteral("/srv/antes/"), QStringLiteral("/srv/antes/dst/")});
    QVERIFY2(earlier.ran && earlier.boxes.isEmpty(), qPrintable(earlier.output));
    const QByteArray earlierBytes = readAll(file);
    QVERIFY(earlierBytes.contains("/srv/antes/"));

    MessageBoxRecorder boxes;
    {
        // The window opens on the store as it was; then, before the save,
        // a folder takes the file's place.
        Window f;
        QCOMPARE(f.origen->text(), QStringLiteral("/srv/antes/"));
        QVERIFY(QFile::rename(file, file + QStringLiteral(".aparte")));
        QVERIFY(QDir().mkpath(file));
        f.origen->setText(QStringLiteral("/nuevo/"));
        f.destino->setText(QStringLiteral("/nuevo/dst/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")));
    }
    QVERIFY(QDir(file).removeRecursively());
    if (putBack)
        QVERIFY(QFile::rename(file + QStringLiteral(".aparte"), file));

    const QString expectOrigen = putBack ? QStringLiteral("/srv/antes/") : QString();
    QString loadedHere;
    {
        ClearanceDb db(Engine::SQLite);
        QVERIFY2(db.ok(), qPrintable(db.error()));
        QString error;
        QVERIFY2(db.seed(numeroDeEjemplo, 1, &error), qPrintable(error));
        Window g;
        loadedHere = g.origen->text();
        g.fill(numeroDeEjemplo, QString(), QString(), false);
        QTest::mouseClick(g.borrar, Qt::LeftButton);
        QCOMPARE(g.logText(), logBorrado(numeroDeEjemplo, 1));
        QSettings own(QSettings::NativeFormat, QSettings::UserScope, rutas::aplicacion);
        own.setValue(QStringLiteral("otra/clave"), 1);
        own.remove(QStringLiteral("otra/clave"));
        own.sync();
        QCOMPARE(own.status(), QSettings::NoError);
    }
    QCOMPARE(boxes.shown.size(), 1);
    if (putBack)
        QCOMPARE(readAll(file), earlierBytes);
    else
        QVERIFY(!readAll(file).contains("nuevo"));
    const Probe next = startProbe(home);
    QVERIFY2(next.ran, qPrintable(next.output));
    QCOMPARE(next.origen, expectOrigen);
    QCOMPARE(next.destino, putBack ? QStringLiteral("/srv/antes/dst/") : QString());
    // This process's own second window showed the store as it is too.
    QCOMPARE(loadedHere, expectOrigen);
}

void TestFaultSettings::storeNotARegularFile_data()
{
    QTest::addColumn<Special>("kind");
    QTest::newRow("a FIFO") << Special::Fifo;
    QTest::newRow("a link to a FIFO") << Special::LinkToFifo;
    QTest::newRow("a socket") << Special::Socket;
    QTest::newRow("a link to the zero device") << Special::LinkToDevice;
    QTest::newRow("a folder") << Special::Folder;
}

void TestFaultSettings::storeNotARegularFile()
{
    // The real program starts with such a store as with an unreadable one:
    // the window appears, its folder boxes empty, and nothing waits for a
    // FIFO's writer or reads a device without end. Every start is bounded, so
    // that a start that hangs fails the case instead of the run.
    QFETCH(Special, kind);
    const QString home = m_tmp->filePath(QStringLiteral("config"));
    const QString file = home + QLatin1Char('/') + storeName;
    QVERIFY(QDir().mkpath(home));
    Listener listener;
    makeSpecial(kind, file, listener);
    if (QTest::currentTestFailed())
        return;
    const mode_t type = typeOf(file);

    const QString informe = m_tmp->filePath(QStringLiteral("informe.json"));
    QProcess program;
    QProcessEnvironment env = tqvtest::operatorEnvironment(QStringLiteral(TQV_TEST_PLUGIN_DIR), informe, QString());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    program.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(TQV_PROGRAM), QStringList());
    const bool ended = program.waitForFinished(30000);
    const qint64 ms = clock.elapsed();
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY2(ended, "the program did not open its window: it waits on the store");
    qInfo("the program opened its window and closed in %lld ms", ms);
    QCOMPARE(program.exitCode(), 0);
    const QJsonObject report = QJsonDocument::fromJson(readAll(informe)).object();
    QVERIFY2(report.value(QStringLiteral("error")).toString().isEmpty(), qPrintable(readAll(informe)));
    QVERIFY(report.value(QStringLiteral("window")).toObject().value(QStringLiteral("exposed")).toBool());
    QCOMPARE(report.value(QStringLiteral("boxes")).toArray().size(), 0);

    // The window loads empty folders, and a save is refused at once, with the
    // warning, leaving the thing in the store's place as it was.
    const Probe loaded = startProbe(home, {}, 30000);
    QVERIFY2(loaded.ran, qPrintable(loaded.output));
    QCOMPARE(loaded.origen, QString());
    QCOMPARE(loaded.destino, QString());
    QVERIFY(loaded.boxes.isEmpty());
    const Probe saving = startProbe(home, {QStringLiteral("save"), QStringLiteral("/a/"), QStringLiteral("/b/")});
    QVERIFY2(saving.ran, qPrintable(saving.output));
    QCOMPARE(saving.boxes.size(), 1);
    QVERIFY(saving.boxes[0].contains(QStringLiteral("No se pudieron guardar")));
    QCOMPARE(typeOf(file), type);
    QStringList expected = {storeName};
    if (kind == Special::LinkToFifo)
        expected << storeName + QStringLiteral(".fifo");
    if (kind == Special::LinkToDevice && isRoot())
        expected << storeName + QStringLiteral(".dev");
    QCOMPARE(entries(home), expected);
}

void TestFaultSettings::saveWaitsBoundedForAnotherSave_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("the other save then ends") << false;
    QTest::newRow("the other save then killed with kill -9") << true;
}

void TestFaultSettings::saveWaitsBoundedForAnotherSave()
{
    // Another process in the middle of a save of the same store, stopped
    // there: this save waits a while for it, then is reported as failed and
    // changes nothing. Once the other has ended, or died without letting
    // go, a save goes through and leaves nothing of either behind.
    QFETCH(bool, killed);
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    const QString file = home + QLatin1Char('/') + storeName;
    QVERIFY(QDir().mkpath(home));
    useHome(home);
    QVERIFY(startProbe(home, {QStringLiteral("save"), QStringLiteral("/srv/antes/"), QString()}).ran);
    const QByteArray before = readAll(file);

    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    holder.setProcessEnvironment(env);
    holder.start(QStringLiteral(TQV_FOLDERS_PROBE), {QStringLiteral("hold-lock")});
    QVERIFY(holder.waitForReadyRead(30000));
    QVERIFY(holder.readAllStandardOutput().startsWith("locked"));
    QCOMPARE(::kill(pid_t(holder.processId()), SIGSTOP), 0);

    MessageBoxRecorder boxes;
    {
        Window f;
        f.origen->setText(QStringLiteral("/nuevo/"));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
        qInfo("the refused save took %lld ms", clock.elapsed());
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")));
    }
    QCOMPARE(readAll(file), before);

    if (killed) {
        holder.kill(); // SIGKILL: its lock file stays, naming a process that is gone
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitStatus(), QProcess::CrashExit);
        QCOMPARE(entries(home), QStringList({storeName, storeName + QStringLiteral(".lock")}));
    } else {
        ::kill(pid_t(holder.processId()), SIGCONT);
        holder.closeWriteChannel(); // the holder lets go at the end of its input
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
    }
    {
        Window f;
        f.origen->setText(QStringLiteral("/nuevo/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(entries(home), QStringList{storeName});
    const Probe next = startProbe(home);
    QCOMPARE(next.origen, QStringLiteral("/nuevo/"));
}

void TestFaultSettings::killedInTheMiddleOfASave()
{
    // The program killed with kill -9 in the middle of Guardar, again and
    // again: the next start loads the pair of that save or the pair of the
    // one before, never one folder of each, and nothing of the killed save
    // is left, in TMPDIR or beside the store, once a start has read it.
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    const QString tmp = m_tmp->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(tmp));
    const EnvValue tmpdir("TMPDIR", QFile::encodeName(tmp));
    // Qt's runtime folder, which a program makes under TMPDIR when none is
    // set, is no leftover of a save.
    const QString runtime = m_tmp->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime) &&
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const EnvValue runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    auto origenOf = [](int n) { return QStringLiteral("/srv/ret/%1/origen/").arg(n); };
    auto destinoOf = [](int n) { return QStringLiteral("D:\\RET\\%1\\destino\\").arg(n); };

    const Probe first = startProbe(home, {QStringLiteral("save"), origenOf(0), destinoOf(0)});
    QVERIFY2(first.ran && first.boxes.isEmpty(), qPrintable(first.output));

    // How long a save that nobody kills takes from its start to the end of
    // the program: the kills fall anywhere in that time.
    qint64 saveNs = 0;
    {
        QProcess p;
        startInBackground(p, home, {QStringLiteral("save"), hex(origenOf(0)), hex(destinoOf(0))});
        QByteArray seen;
        QVERIFY(waitForOutput(p, seen, "guardando="));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(30000));
        saveNs = clock.nsecsElapsed();
        QCOMPARE(p.exitCode(), 0);
    }
    qInfo("a save and the end of the program took %lld us", saveNs / 1000);

    int stored = 0, kept = 0, replaced = 0, finished = 0;
    const int kills = 40;
    for (int n = 1; n <= kills; ++n) {
        QProcess p;
        startInBackground(p, home, {QStringLiteral("save"), hex(origenOf(n)), hex(destinoOf(n))});
        QByteArray seen;
        QVERIFY(waitForOutput(p, seen, "guardando="));
        const qint64 delayNs = qint64(QRandomGenerator::global()->bounded(double(saveNs)));
        const timespec delay{time_t(delayNs / 1000000000), long(delayNs % 1000000000)};
        ::nanosleep(&delay, nullptr);
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(30000));
        if (p.exitStatus() == QProcess::NormalExit)
            ++finished;

        const Probe loaded = startProbe(home);
        QVERIFY2(loaded.ran, qPrintable(loaded.output));
        QVERIFY2(loaded.boxes.isEmpty(), qPrintable(loaded.boxes.join(QLatin1Char('\n'))));
        const bool old = loaded.origen == origenOf(stored) && loaded.destino == destinoOf(stored);
        const bool fresh = loaded.origen == origenOf(n) && loaded.destino == destinoOf(n);
        QVERIFY2(old || fresh, qPrintable(QStringLiteral("kill %1 left RET Origen «%2» beside RET Destino «%3»")
                                              .arg(n)
                                              .arg(loaded.origen, loaded.destino)));
        if (fresh) {
            stored = n;
            ++replaced;
        } else {
            ++kept;
        }
        QCOMPARE(entries(tmp), QStringList());
        QCOMPARE(entries(home), QStringList{storeName});
    }
    qInfo("%d kills: %d left the earlier pair, %d the new one, %d came after the program's end", kills, kept,
          replaced - finished, finished);
    // A save after all of them goes through at once.
    const Probe last = startProbe(home, {QStringLiteral("save"), origenOf(99), destinoOf(99)});
    QVERIFY2(last.ran && last.boxes.isEmpty(), qPrintable(last.output));
    const Probe next = startProbe(home);
    QCOMPARE(next.origen, origenOf(99));
    QCOMPARE(next.destino, destinoOf(99));
    QCOMPARE(entries(home), QStringList{storeName});
    QCOMPARE(entries(tmp), QStringList());
}

void TestFaultSettings::startedWhileAnotherSaves()
{
    // One program saves pair after pair while the window is started again
    // and again: every start loads a pair that was saved as one.
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    const QString tmp = m_tmp->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(tmp));
    const EnvValue tmpdir("TMPDIR", QFile::encodeName(tmp));
    // Qt's runtime folder, which a program makes under TMPDIR when none is
    // set, is no leftover of a save.
    const QString runtime = m_tmp->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime) &&
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const EnvValue runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString origen = QStringLiteral("/srv/par/origen/"), destino = QStringLiteral("/srv/par/destino/");
    QVERIFY(startProbe(home, {QStringLiteral("save"), origen + QLatin1Char('0'), destino + QLatin1Char('0')}).ran);

    QProcess writer;
    startInBackground(writer, home,
                      {QStringLiteral("save-many"), QStringLiteral("1000000"), hex(origen), hex(destino)});
    QVERIFY(writer.waitForStarted(30000));
    QByteArray seen;
    // The writer's window has loaded and its saves have begun.
    QVERIFY(waitForOutput(writer, seen, "destino="));
    int lastSeen = -1, distinct = 0;
    const int starts = 40;
    for (int i = 0; i < starts; ++i) {
        const Probe loaded = startProbe(home);
        QVERIFY2(loaded.ran, qPrintable(loaded.output));
        const int n = pairNumber(loaded.origen, origen);
        QVERIFY2(n >= 0 && n == pairNumber(loaded.destino, destino),
                 qPrintable(QStringLiteral("start %1 loaded RET Origen «%2» beside RET Destino «%3»")
                                .arg(i)
                                .arg(loaded.origen, loaded.destino)));
        if (n != lastSeen)
            ++distinct;
        lastSeen = n;
    }
    QCOMPARE(writer.state(), QProcess::Running);
    qInfo("%d starts during the saves loaded %d different pairs", starts, distinct);
    QVERIFY2(distinct > 1, "the saves did not go on during the starts");
    QVERIFY(writer.readAllStandardOutput().isEmpty()); // no warning box: every save went through
    writer.kill();
    QVERIFY(writer.waitForFinished(30000));
    const Probe after = startProbe(home);
    QCOMPARE(pairNumber(after.origen, origen), pairNumber(after.destino, destino));
    QCOMPARE(entries(home), QStringList{storeName});
    QCOMPARE(entries(tmp), QStringList());
}

void TestFaultSettings::lockLeftByAHolderGone_data()
{
    QTest::addColumn<LockLeft>("left");
    QTest::newRow("empty, its holder killed before it wrote its name") << LockLeft::EmptyNoHolder;
    QTest::newRow("naming a process that is gone") << LockLeft::NamesAProcessGone;
    QTest::newRow("empty, its holder alive and holding it") << LockLeft::EmptyHeldByALiveHolder;
}

void TestFaultSettings::lockLeftByAHolderGone()
{
    // A lock file of the store that nobody holds is taken over at once, by
    // a save and by a start alike; one that a live holder holds (Qt's holder
    // keeps the system's own lock on it from its first instant) is never
    // taken, however old.
    QFETCH(LockLeft, left);
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    const QString file = home + QLatin1Char('/') + storeName;
    QVERIFY(QDir().mkpath(home));
    useHome(home);
    QVERIFY(startProbe(home, {QStringLiteral("save"), QStringLiteral("/srv/antes/"), QStringLiteral("/srv/d/")}).ran);
    const QByteArray before = readAll(file);
    QVERIFY(writeAll(file + QStringLiteral(".lock"), left == LockLeft::NamesAProcessGone
                                                         ? QByteArray("2147483646\ntarquelvimostan\n\n")
                                                         : QByteArray()));
    int holder = -1;
    if (left == LockLeft::EmptyHeldByALiveHolder) {
        holder = ::open(QFile::encodeName(file + QStringLiteral(".lock")).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    // Older than any guard of the instant in which a holder makes its file.
    QTest::qWait(1500);

    MessageBoxRecorder boxes;
    QElapsedTimer clock;
    clock.start();
    {
        Window f;
        f.origen->setText(QStringLiteral("/srv/nuevo/"));
        f.destino->setText(QStringLiteral("/srv/nuevo/d/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
    const qint64 ms = clock.elapsed();
    qInfo("the start and the save took %lld ms", ms);
    if (left == LockLeft::EmptyHeldByALiveHolder) {
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")));
        QCOMPARE(readAll(file), before);
        QCOMPARE(entries(home), QStringList({storeName, storeName + QStringLiteral(".lock")}));
        ::close(holder);
        return;
    }
    QCOMPARE(boxes.shown.size(), 0);
    QVERIFY2(ms < 2500, "the lock of a holder gone was waited on");
    QCOMPARE(entries(home), QStringList{storeName});
    const Probe next = startProbe(home);
    QCOMPARE(next.origen, QStringLiteral("/srv/nuevo/"));
    QCOMPARE(next.destino, QStringLiteral("/srv/nuevo/d/"));

    // A start finds such a lock as a save does, and reads the store without
    // waiting on it.
    QVERIFY(writeAll(file + QStringLiteral(".lock"), QByteArray()));
    QTest::qWait(1500);
    const Probe started = startProbe(home);
    QVERIFY2(started.ran, qPrintable(started.output));
    QCOMPARE(started.origen, QStringLiteral("/srv/nuevo/"));
    QCOMPARE(entries(home), QStringList{storeName});
}

QTEST_MAIN(TestFaultSettings)
#include "tst_fault_settings.moc"
