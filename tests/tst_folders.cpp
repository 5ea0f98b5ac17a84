// The two return-file folders kept in the user's settings store: filled when
// the window opens, saved by "Guardar Rutas al Registro".
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

namespace
{
const QString app = QStringLiteral("TARQUELVIMOSTAN");

void useHome(const QString &home) { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home); }

QString stored(const QString &key)
{
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, app);
    return store.value(QStringLiteral("GENERAL/") + key, QStringLiteral("<missing>")).toString();
}
} // namespace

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

private:
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestFolders::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    useHome(m_home->path());
}

void TestFolders::firstRunShowsEmptyBoxes()
{
    Window f;
    QCOMPARE(f.origen->text(), QString());
    QCOMPARE(f.destino->text(), QString());
    QCOMPARE(stored(QStringLiteral("RUTARETORIGEN")), QStringLiteral("<missing>"));
}

void TestFolders::savedTextsComeBack_data()
{
    QTest::addColumn<QString>("origen");
    QTest::addColumn<QString>("destino");
    QTest::newRow("plain folders") << "/srv/ret/origen/"
                                   << "/srv/ret/destino/";
    QTest::newRow("blanks at either end") << "  /srv/ret/ "
                                          << " D:\\RET\\  ";
    QTest::newRow("backslashes and quotes") << "D:\\RET\\\"x\"\\'y'\\"
                                            << "\\\\server\\share\\";
    QTest::newRow("semicolon, equals, hash") << "/a;b=c#d/"
                                             << "[GENERAL]/%General/";
    QTest::newRow("non-ASCII letters") << "/srv/señal/adúana/"
                                       << "/srv/çñü/Ωμ/";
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
        Window f;
        f.origen->setText(QStringLiteral("/earlier/"));
        f.destino->setText(QStringLiteral("/earlier/too/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
        f.origen->setText(origen);
        f.destino->setText(destino);
        QTest::mouseClick(f.actualizar, Qt::LeftButton); // replaces the earlier values
    }
    QCOMPARE(stored(QStringLiteral("RUTARETORIGEN")), origen);
    QCOMPARE(stored(QStringLiteral("RUTARETDESTINO")), destino);
    Window again;
    QCOMPARE(again.origen->text(), origen);
    QCOMPARE(again.destino->text(), destino);
}

void TestFolders::saveChangesNothingInTheWindow()
{
    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.log->setPlainText(QStringLiteral("operator notes"));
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
        f.origen->setText(QStringLiteral("/edited/"));
    }
    QCOMPARE(stored(QStringLiteral("RUTARETORIGEN")), QStringLiteral("/saved/"));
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
    useHome(other.path());
    {
        Window f;
        QCOMPARE(f.origen->text(), QString());
        f.origen->setText(QStringLiteral("/second/user/"));
        QTest::mouseClick(f.actualizar, Qt::LeftButton);
    }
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

    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].icon, QMessageBox::Warning);
    QVERIFY(boxes.shown[0].text.contains(QStringLiteral("No se pudieron guardar")));
    QCOMPARE(f.origen->text(), QStringLiteral("/srv/a/"));
    QCOMPARE(f.destino->text(), QStringLiteral("/srv/b/"));
    QVERIFY(f.w.isEnabled());
}

QTEST_MAIN(TestFolders)
#include "tst_folders.moc"
