// Return-file copies that fail half-way: no space left in the destination, a
// read-only destination, a destination folder that does not exist, a
// destination name taken by a folder, a source that disappears between the
// test and the copy. Each ends in the report in the log, leaves no temporary
// or partial file in the destination, and changes nothing else in the
// operator's folders. A real removal on a SQLite database runs first, through
// the window.
#include "support/FaultKit.h"
#include "support/MessageBoxRecorder.h"
#include "support/WindowFixture.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>

using namespace faults;

namespace
{

enum class Fault { NoSpace, ReadOnly, FolderMissing, NameTaken, SourceVanishes };

QString nombre(const char *letra) { return QLatin1String(letra) + numero + QStringLiteral(".RET"); }

} // namespace

class TestFaultFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void copyFails_data();
    void copyFails();

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<SqliteClearance> m_db;
};

void TestFaultFiles::init()
{
    const QString why = prepareScene(QStringLiteral("tqv-files"), m_tmp, m_db);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestFaultFiles::cleanup()
{
    m_db.reset();
    m_tmp.reset();
}

void TestFaultFiles::copyFails_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("ind");
    QTest::addColumn<int>("sizeC");
    QTest::addColumn<int>("sizeI");
    QTest::addColumn<bool>("olderFiles"); // older files of the same names wait in the destination
    QTest::addColumn<bool>("copiedC");    // the C copy goes through before the fault

    // The destination file system holds 256 KiB.
    QTest::newRow("no space for the C file") << Fault::NoSpace << false << 1 << 1 << false << false;
    QTest::newRow("no space for the I file") << Fault::NoSpace << false << 0 << 1 << false << true;
    QTest::newRow("no space, older files kept") << Fault::NoSpace << true << 1 << 1 << true << false;
    QTest::newRow("read-only destination") << Fault::ReadOnly << false << 0 << 0 << false << false;
    QTest::newRow("read-only, older files kept") << Fault::ReadOnly << true << 0 << 0 << true << false;
    QTest::newRow("destination folder missing") << Fault::FolderMissing << false << 0 << 0 << false << false;
    QTest::newRow("I name taken by a folder") << Fault::NameTaken << false << 0 << 0 << false << true;
    QTest::newRow("source gone before the I copy") << Fault::SourceVanishes << false << 0 << 0 << false << true;
    QTest::newRow("IND source gone before the I copy") << Fault::SourceVanishes << true << 1 << 0 << true << true;
}

