// What a return-file copy accepts as its source: only a whole regular file,
// reached directly or through symbolic links. A FIFO, a device, a folder or a
// socket under the source name is refused at once, before a byte of it is
// read, and never waited for; the existence test answers the same way. The
// handed-over file carries the source's permission bits, whatever the umask.
#include "automation/Automation.h"
#include "automation/AutomationRegistry.h"
#include "automation/FileSystemObject.h"
#include "platform/FileSystem.h"
#include "removal/Mod_Main.h"
#include "support/CopyHangGuard.h"
#include "support/Despachos.h"
#include "support/Files.h"
#include "support/ScratchFolder.h"
#include "widgets/TextBox.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tqvtest;

namespace
{

// Bound by reference to the shared example number, so nothing is copied while statics are being
// initialised.
const QString &number = tqvtest::numeroDeEjemplo;
// Goes into the destination before each copy in sourceKinds. A refused copy must leave exactly
// this text, so opening the destination for truncation before the source is checked would show up.
const QByteArray older = "older return file, kept when the copy is refused";

enum class Kind {
    Regular,
    LinkToRegular,
    LinkToLinkToRegular,
    Fifo,
    FifoWithData,
    LinkToFifo,
    LinkToLinkToFifo,
    LinkToDevZero,
    DevNull,
    Folder,
    LinkToFolder,
    Socket,
    DanglingLink,
};

using tqvtest::entries;
using tqvtest::readFile;
const auto writeFile = tqvtest::writeAll;

// Builds a 15-byte heading, the letter plus " return file" and CR LF, then fills up to 300000
// bytes. The filling steps by 131, which is odd, so its bytes run through all 256 values, zero
// included, before repeating. A copy that stops at a NUL, changes line ends or loses a block
// therefore compares unequal, and files made from 'C' and 'I' differ from the first byte.
QByteArray contents(char letter)
{
    QByteArray b = QByteArray(1, letter) + " return file\r\n";
    for (int i = 0; b.size() < 300000; ++i)
        b += char(i * 131 + letter);
    return b;
}

// Uses lstat, so a symbolic link is reported as a link and not as what it points to. On failure it
// returns 0, which is no file type, so S_ISREG on a missing path is false.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

QString notRegular(const QString &path, const char *kind)
{
    // The two-argument form of arg replaces both marks in one pass, so a "%2" inside the path
    // would stay as it is.
    return QStringLiteral("No se puede leer el archivo «%1»: no es un archivo regular, es %2")
        .arg(path, QString::fromUtf8(kind));
}

// Takes the text from strerror, so the expected message follows the system's language instead of
// being written out here.
QString systemError(const QString &path, int err)
{
    return QStringLiteral("No se puede leer el archivo «%1»: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
}

// The process's umask for one scope.
class Umask
{
public:
    // umask sets the new mask and returns the old one in a single call. The destructor puts it
    // back on early returns too, which the QVERIFY, QCOMPARE and QFAIL macros make on failure. The
    // mask belongs to the whole process, so without this one failed row would change the modes of
    // files made in later rows.
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// Qt Test calls init and cleanup around each data row as well as each plain test, so no row sees
// the files, pipes or sockets of another.
class TestCopySource : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sourceKinds_data();
    void sourceKinds();
    void permissionBits_data();
    void permissionBits();
    void removalCopyKeepsBits();
    void specialFileAtTheExistenceTest_data();
    void specialFileAtTheExistenceTest();
    void caseHeededWhereTheFileSystemHeedsIt();

private:
    // Makes the source of the given kind at path; the FIFOs made go to fifos.
    void makeSource(Kind kind, const QString &path, QStringList &fifos);

    // Owns the scratch folder on disk; resetting it in cleanup removes the tree with the sources,
    // the destination and the link targets.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_src, m_dst;
    // Descriptors owned by the running row and closed by cleanup. The mark for none is -1, because
    // 0 is a valid descriptor.
    int m_fifoWriter = -1;
    int m_socket = -1;
};

void TestCopySource::init()
{
    m_root = scratchFolder(QStringLiteral("tqv-src"));
    QVERIFY(m_root->isValid());
    // Both paths keep their closing slash, since the tests join names to them with a plain plus.
    m_src = m_root->filePath(QStringLiteral("origen/"));
    m_dst = m_root->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(m_src));
    QVERIFY(QDir().mkpath(m_dst));
}

void TestCopySource::cleanup()
{
    // Cleanup runs after a failed test too, so the descriptors are closed here and not at the end
    // of the tests, which a failing check leaves early.
    if (m_fifoWriter >= 0)
        ::close(m_fifoWriter);
    if (m_socket >= 0)
        ::close(m_socket);
    m_fifoWriter = m_socket = -1;
    m_root.reset();
}

// The check macros return from this function alone, not from the test that called it, so callers
// must look at currentTestFailed afterwards. Link targets go into the root under the fixed name
// "target", outside the source folder: listings of that folder show just the source's own name,
// and one test can hold at most one kind that uses the target.
void TestCopySource::makeSource(Kind kind, const QString &path, QStringList &fifos)
{
    const QByteArray p = QFile::encodeName(path);
    const QString target = m_root->filePath(QStringLiteral("target"));
    const QByteArray t = QFile::encodeName(target);
    switch (kind) {
    case Kind::Regular:
        QVERIFY(writeFile(path, contents('C')));
        break;
    case Kind::LinkToRegular:
        QVERIFY(writeFile(target, contents('C')));
        // The first argument is what the link points to, the second is the link that gets created.
        QCOMPARE(::symlink(t.constData(), p.constData()), 0);
        break;
    case Kind::LinkToLinkToRegular:
        QVERIFY(writeFile(target, contents('C')));
        QCOMPARE(::symlink(t.constData(), (t + ".link").constData()), 0);
        QCOMPARE(::symlink((t + ".link").constData(), p.constData()), 0);
        break;
    case Kind::Fifo:
    case Kind::FifoWithData:
        QCOMPARE(::mkfifo(p.constData(), 0644), 0);
        // The list receives the path of the pipe itself; the link kinds below add the target and
        // not the link.
        fifos << path;
        if (kind == Kind::FifoWithData) {
            // Held open for reading and writing, so that the bytes stay in
            // the pipe until the test reads them back.
            m_fifoWriter = ::open(p.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(m_fifoWriter >= 0);
            // These seven bytes are read back at the end of sourceKinds. A copy that took even one
            // of them from the pipe would make that read come up short.
            QCOMPARE(::write(m_fifoWriter, "waiting", 7), ssize_t(7));
        }
        break;
    case Kind::LinkToFifo:
        QCOMPARE(::mkfifo(t.constData(), 0644), 0);
        fifos << target;
        QCOMPARE(::symlink(t.constData(), p.constData()), 0);
        break;
    case Kind::LinkToLinkToFifo:
        QCOMPARE(::mkfifo(t.constData(), 0644), 0);
        fifos << target;
        QCOMPARE(::symlink(t.constData(), (t + ".link").constData()), 0);
        QCOMPARE(::symlink((t + ".link").constData(), p.constData()), 0);
        break;
    case Kind::LinkToDevZero:
        QCOMPARE(::symlink("/dev/zero", p.constData()), 0);
        break;
    case Kind::DevNull:
        break; // the path itself is /dev/null
    case Kind::Folder:
        QVERIFY(QDir().mkpath(path));
        // Gives the folder something to lose: sourceKinds checks afterwards that this entry is
        // still there.
        QVERIFY(writeFile(path + QStringLiteral("/inside"), "kept"));
        break;
    case Kind::LinkToFolder:
        QVERIFY(QDir().mkpath(target));
        QCOMPARE(::symlink(t.constData(), p.constData()), 0);
        break;
    case Kind::Socket: {
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(m_socket >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The comparison is strict to leave room for the closing NUL, which comes from the zeroed
        // address. With Linux's 108-byte sun_path, a path may have up to 107 bytes.
        QVERIFY2(size_t(p.size()) < sizeof addr.sun_path, p.constData());
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        // Binding is what creates the socket's entry in the file system.
        QCOMPARE(::bind(m_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        QCOMPARE(::listen(m_socket, 1), 0);
        break;
    }
    case Kind::DanglingLink:
        // Nothing creates the ".missing" name, so the link itself exists but following it fails.
        QCOMPARE(::symlink((t + ".missing").constData(), p.constData()), 0);
        break;
    }
}

void TestCopySource::sourceKinds_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("copied");
    // Stays 0 in the rows that copy, which is also the value gotNumber keeps when nothing is
    // thrown.
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<QString>("reason"); // the kind named in the description; empty: the system's text

    QTest::newRow("regular file") << Kind::Regular << true << 0 << QString();
    QTest::newRow("link to a regular file") << Kind::LinkToRegular << true << 0 << QString();
    QTest::newRow("link to a link to a regular file") << Kind::LinkToLinkToRegular << true << 0 << QString();
    const QString fifo = QStringLiteral("una tubería con nombre (FIFO)");
    QTest::newRow("FIFO without a writer") << Kind::Fifo << false << EINVAL << fifo;
    QTest::newRow("FIFO with bytes waiting") << Kind::FifoWithData << false << EINVAL << fifo;
    QTest::newRow("link to a FIFO") << Kind::LinkToFifo << false << EINVAL << fifo;
    QTest::newRow("link to a link to a FIFO") << Kind::LinkToLinkToFifo << false << EINVAL << fifo;
    const QString device = QStringLiteral("un dispositivo de caracteres");
    QTest::newRow("link to /dev/zero") << Kind::LinkToDevZero << false << EINVAL << device;
    QTest::newRow("/dev/null named directly") << Kind::DevNull << false << EINVAL << device;
    QTest::newRow("folder") << Kind::Folder << false << EISDIR << QStringLiteral("una carpeta");
    QTest::newRow("link to a folder") << Kind::LinkToFolder << false << EISDIR << QStringLiteral("una carpeta");
    // A socket cannot be opened at all: the system's own error.
    QTest::newRow("socket") << Kind::Socket << false << ENXIO << QString();
    QTest::newRow("dangling link") << Kind::DanglingLink << false << ENOENT << QString();
}

void TestCopySource::sourceKinds()
{
    QFETCH(Kind, kind);
    QFETCH(bool, copied);
    QFETCH(int, errorNumber);
    QFETCH(QString, reason);

    const QString name = QStringLiteral("C") + number + QStringLiteral(".RET");
    const QString source = kind == Kind::DevNull ? QStringLiteral("/dev/null") : m_src + name;
    const QString destination = m_dst + name;
    QStringList fifos;
    makeSource(kind, source, fifos);
    // A failed check inside makeSource ended only that function; without this the test would go on
    // with a source that was not made.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(destination, older));
    // Taken after the source is made, so the later comparison shows whether the copy added,
    // removed or renamed anything beside it.
    const QStringList sourceBefore = entries(m_src);

    // The existence test, direct and through the file-system object, says
    // yes exactly for what the copy takes.
    QCOMPARE(platform::fileExists(source), copied);
    const automation::ObjectPtr fso = automation::createFileSystemObject();
    const automation::Value exists = fso->call(QStringLiteral("FILEEXISTS"), {source});
    // The type is checked first because toBool would also turn a number or a string into a bool.
    QCOMPARE(exists.data.metaType(), QMetaType::fromType<bool>());
    QCOMPARE(exists.data.toBool(), copied);

    int gotNumber = 0;
    QString gotDescription;
    bool hung = false;
    {
        // The guard lives only around the copy, and fired is asked before it is destroyed, so the
        // answer is carried out of the block in hung.
        CopyHangGuard guard(fifos);
        try {
            platform::copyFile(source, destination);
        } catch (const automation::AutomationError &e) {
            gotNumber = e.number();
            gotDescription = e.description();
        }
        hung = guard.fired();
    }
    // Checked before the error number and text, so that a copy which had to be released is
    // reported as a hang and not as a wrong message.
    QVERIFY2(!hung, "the copy waited for a writer of the FIFO");

    if (copied) {
        QCOMPARE(gotNumber, 0);
        QCOMPARE(gotDescription, QString());
        // As modeOf does not follow links, this also shows that a linked source arrives as a real
        // file and not as another link.
        QVERIFY(S_ISREG(modeOf(destination)));
        QCOMPARE(readFile(destination), contents('C'));
    } else {
        QCOMPARE(gotNumber, errorNumber);
        QCOMPARE(gotDescription,
                 reason.isEmpty() ? systemError(source, errorNumber) : notRegular(source, qPrintable(reason)));
        QCOMPARE(readFile(destination), older);
    }
    // Only the final name in the destination: no temporary file.
    QCOMPARE(entries(m_dst), QStringList{name});
    QCOMPARE(entries(m_src), sourceBefore);
    if (kind == Kind::FifoWithData) {
        char buffer[16];
        // The descriptor is non-blocking, so an emptied pipe gives an error here instead of
        // stopping the test. The buffer is larger than seven bytes, so extra data in the pipe
        // would be noticed too.
        QCOMPARE(::read(m_fifoWriter, buffer, sizeof buffer), ssize_t(7));
        QCOMPARE(QByteArray(buffer, 7), QByteArray("waiting"));
    }
    if (kind == Kind::Folder)
        QCOMPARE(entries(source), QStringList{QStringLiteral("inside")});
}

// The modes and masks are octal. Each of the three masks gives six plain rows and one that
// replaces an older file, and two rows with special bits follow, 23 in total.
void TestCopySource::permissionBits_data()
{
    QTest::addColumn<int>("sourceMode");
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("olderWide"); // an older destination file of mode 0666 is replaced

    for (const int mask : {0, 022, 077}) {
        for (const int mode : {0600, 0640, 0644, 0400, 0755, 0666}) {
            const QByteArray row = "source " + QByteArray::number(mode, 8).rightJustified(4, '0') + ", umask " +
                                   QByteArray::number(mask, 8).rightJustified(3, '0');
            QTest::newRow(row.constData()) << mode << mask << false;
        }
        QTest::newRow(
            qPrintable(QStringLiteral("source 0600 over an older 0666, umask %1").arg(mask, 3, 8, QChar(u'0'))))
            << 0600 << mask << true;
    }
    // Set-id and sticky bits are not handed over.
    QTest::newRow("source 4755, umask 022") << 04755 << 022 << false;
    // The special digit goes and the rest stays: 3770 must arrive as 0770.
    QTest::newRow("source 3770, umask 000") << 03770 << 0 << false;
}

void TestCopySource::permissionBits()
{
    QFETCH(int, sourceMode);
    QFETCH(int, mask);
    QFETCH(bool, olderWide);

    const QString source = m_src + QStringLiteral("C") + number + QStringLiteral(".RET");
    const QString destination = m_dst + QStringLiteral("C") + number + QStringLiteral(".RET");
    QVERIFY(writeFile(source, contents('C')));
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), mode_t(sourceMode)), 0);
    // chmod may drop a set-group-ID bit without an error, so the source's mode is confirmed before
    // it is used as the reference.
    QCOMPARE(int(modeOf(source) & 07777), sourceMode);
    if (olderWide) {
        QVERIFY(writeFile(destination, older));
        // chmod does not heed the umask, so the older file really is 0666. A copy that wrote into
        // it and kept its mode would leave the 0600 source's contents open to everyone.
        QCOMPARE(::chmod(QFile::encodeName(destination).constData(), 0666), 0);
    }
    {
        const Umask scope{mode_t(mask)};
        // The umask is in force: a file made the ordinary way loses its bits.
        QVERIFY(writeFile(m_root->filePath(QStringLiteral("plain")), "x"));
        // With mask 022 the ordinary file gets 0644, with 077 it gets 0600.
        QCOMPARE(int(modeOf(m_root->filePath(QStringLiteral("plain"))) & 0777), 0666 & ~mask);
        QFile::remove(m_root->filePath(QStringLiteral("plain")));
        try {
            platform::copyFile(source, destination);
        } catch (const automation::AutomationError &e) {
            QFAIL(qPrintable(e.description()));
        }
    }
    // For a 0644 source under mask 077 the result must be 0644, where ordinary creation would give
    // 0600. The left side keeps all twelve bits so that a set-id or sticky bit carried over would
    // fail: 4755 must arrive as 0755.
    QCOMPARE(int(modeOf(destination) & 07777), sourceMode & 0777);
    QVERIFY(S_ISREG(modeOf(destination)));
    QCOMPARE(readFile(destination), contents('C'));
    QCOMPARE(entries(m_dst), QStringList{QStringLiteral("C") + number + QStringLiteral(".RET")});
}

void TestCopySource::removalCopyKeepsBits()
{
    // The removal's copy hands both files over with their own bits, under a
    // strict and under an open umask.
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        const QString c = QStringLiteral("C") + number + QStringLiteral(".RET");
        const QString i = QStringLiteral("I") + number + QStringLiteral(".RET");
        QVERIFY(writeFile(m_src + c, contents('C')));
        QVERIFY(writeFile(m_src + i, contents('I')));
        // The two files get different modes, so one mode applied to both, or the two swapped,
        // would be seen.
        QCOMPARE(::chmod(QFile::encodeName(m_src + c).constData(), 0600), 0);
        QCOMPARE(::chmod(QFile::encodeName(m_src + i).constData(), 0640), 0);
        // Clears what the first pass left, so the second mask also meets a destination without the
        // files.
        QFile::remove(m_dst + c);
        QFile::remove(m_dst + i);

        platform::MemoryTextBox log;
        bool result = false;
        {
            const Umask scope{mask};
            result = Mod_Main::CopiarRet(number, m_src, m_dst, log, nullptr);
        }
        QVERIFY2(result, qPrintable(log.text()));
        // On success the log holds the two source paths, C first and then I, with nothing between
        // them.
        QCOMPARE(log.text(), m_src + c + m_src + i);
        QCOMPARE(int(modeOf(m_dst + c) & 07777), 0600);
        // Under mask 077 this is the telling check: 0640 would shrink to 0600 if the mask were
        // applied, while 0600 would look the same either way.
        QCOMPARE(int(modeOf(m_dst + i) & 07777), 0640);
        QCOMPARE(readFile(m_dst + c), contents('C'));
        QCOMPARE(readFile(m_dst + i), contents('I'));
        QCOMPARE(entries(m_dst), QStringList({c, i}));
    }
}

