// The file of a command's removed rows on Windows: exact values and the
// digest through the writer and the reader; an access list for the user
// alone; a file that lets others in refused; a lock another process holds
// ends the wait in its bound; a writer ended by TerminateProcess leaves a
// file read as incomplete; the retention that IT sets in
// HKEY_LOCAL_MACHINE, a user's own value ignored, old files removed.
#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "journal/Resguardo.h"
#include "platform/JournalFile.h"
#include "support/Files.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

using namespace tqvtest;

namespace
{

QString binary(const char *name)
{
    // The helper executables are looked up beside the test's own, whatever the working directory
    // is.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

std::wstring wide(const QString &path) { return QDir::toNativeSeparators(path).toStdWString(); }

// Gives the SID of the account running the test in its S-1-... form, or an empty string when the
// token can't be read. The SID lies inside buffer, so its text is made before buffer goes out of
// scope; that text is a separate allocation and goes back through LocalFree.
QString userSidText()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    char buffer[256];
    DWORD size = sizeof buffer;
    QString text;
    wchar_t *sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid)) {
        text = QString::fromWCharArray(sid);
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

// Reads a file's owner and access list as one SDDL string. A failed read gives a marker text
// instead of an empty string, so the failing check prints something telling.
QString security(const QString &path)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &sd) != ERROR_SUCCESS)
        return QStringLiteral("<unreadable>");
    wchar_t *text = nullptr;
    QString out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = QString::fromWCharArray(text);
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

// Replaces the access list and leaves the owner as it was. The callers pass D:P, a protected list,
// so entries of the folder above aren't inherited and the file has just the entries given.
bool setSecurity(const QString &path, const QString &sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toStdWString().c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return false;
    const bool ok =
        ::SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return ok;
}

// Moves the file's last write time back by the given days, leaving creation and access times
// alone. The handle asks for attribute access alone and shares everything, so the contents aren't
// touched.
bool envejecer(const QString &path, int dias)
{
    const HANDLE h =
        ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const qint64 ms = QDateTime::currentDateTime().addDays(-dias).toMSecsSinceEpoch();
    // FILETIME counts steps of 100 ns from 1601, while Qt gives milliseconds from 1970: each
    // millisecond is 10000 steps, and the constant is the distance between the two starts. The sum
    // is then split into two 32-bit halves.
    const qint64 ticks = ms * 10000 + 116444736000000000LL;
    FILETIME t{DWORD(ticks & 0xffffffff), DWORD(ticks >> 32)};
    const bool ok = ::SetFileTime(h, nullptr, nullptr, &t);
    ::CloseHandle(h);
    return ok;
}

