// A settings store that cannot be written or read. A save that does not reach
// the store is reported in one warning box, the boxes keep the operator's
// texts and the store keeps what it held; a store that cannot be read opens
// the window with empty folder boxes.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"
#include "window/RutasRegistro.h"

#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace faults;

namespace
{

enum class Home { ReadOnlyMount, FullMount, FolderNotWritable, StoreIsAFolder };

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
    case Home::StoreIsAFolder:
        QVERIFY(QDir().mkpath(path + QLatin1Char('/') + storeName));
        break;
    }
    const QByteArray storeBefore = readAll(path + QLatin1Char('/') + storeName);

    MessageBoxRecorder boxes;
    const QString origen = QStringLiteral("/srv/ret/nuevo origen/"), destino = QStringLiteral("D:\\RET\\nuevo\\");
    {
        std::optional<NoFileOverride> asOperator;
        if (home == Home::FolderNotWritable) {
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
    // start of the program reads. (Within this process Qt's settings cache
    // keeps the unsaved texts, so a second window here would not show it.)
    QCOMPARE(readAll(path + QLatin1Char('/') + storeName), storeBefore);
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

QTEST_MAIN(TestFaultSettings)
#include "tst_fault_settings.moc"