// Each row pairs one regular file with one special file, so a copy that handed over the good half
// would leave an entry in the destination.
void TestCopySource::specialFileAtTheExistenceTest_data()
{
    QTest::addColumn<Kind>("kindC");
    QTest::addColumn<Kind>("kindI");
    QTest::addColumn<bool>("ind");

    QTest::newRow("I a FIFO") << Kind::Regular << Kind::Fifo << false;
    QTest::newRow("I a link to a FIFO") << Kind::Regular << Kind::LinkToFifo << false;
    QTest::newRow("I a link to /dev/zero") << Kind::Regular << Kind::LinkToDevZero << false;
    QTest::newRow("C a FIFO") << Kind::Fifo << Kind::Regular << false;
    QTest::newRow("C a link to /dev/zero, IND") << Kind::LinkToDevZero << Kind::Regular << true;
    QTest::newRow("I a FIFO, IND") << Kind::Regular << Kind::Fifo << true;
}

void TestCopySource::specialFileAtTheExistenceTest()
{
    QFETCH(Kind, kindC);
    QFETCH(Kind, kindI);
    QFETCH(bool, ind);

    // Found that way by the existence test, a special file counts as missing:
    // neither file is handed over, nothing is reported, nothing waits.
    const QString c = QStringLiteral("C") + number + QStringLiteral(".RET");
    const QString i = QStringLiteral("I") + number + QStringLiteral(".RET");
    QStringList fifos;
    // At most one of the two is a link, so they never share the link's target.
    makeSource(kindC, m_src + c, fifos);
    makeSource(kindI, m_src + i, fifos);
    if (QTest::currentTestFailed())
        return;
    const QString origen = ind ? m_root->filePath(QStringLiteral("origenIND/")) : m_src;

    platform::MemoryTextBox log;
    log.setText(number + QStringLiteral(" Fin del Proceso"));
    // Starts as true, so the false expected below has to come from the call.
    bool result = true;
    bool hung = false;
    {
        CopyHangGuard guard(fifos);
        result = ind ? Mod_Main::CopiarRetIND(number, origen, m_dst, log, nullptr)
                     : Mod_Main::CopiarRet(number, origen, m_dst, log, nullptr);
        hung = guard.fired();
    }
    QVERIFY2(!hung, "the copy waited for a writer of the FIFO");
    QVERIFY(!result);
    QVERIFY2(!log.text().contains(QStringLiteral("Error ")), qPrintable(log.text()));
    // The joined paths are what removalCopyKeepsBits finds in the log after a success, so they
    // must be absent here.
    QVERIFY(!log.text().contains(m_src + c + m_src + i));
    QCOMPARE(entries(m_dst), QStringList());
}