// Creates the file if it is missing, or empties it and writes the new bytes; a short write counts
// as a failure.
bool escribirTodo(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER \Software\TARQUELVIMOSTAN\GENERAL.
bool guardarDias(HKEY raiz, const QString &valor)
{
    const std::wstring v = valor.toStdWString();
    // The size is in bytes and includes the closing zero that REG_SZ expects: "7" takes (1 + 1) *
    // 2 = 4 bytes. Writing below HKEY_LOCAL_MACHINE normally needs an elevated process.
    return ::RegSetKeyValueW(raiz, L"Software\\TARQUELVIMOSTAN\\GENERAL", L"RESGUARDO_DIAS", REG_SZ, v.c_str(),
                             DWORD((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// The result is ignored on purpose: init() calls this when there is usually no value to delete.
void borrarDias(HKEY raiz) { ::RegDeleteKeyValueW(raiz, L"Software\\TARQUELVIMOSTAN\\GENERAL", L"RESGUARDO_DIAS"); }

// A header in which just the run's id and the time vary. The Ñ in the third text is there for
// roundTripAndAccess, which compares it after reading.
journal::EncabezadoResguardo encabezado(const QString &ejecucion)
{
    return {journal::formatoResguardo,    ejecucion,
            QDateTime::currentDateTime(), QStringLiteral("12345AÑOS123456Z"),
            QStringLiteral("HISTORIAL"),  journal::BaseDatos{QStringLiteral("QODBC"), QStringLiteral("aduana")}};
}

// A new UUID for each call keeps two files of one test, as in retention(), from sharing a name.
QString nuevoNombre() { return journal::nombreResguardo(QUuid::createUuid().toString(QUuid::WithoutBraces)); }

} // namespace

class TestWinResguardo : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void roundTripAndAccess();
    void othersLetInRefused();
    void lockHeldByAnotherProcess();
    void killedWriter();
    void retention();
    void retentionSetting_data();
    void retentionSetting();

private:
    QString carpeta() const { return journal::carpeta(); }
    QString escribirCerrado(const QList<journal::TablaResguardada> &tablas, QByteArray *sha256);

    // Replaced by init() before each test or data row; letting go of the earlier object deletes
    // its folder with all the files in it.
    std::unique_ptr<QTemporaryDir> m_home;
    journal::Diario m_diario;
};

void TestWinResguardo::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Set in the process environment, which QProcess hands on to the helpers: killedWriter()
    // relies on this to find in carpeta() the file that another process wrote.
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(m_home->filePath(QStringLiteral("Local"))).toUtf8());
    borrarDias(HKEY_LOCAL_MACHINE);
    borrarDias(HKEY_CURRENT_USER);
}

void TestWinResguardo::cleanup()
{
    // The registry outlives the temporary folder, so the values are removed here even after a
    // failed test. init() removes them as well, for a run that was ended before it got here.
    borrarDias(HKEY_LOCAL_MACHINE);
    borrarDias(HKEY_CURRENT_USER);
}

// Takes a file through the writer's whole order: open with the header, add the tables, close. The
// writer's methods return an empty string on success and a cause otherwise; any cause makes this
// return an empty path, which callers must check. An empty list of tables still gives a finished
// file, enough for tests that don't look at rows.
QString TestWinResguardo::escribirCerrado(const QList<journal::TablaResguardada> &tablas, QByteArray *sha256)
{
    const QString nombre = nuevoNombre();
    const QString archivo = QDir(carpeta()).filePath(nombre);
    journal::Resguardo r(archivo);
    // "resguardo-" has 10 characters and a UUID without braces 36, so this puts in the header the
    // same id that the file name carries.
    if (!r.abrir(encabezado(nombre.mid(10, 36))).isEmpty())
        return {};
    for (const journal::TablaResguardada &t : tablas)
        if (!r.agregarTabla(t).isEmpty())
            return {};
    return r.cerrar(sha256).isEmpty() ? archivo : QString();
}

void TestWinResguardo::roundTripAndAccess()
{
    journal::TablaResguardada t{QStringLiteral("CARATULA_BULTOS"),
                                {{QStringLiteral("ID"), QStringLiteral("int")},
                                 {QStringLiteral("NOTA"), QStringLiteral("nvarchar(40)")},
                                 {QStringLiteral("IMPORTE"), QStringLiteral("decimal(38,9)")},
                                 {QStringLiteral("ALTA"), QStringLiteral("datetimeoffset")},
                                 {QStringLiteral("FOTO"), QStringLiteral("varbinary(max)")}},
                                {}};
    // Values that a conversion on the way would spoil: several scripts, a character outside the
    // 16-bit range and a control character; 29 digits, more than a double holds; seven decimals of
    // a second, where QDateTime keeps three. The bytes need their length, 3, since a zero byte
    // would otherwise end them.
    t.filas << journal::Fila{QStringLiteral("1"), QStringLiteral("Таможня 海关 😀 \x1b"),
                             QStringLiteral("12345678901234567890.123456789"),
                             QStringLiteral("2026-12-18 09:30:01.1234567 -03:00"), QByteArray("\x00\xff\x00", 3)};
    // Text and bytes that are empty but not null, in the same row as default Valor{} cells.
    t.filas << journal::Fila{QStringLiteral("2"), QString(QLatin1String("")), journal::Valor{}, journal::Valor{},
                             QByteArray("")};
    // The byte ff can't occur in UTF-8, so this covers server text that doesn't decode.
    t.filas << journal::Fila{QStringLiteral("3"), journal::valorDelServidor("a\xff"), journal::Valor{},
                             journal::Valor{}, journal::Valor{}};
    QByteArray sha256;
    const QString archivo = escribirCerrado({t}, &sha256);
    QVERIFY(!archivo.isEmpty());
    // The digest is taken again from the bytes on disk: the writer must return the lower-case hex
    // SHA-256 of the whole closed file.
    QCOMPARE(sha256, QCryptographicHash::hash(readAll(archivo), QCryptographicHash::Sha256).toHex());
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.isEmpty(), qPrintable(leido.problema));
    QCOMPARE(leido.tablas.size(), 1);
    QVERIFY(leido.tablas.first() == t);
    QCOMPARE(leido.encabezado.despacho, QStringLiteral("12345AÑOS123456Z"));

    // The user's alone, as the journal's own file.
    const QString sid = userSidText();
    const QString sddl = security(archivo);
    // SDDL begins with the owner, and as no group was asked for, D: follows the SID at once.
    QVERIFY2(sddl.startsWith(QStringLiteral("O:%1D:").arg(sid)), qPrintable(sddl));
    // An entry ends with whom it is for: WD is Everyone and BU the built-in Users group.
    QVERIFY2(!sddl.contains(QLatin1String(";;;WD)")) && !sddl.contains(QLatin1String(";;;BU)")), qPrintable(sddl));

    // One byte changed: the digest tells.
    QByteArray bytes = readAll(archivo);
    // Position 4 of the number is its 5, which becomes a 9. The length and the JSON stay valid, so
    // nothing but the digest can show the change.
    const qsizetype at = bytes.indexOf("12345678901234567890") + 4;
    bytes[at] = '9';
    QVERIFY(escribirTodo(archivo, bytes));
    const journal::ResguardoLeido editado = journal::leerResguardo(archivo, sha256);
    QVERIFY2(editado.problema.contains(QStringLiteral("huella SHA-256")), qPrintable(editado.problema));
    QVERIFY(editado.tablas.isEmpty());
}