void TestFaultFiles::copyFails()
{
    QFETCH(Fault, fault);
    QFETCH(bool, ind);
    QFETCH(int, sizeC);
    QFETCH(int, sizeI);
    QFETCH(bool, olderFiles);
    QFETCH(bool, copiedC);

    // Sizes: 0 a small file, 1 a file of 1 MiB, more than the full file
    // system takes. The bytes differ from file to file.
    const auto contents = [](const char *letra, int size) {
        QByteArray b = QByteArray(letra) + " return file\r\n";
        const int want = size ? (1 << 20) : 3000;
        for (int i = 0; b.size() < want; ++i)
            b += char(i * 131 + letra[0]);
        return b;
    };
    const QString origen = m_tmp->filePath(QStringLiteral("origen/"));
    QString destino = m_tmp->filePath(QStringLiteral("destino/"));
    QVERIFY(QDir().mkpath(origen));
    // With IND the operator's source folder text names a folder "...IND/"
    // whose files are read from the folder without those letters.
    const QString origenTexto = ind ? m_tmp->filePath(QStringLiteral("origenIND/")) : origen;
    const QString srcC = origen + nombre("C"), srcI = origen + nombre("I");
    QVERIFY(writeAll(srcC, contents("C", sizeC)));
    QVERIFY(writeAll(srcI, contents("I", sizeI)));

    std::unique_ptr<Tmpfs> fs;
    if (fault == Fault::NoSpace || fault == Fault::ReadOnly) {
        FAULTS_REQUIRE_ROOT("mounts a small tmpfs as the destination, full or read-only; permission bits do not "
                            "stop root from writing");
        fs = std::make_unique<Tmpfs>(destino, 256 * 1024);
        QVERIFY2(fs->ok(), qPrintable(fs->error()));
    } else if (fault == Fault::FolderMissing) {
        destino = m_tmp->filePath(QStringLiteral("no-such-folder/"));
    } else if (fault == Fault::NameTaken) {
        QVERIFY(QDir().mkpath(destino + nombre("I")));
        QVERIFY(writeAll(destino + nombre("I") + QStringLiteral("/inside"), "kept"));
    } else {
        QVERIFY(QDir().mkpath(destino));
    }
    if (olderFiles) {
        QVERIFY(writeAll(destino + nombre("C"), "older C"));
        QVERIFY(writeAll(destino + nombre("I"), "older I"));
    }
    if (fault == Fault::ReadOnly)
        QVERIFY2(fs->makeReadOnly(), qPrintable(fs->error()));
    const QStringList destinoAntes = entries(destino);
    QStringList origenDespues = entries(origen);
    if (fault == Fault::SourceVanishes)
        origenDespues.removeOne(nombre("I"));

    MessageBoxRecorder boxes;
    Window f;
    f.showActive();
    f.fill(numero, origenTexto, destino);
    if (fault == Fault::SourceVanishes) {
        // The C path reaches the log between the two copies, long after both
        // files were found: the I file goes away right then.
        QObject::connect(f.log, &QPlainTextEdit::textChanged, &f.w, [&] {
            if (f.logText().endsWith(srcC))
                QFile::remove(srcI);
        });
    }
    QTest::mouseClick(ind ? f.borrarIND : f.borrar, Qt::LeftButton);

    int errorNumber = 0;
    QString what, path;
    switch (fault) {
    case Fault::NoSpace:
        errorNumber = ENOSPC;
        what = QStringLiteral("No se puede escribir en");
        path = destino + (copiedC ? nombre("I") : nombre("C"));
        break;
    case Fault::ReadOnly:
        errorNumber = EROFS;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("C");
        break;
    case Fault::FolderMissing:
        errorNumber = ENOENT;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("C");
        break;
    case Fault::NameTaken:
        errorNumber = EISDIR;
        what = QStringLiteral("No se puede escribir en");
        path = destino + nombre("I");
        break;
    case Fault::SourceVanishes:
        errorNumber = ENOENT;
        what = QStringLiteral("No se puede leer el archivo");
        path = srcI;
        break;
    }
    QString expected = crlf + numero + QStringLiteral(" validacion OK");
    for (const Tabla &t : tablas())
        expected += crlf + lineaSentencia(t, numero, 1);
    expected += crlf + numero + QStringLiteral(" Fin del Proceso");
    if (copiedC)
        expected += srcC;
    expected += crlf +
                QStringLiteral("Error %1 (%2 «%3»: %4)")
                    .arg(errorNumber)
                    .arg(what, path, QString::fromLocal8Bit(std::strerror(errorNumber))) +
                crlf + QStringLiteral("in procedure ") +
                (ind ? QStringLiteral("CopiarRetIND") : QStringLiteral("CopiarRet")) +
                QStringLiteral(" of Módulo Mod_Main - 0Fin de la copia");
    QCOMPARE(f.logText(), expected);
    QCOMPARE(boxes.shown.size(), 0);

    // The destination holds what it held, plus the C file when its copy went
    // through; no temporary or partial file.
    QStringList destinoDespues = destinoAntes;
    if (copiedC && !destinoDespues.contains(nombre("C")))
        destinoDespues << nombre("C");
    destinoDespues.sort();
    QCOMPARE(entries(destino), destinoDespues);
    if (copiedC)
        QCOMPARE(readAll(destino + nombre("C")), contents("C", sizeC));
    else if (olderFiles)
        QCOMPARE(readAll(destino + nombre("C")), QByteArray("older C"));
    if (olderFiles)
        QCOMPARE(readAll(destino + nombre("I")), QByteArray("older I"));
    if (fault == Fault::NameTaken)
        QCOMPARE(entries(destino + nombre("I")), QStringList{QStringLiteral("inside")});
    // The source files are never changed.
    QCOMPARE(entries(origen), origenDespues);
    QCOMPARE(readAll(srcC), contents("C", sizeC));
    if (fault != Fault::SourceVanishes)
        QCOMPARE(readAll(srcI), contents("I", sizeI));
    // The folder boxes keep the operator's texts; the store was not touched.
    QCOMPARE(f.origen->text(), origenTexto);
    QCOMPARE(f.destino->text(), destino);
    QVERIFY(!QFile::exists(m_tmp->filePath(QStringLiteral("home/TARQUELVIMOSTAN.conf"))));
    QVERIFY(f.w.isVisible() && f.borrar->isEnabled());
}

QTEST_MAIN(TestFaultFiles)
#include "tst_fault_files.moc"