void TestCopySource::caseHeededWhereTheFileSystemHeedsIt()
{
    // On a file system that heeds case (the scratch folder's), names that
    // differ in their letters' case are different files: each number gets
    // its own, and a name that is not there is not served by another
    // spelling of it.
    const QString small = number.toLower();
    for (const QString &n : {number, small}) {
        QVERIFY(writeFile(m_src + QStringLiteral("C") + n + QStringLiteral(".RET"), "C de " + n.toUtf8()));
        QVERIFY(writeFile(m_src + QStringLiteral("I") + n + QStringLiteral(".RET"), "I de " + n.toUtf8()));
    }
    for (const QString &n : {small, number}) {
        platform::MemoryTextBox log;
        QVERIFY2(Mod_Main::CopiarRet(n, m_src, m_dst, log, nullptr), qPrintable(log.text()));
        // The contents name the spelling they were written for, so a file served under the other
        // spelling is caught even though the copy itself succeeded.
        QCOMPARE(readFile(m_dst + QStringLiteral("C") + n + QStringLiteral(".RET")), "C de " + n.toUtf8());
        QCOMPARE(readFile(m_dst + QStringLiteral("I") + n + QStringLiteral(".RET")), "I de " + n.toUtf8());
    }
    // Two spellings times two files; fewer would mean that one spelling had overwritten the other.
    QCOMPARE(entries(m_dst).size(), 4);

    const QString lower = m_src + QStringLiteral("c") + number + QStringLiteral(".ret");
    QVERIFY(writeFile(lower, "c"));
    // Differs from the existing ".RET" and ".ret" files only in case, so a lookup that ignored
    // case would find a candidate and the copy would wrongly go through.
    const QString asked = m_src + QStringLiteral("C") + number + QStringLiteral(".REt");
    try {
        platform::copyFile(asked, m_dst + QStringLiteral("otro.RET"));
        QFAIL("a file was copied from a name that is not there");
    } catch (const automation::AutomationError &e) {
        QCOMPARE(e.number(), ENOENT);
        // The message must name the path as it was asked for, not a similar one found in the
        // folder.
        QCOMPARE(e.description(), systemError(asked, ENOENT));
    }
    // Still four, so the refused copy left neither "otro.RET" nor a temporary file.
    QCOMPARE(entries(m_dst).size(), 4);
}

// Supplies main. The .moc file is included after it because the Q_OBJECT class is declared in this
// source file and not in a header.
QTEST_MAIN(TestCopySource)
#include "tst_copy_source.moc"