void TestWinResguardo::othersLetInRefused()
{
    QByteArray sha256;
    const QString archivo = escribirCerrado({}, &sha256);
    QVERIFY(!archivo.isEmpty());
    const QString sid = userSidText();
    // Full access for the user and read access for Everyone: the second entry alone is what the
    // reader, the writer and the retention must object to.
    QVERIFY(setSecurity(archivo, QStringLiteral("D:P(A;;FA;;;%1)(A;;FR;;;WD)").arg(sid)));
    // Kept to show further down that the refused abrir() neither emptied the file nor added to it.
    const QByteArray antes = readAll(archivo);
    const journal::ResguardoLeido leido = journal::leerResguardo(archivo, sha256);
    QVERIFY2(leido.problema.contains(QStringLiteral("no es privado")), qPrintable(leido.problema));
    journal::Resguardo r(archivo);
    const QString causa = r.abrir(encabezado(QStringLiteral("x")));
    QVERIFY2(causa.contains(QStringLiteral("otros usuarios tienen acceso")), qPrintable(causa));
    QCOMPARE(readAll(archivo), antes);
    // Nor does the retention take it away.
    QVERIFY(envejecer(archivo, 400));
    QStringList rechazados;
    // The file is 400 days old against the present moment, so its age can't be what keeps it; it
    // must be reported once in rechazados.
    QVERIFY(platform::removeOldPrivateFiles(carpeta(), journal::esNombreDeResguardo, QDateTime::currentDateTime(),
                                            &rechazados)
                .isEmpty());
    QVERIFY(QFile::exists(archivo));
    QCOMPARE(rechazados.size(), 1);
}

void TestWinResguardo::lockHeldByAnotherProcess()
{
    // No writer has run in this test's new home yet, so the folder must exist before the helper
    // opens a file in it.
    QVERIFY(QDir().mkpath(carpeta()));
    const QString archivo = QDir(carpeta()).filePath(nuevoNombre());
    QProcess holder;
    holder.start(binary("tqv_win_helper.exe"), {QStringLiteral("bloquear-diario"), archivo});
    QVERIFY(holder.waitForStarted(30000));
    // Ends as well when the helper exits early, so a broken helper fails at the next line instead
    // of using up the 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() != QProcess::Running, 60000);
    QCOMPARE(holder.readLine().trimmed(), QByteArray("bloqueado"));
    // A failed QVERIFY or QCOMPARE returns from the function at once; the guard ends the helper on
    // that path too, before holder is destroyed.
    const auto stop = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(30000);
    });
    // The helper made the file with its own access list: it is let in only
    // once it is the user's alone, as the writer would make it.
    QVERIFY(setSecurity(archivo, QStringLiteral("D:P(A;;FA;;;%1)").arg(userSidText())));
    QElapsedTimer reloj;
    reloj.start();
    journal::Resguardo r(archivo);
    const QString causa = r.abrir(encabezado(QStringLiteral("y")));
    const qint64 espera = reloj.elapsed();
    QVERIFY2(causa.contains(QStringLiteral("bloqueado por otro proceso tras esperar 2 s")), qPrintable(causa));
    // The stated wait is 2 s: the lower bound allows 100 ms for timer grain, the upper one leaves
    // room for a busy machine while still catching an endless wait.
    QVERIFY2(espera >= 1900 && espera < 5000, qPrintable(QString::number(espera)));
    // The writer that gave up must not have left a header in the other process's file.
    QCOMPARE(readAll(archivo), QByteArray());
}

void TestWinResguardo::killedWriter()
{
    QProcess p;
    p.start(binary("tqv_win_helper.exe"), {QStringLiteral("resguardo"), QStringLiteral("3")});
    QVERIFY(p.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine() || p.state() != QProcess::Running, 60000);
    // The helper's signal to go on: the kill must come after it, as the three tables counted below
    // have to be in the file by then.
    QCOMPARE(p.readLine().trimmed(), QByteArray("abierto"));
    p.kill(); // TerminateProcess
    QVERIFY(p.waitForFinished(30000));
    const QStringList nombres = QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files);
    QCOMPARE(nombres.size(), 1);
    // Read without a digest, as the ended process had no chance to hand one over. The tables
    // written whole are still returned, along with the incomplete mark.
    const journal::ResguardoLeido leido = journal::leerResguardo(QDir(carpeta()).filePath(nombres.first()));
    QVERIFY(leido.incompleto);
    QCOMPARE(leido.tablas.size(), 3);
    QVERIFY(nombres.first().contains(leido.encabezado.ejecucion));
}

void TestWinResguardo::retention()
{
    QByteArray sha256;
    const QString viejo = escribirCerrado({}, &sha256);
    const QString reciente = escribirCerrado({}, &sha256);
    QVERIFY(!viejo.isEmpty() && !reciente.isEmpty());
    // One day to either side of the 30 used below, so the time the test itself takes can't change
    // the outcome.
    QVERIFY(envejecer(viejo, 31));
    QVERIFY(envejecer(reciente, 29));
    // Has the prefix and looks like one of the files, but carries no UUID: however old, it must
    // stay.
    const QString otro = QDir(carpeta()).filePath(QStringLiteral("resguardo-otro.jsonl"));
    QVERIFY(escribirTodo(otro, "x"));
    QVERIFY(envejecer(otro, 400));
    QList<journal::ResguardoEliminado> eliminados;
    QCOMPARE(journal::eliminarResguardosViejos(carpeta(), 30, QDateTime::currentDateTime(), &eliminados),
             QStringList());
    QCOMPARE(eliminados.size(), 1);
    QCOMPARE(eliminados.first().archivo, QFileInfo(viejo).fileName());
    QVERIFY(!QFile::exists(viejo));
    QVERIFY(QFile::exists(reciente));
    QVERIFY(QFile::exists(otro));
    // The month's file is parsed as a single JSON object, which works because the home is new and
    // one removal writes one line. A second entry would make the parse fail and leave o empty.
    const QByteArray linea = readAll(journal::archivoDelMes(QDateTime::currentDateTime())).trimmed();
    const QJsonObject o = QJsonDocument::fromJson(linea).object();
    QCOMPARE(o.value(QLatin1String("tipo")).toString(), QStringLiteral("resguardo_eliminado"));
    QCOMPARE(o.value(QLatin1String("archivo")).toString(), QFileInfo(viejo).fileName());
}

void TestWinResguardo::retentionSetting_data()
{
    QTest::addColumn<QString>("maquina");
    QTest::addColumn<QString>("usuario");
    QTest::addColumn<int>("dias");
    // A null QString means the value isn't written at all, which differs from writing "0"; 90 is
    // the default expected then.
    QTest::newRow("nothing set") << QString() << QString() << 90;
    QTest::newRow("set by IT") << QStringLiteral("7") << QString() << 7;
    QTest::newRow("a user's value ignored") << QString() << QStringLiteral("0") << 90;
    // Zero must come through as a setting of its own, not be taken for a missing value and turned
    // into 90.
    QTest::newRow("0 by IT, the user's 5 ignored") << QStringLiteral("0") << QStringLiteral("5") << 0;
}

void TestWinResguardo::retentionSetting()
{
    QFETCH(QString, maquina);
    QFETCH(QString, usuario);
    QFETCH(int, dias);
    if (!maquina.isNull())
        QVERIFY(guardarDias(HKEY_LOCAL_MACHINE, maquina));
    if (!usuario.isNull())
        QVERIFY(guardarDias(HKEY_CURRENT_USER, usuario));
    // The setting is read in a new process, so nothing this process may have read in an earlier
    // row can affect the answer.
    QProcess p;
    p.start(binary("tqv_win_helper.exe"), {QStringLiteral("dias-resguardo")});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray::number(dias));
}

// Supplies a QCoreApplication without a GUI, which binary() needs for the application's folder.
QTEST_GUILESS_MAIN(TestWinResguardo)
#include "tst_win_resguardo.moc"
