// The component's parameter file on Windows: the file QVXMAIN_INI names
// when it is set (and then no other), else the user's
// %APPDATA%\Corvalith\QvxMain.ini, else the desk's
// %ProgramData%\Corvalith\QvxMain.ini. Each load reads the file afresh, and
// no copy of it is left anywhere: not after a load, not after the process is
// killed in the middle of loading. Values are read as written, Windows paths
// and server instances with their backslashes; the file may be saved as
// UTF-8 or as Notepad's "Unicode"; a pipe at its path is refused, not
// waited on. The desk's file is taken only when it and its folder are
// SYSTEM's or the Administrators' and no other account may change them.
#include "automation/AutomationRegistry.h"
#include "removal/Mod_Main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringEncoder>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <optional>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace
{

// The user's security identifier in text, for the access lists below.
QString userSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    char buffer[256];
    DWORD size = sizeof buffer;
    wchar_t *text = nullptr;
    QString sid;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text)) {
        sid = QString::fromWCharArray(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// Gives the file or folder the owner and the access list (protected: none
// inherited) of an SDDL text, where %U stands for the user; answers why not.
QString setSecurity(const QString &path, QString sddl)
{
    sddl.replace(QStringLiteral("%U"), userSid());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toStdWString().c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return QStringLiteral("SDDL %1: error %2").arg(sddl).arg(GetLastError());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    // On the handle of the file or folder itself.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    HANDLE h = CreateFileW(native.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) {
        error = SetSecurityInfo(h, SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    PROTECTED_DACL_SECURITY_INFORMATION,
                                owner, nullptr, dacl, nullptr);
        CloseHandle(h);
    }
    if (error == ERROR_SUCCESS) {
        // Read back: what the file system kept.
        PSECURITY_DESCRIPTOR kept = nullptr;
        wchar_t *text = nullptr;
        if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &kept) == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorW(
                kept, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
            const QString back = QString::fromWCharArray(text);
            LocalFree(text);
            LocalFree(kept);
            PSECURITY_DESCRIPTOR wanted = nullptr;
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toStdWString().c_str(), SDDL_REVISION_1,
                                                                     &wanted, nullptr) &&
                ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    wanted, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
                const QString want = QString::fromWCharArray(text);
                LocalFree(text);
                LocalFree(wanted);
                if (back != want)
                    return QStringLiteral("%1 kept %2, not %3").arg(path, back, want);
            }
        }
    }
    LocalFree(sd);
    return error == ERROR_SUCCESS ? QString() : QStringLiteral("%1: error %2").arg(path).arg(error);
}

// The access list the desk's folder and file are installed with: SYSTEM and
// the Administrators may do anything, the users read.
const QString delEquipo = QStringLiteral("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");

automation::ObjectPtr newQvx() { return automation::createObject(QString::fromLatin1(Mod_Main::qvxProgId)); }

// The error that fn raises; nullopt when it raises none.
template <typename Fn> std::optional<automation::AutomationError> errorOf(Fn &&fn)
{
    try {
        fn();
    } catch (const automation::AutomationError &e) {
        return e;
    }
    return std::nullopt;
}

bool write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Everything under a folder, files and folders, by relative path.
QStringList contents(const QString &folder)
{
    QStringList list;
    QDir dir(folder);
    for (const QFileInfo &i : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        list << i.fileName();
    for (const QFileInfo &i : dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        for (const QString &inner : contents(i.absoluteFilePath()))
            list << i.fileName() + QLatin1Char('/') + inner;
    list.sort();
    return list;
}

// A SQLite database holding rows of one dispatch in the first table.
bool sqliteWithRows(const QString &path, int rows)
{
    const QString name = QStringLiteral("tqvwin-sqlite");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        ok = ok && q.exec(QStringLiteral("CREATE TABLE CARATULA_BULTOS (IDN_DESPACHO VARCHAR(16) NOT NULL)"));
        for (int i = 0; ok && i < rows; ++i)
            ok = q.exec(QStringLiteral("INSERT INTO CARATULA_BULTOS VALUES ('12345ABCD123456X')"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

const QString despacho = QStringLiteral("12345ABCD123456X");

} // namespace

class TestWinParametros : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lookupOrder_data();
    void lookupOrder();
    void eachLoadReadsTheFileAfresh();
    void notAUsableFile_data();
    void notAUsableFile();
    void noCopyLeftAfterAKill();
    void backslashesReadAsWritten_data();
    void backslashesReadAsWritten();
    void nativePathAndEncodings_data();
    void nativePathAndEncodings();
    void refusedOnce_data();
    void refusedOnce();
    void pipeNotWaitedOn();
    void desksFileOnlyWhenTheDesks_data();
    void desksFileOnlyWhenTheDesks();

private:
    // Made before any case moves the temporary folder into its own.
    QTemporaryDir m_base;
    std::optional<QTemporaryDir> m_root;
    QString m_appData, m_programData, m_temp, m_explicit;
    // Whether files keep an owner and access list given them. Wine's do
    // not: it shows the Unix file's, owned by the user, with entries from
    // its mode.
    bool m_listsKept = false;
    QString userFile() const { return QDir::toNativeSeparators(m_appData + QStringLiteral("/Corvalith/QvxMain.ini")); }
    QString systemFile() const
    {
        return QDir::toNativeSeparators(m_programData + QStringLiteral("/Corvalith/QvxMain.ini"));
    }
};

void TestWinParametros::initTestCase()
{
    QVERIFY(m_base.isValid());
    const QString probe = m_base.filePath(QStringLiteral("sonda"));
    QVERIFY(write(probe, "x"));
    m_listsKept = setSecurity(probe, delEquipo).isEmpty();
    if (!m_listsKept)
        qInfo("files keep no owner or access list of their own here: the desk's file is seen as the user's");
}

// Every case gets its own %APPDATA%, %ProgramData% and temporary folder:
// whatever the component made would show in one of them.
void TestWinParametros::init()
{
    m_root.emplace(m_base.filePath(QStringLiteral("caso-XXXXXX")));
    QVERIFY(m_root->isValid());
    m_appData = m_root->filePath(QStringLiteral("Roaming"));
    m_programData = m_root->filePath(QStringLiteral("ProgramData"));
    m_temp = m_root->filePath(QStringLiteral("Temp"));
    m_explicit = m_root->filePath(QStringLiteral("otra carpeta ñ/parámetros.ini"));
    for (const QString &d : {m_appData, m_programData, m_temp})
        QVERIFY(QDir().mkpath(d));
    qputenv("APPDATA", QDir::toNativeSeparators(m_appData).toLocal8Bit());
    qputenv("ProgramData", QDir::toNativeSeparators(m_programData).toLocal8Bit());
    qputenv("TMP", QDir::toNativeSeparators(m_temp).toLocal8Bit());
    qputenv("TEMP", QDir::toNativeSeparators(m_temp).toLocal8Bit());
    qunsetenv("QVXMAIN_INI");
    QCOMPARE(QDir::toNativeSeparators(QDir::tempPath()), QDir::toNativeSeparators(m_temp));
}

void TestWinParametros::cleanup()
{
    qunsetenv("QVXMAIN_INI");
    m_root.reset();
}

void TestWinParametros::lookupOrder_data()
{
    QTest::addColumn<bool>("explicitSet");
    QTest::addColumn<bool>("explicitFile");
    QTest::addColumn<bool>("user");
    QTest::addColumn<bool>("system");
    QTest::addColumn<QString>("expected"); // which file is read: explicit, user, system
    QTest::newRow("QVXMAIN_INI antes que todos") << true << true << true << true << "explicit";
    QTest::newRow("QVXMAIN_INI sin archivo, y ningún otro") << true << false << true << true << "explicit";
    QTest::newRow("APPDATA antes que ProgramData") << false << false << true << true << "user";
    QTest::newRow("solo APPDATA") << false << false << true << false << "user";
    QTest::newRow("solo ProgramData") << false << false << false << true << "system";
    QTest::newRow("ninguno: el del usuario") << false << false << false << false << "user";
}

// Each file names a port of its own that is not valid: the error says which
// file was read, by its full Windows path, and what it held.
void TestWinParametros::lookupOrder()
{
    QFETCH(bool, explicitSet);
    QFETCH(bool, explicitFile);
    QFETCH(bool, user);
    QFETCH(bool, system);
    QFETCH(QString, expected);
    if (explicitFile)
        QVERIFY(write(m_explicit, "[HISTORIAL]\nport=70001\n"));
    if (user)
        QVERIFY(write(userFile(), "[HISTORIAL]\nport=70002\n"));
    if (system) {
        QVERIFY(write(systemFile(), "[HISTORIAL]\nport=70003\n"));
        if (m_listsKept) {
            const QString folder = QFileInfo(QDir::fromNativeSeparators(systemFile())).path();
            QCOMPARE(setSecurity(folder, delEquipo), QString());
            QCOMPARE(setSecurity(systemFile(), delEquipo), QString());
        }
    }
    if (explicitSet)
        qputenv("QVXMAIN_INI", QDir::toNativeSeparators(m_explicit).toLocal8Bit());

    const QString path = expected == QLatin1String("explicit") ? QDir::toNativeSeparators(m_explicit)
                         : expected == QLatin1String("user")   ? userFile()
                                                               : systemFile();
    // Where the desk's file cannot be given its owner (under Wine), the
    // lookup still shows it reached that file: it refuses it as the user's.
    const bool refusedAsTheUsers = expected == QLatin1String("system") && !m_listsKept;
    const bool exists = expected == QLatin1String("explicit") ? explicitFile
                        : expected == QLatin1String("user")   ? user
                                                              : system;
    const QString port = expected == QLatin1String("explicit") ? QStringLiteral("70001")
                         : expected == QLatin1String("user")   ? QStringLiteral("70002")
                                                               : QStringLiteral("70003");
    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(e);
    QCOMPARE(e->number(), 5001);
    if (refusedAsTheUsers)
        QVERIFY2(e->description().startsWith(
                     QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no se usa: la carpeta «")
                         .arg(path)) &&
                     e->description().contains(QStringLiteral("no de Administradores ni de SYSTEM")),
                 qPrintable(e->description()));
    else if (exists)
        QCOMPARE(e->description(), QStringLiteral("El puerto «%1» de la sección [HISTORIAL] del archivo de parámetros "
                                                  "«%2» no es válido")
                                       .arg(port, path));
    else if (expected == QLatin1String("user"))
        // Neither place holds a file: both are named, %APPDATA%'s and
        // %ProgramData%'s, so that IT knows where the desk's file goes.
        QCOMPARE(e->description(), QStringLiteral("No existe el archivo de parámetros del componente QvxMain: no está "
                                                  "en «%1», el del usuario, ni en «%2», el de todos los usuarios del "
                                                  "equipo")
                                       .arg(userFile(), systemFile()));
    else
        QCOMPARE(e->description(),
                 QStringLiteral("No existe el archivo de parámetros «%1» del componente QvxMain").arg(path));
    QCOMPARE(contents(m_temp), QStringList());
}

// The same process loads a file, the file is rewritten within the same
// moment with as many bytes, and the next load reads what it says now:
// the statements reach the database it names. No copy is left in the
// temporary folder or beside the file.
void TestWinParametros::eachLoadReadsTheFileAfresh()
{
    const QString a = m_root->filePath(QStringLiteral("a.db")), b = m_root->filePath(QStringLiteral("b.db"));
    QVERIFY(sqliteWithRows(a, 2));
    QVERIFY(sqliteWithRows(b, 3));
    const auto ini = [](const QString &db) {
        return QStringLiteral("[HISTORIAL]\ndriver=QSQLITE\ndatabase=%1\n").arg(db).toUtf8();
    };
    const QString sql =
        Mod_Main::Sentencia(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho);
    for (const auto &[db, rows] : {std::pair{a, 2}, std::pair{b, 3}}) {
        QVERIFY(write(userFile(), ini(db)));
        automation::ObjectPtr qvx;
        QVariant n;
        QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
        QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
        QVERIFY_THROWS_NO_EXCEPTION([&] {
            const automation::ObjectRef h =
                qvx->call(QStringLiteral("getDataConnectionByEntity"), {QStringLiteral("HISTORIAL")}).object;
            h->setProperty(QStringLiteral("sql"), sql);
            n = h->call(QStringLiteral("ejecutar"), {}).data;
        }());
        QCOMPARE(n.toLongLong(), rows);
    }
    QCOMPARE(contents(m_temp), QStringList());
    QCOMPARE(contents(m_appData), QStringList({QStringLiteral("Corvalith"), QStringLiteral("Corvalith/QvxMain.ini")}));
}

void TestWinParametros::notAUsableFile_data()
{
    QTest::addColumn<QString>("what");     // what stands at the user's file's path
    QTest::addColumn<QString>("expected"); // the error's text after the path
    QTest::newRow("error de formato") << "formato"
                                      << "» tiene un error de formato en la línea 1: abre una sección con «[» y no "
                                         "la cierra con «]»";
    QTest::newRow("carpeta") << "carpeta"
                             << "» del componente QvxMain es una carpeta, no un archivo";
}

// What cannot be read as a parameter file is refused by every load of the
// same process, by its full path, and leaves nothing in the temporary
// folder.
void TestWinParametros::notAUsableFile()
{
    QFETCH(QString, what);
    QFETCH(QString, expected);
    const QString path = userFile();
    if (what == QLatin1String("formato")) {
        QVERIFY(write(path, "[HISTORIAL\ndriver=QSQLITE\ndatabase=C:\\x.db\n"));
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    for (int load = 1; load <= 3; ++load) {
        automation::ObjectPtr qvx;
        QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
        const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
        QVERIFY2(e, qPrintable(QStringLiteral("load %1 must fail").arg(load)));
        QCOMPARE(e->number(), 5001);
        QCOMPARE(e->description(), QStringLiteral("El archivo de parámetros «") + path + expected);
    }
    QCOMPARE(contents(m_temp), QStringList());
}

// A second process loads a large parameter file again and again, so that
// it is nearly always in the middle of a load; meanwhile the temporary
// folder and the file's folder are watched, and it is killed
// (TerminateProcess: nothing of its own runs at the end) at once if a copy
// shows in either, else after a second and a half. No copy ever shows, and
// none is left.
void TestWinParametros::noCopyLeftAfterAKill()
{
    QByteArray big = "[HISTORIAL]\ndriver=QSQLITE\ndatabase=C:\\nada.db\n";
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("[ENTIDAD%1]\ndriver=QODBC\ndatabase=\"DSN=base%1;UID=operador\"\ntimeout_bloqueo=5\n")
                   .arg(i)
                   .toUtf8();
    QVERIFY(write(userFile(), big));
    const QStringList before = contents(m_appData);
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QVXMAIN_INI"));
    p.setProcessEnvironment(environment);
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tqv_parametros_carga.exe"), {});
    QVERIFY2(p.waitForStarted(30000), qPrintable(p.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine() || p.state() != QProcess::Running, 60000);
    QCOMPARE(p.readLine().trimmed(), QByteArray("cargado"));

    QStringList seen;
    QElapsedTimer clock;
    clock.start();
    while (seen.isEmpty() && clock.elapsed() < 1500 && p.state() == QProcess::Running) {
        seen = contents(m_temp);
        if (seen.isEmpty() && contents(m_appData) != before)
            seen = contents(m_appData);
    }
    QCOMPARE(p.state(), QProcess::Running);
    p.kill();
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(contents(m_temp), QStringList());
    QCOMPARE(contents(m_appData), before);
    QCOMPARE(seen, QStringList());
}

void TestWinParametros::backslashesReadAsWritten_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("database");
    QTest::newRow("ruta de Windows") << "driver=QSQLITE\ndatabase=C:\\aduana\\historial.db\n"
                                     << "C:\\aduana\\historial.db";
    QTest::newRow("ruta de red") << "driver=QSQLITE\ndatabase=\\\\servidor\\aduana\\historial.db\n"
                                 << "\\\\servidor\\aduana\\historial.db";
    QTest::newRow("instancia de SQL Server")
        << "driver=QODBC\ndatabase=\"DSN=srv\\INSTANCIA;UID=op;DATABASE=hist\\oricos\"\n"
        << "DSN=srv\\INSTANCIA;DATABASE=hist\\oricos";
}

// The component describes the database as the file names it.
void TestWinParametros::backslashesReadAsWritten()
{
    QFETCH(QString, section);
    QFETCH(QString, database);
    QVERIFY(write(userFile(), (QStringLiteral("[HISTORIAL]\r\n") + section).toUtf8()));
    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QVERIFY_THROWS_NO_EXCEPTION(qvx->call(QStringLiteral("LoadParameters"), {}));
    QVariantMap d;
    QVERIFY_THROWS_NO_EXCEPTION(
        d = qvx->call(QStringLiteral("describeEntity"), {QStringLiteral("HISTORIAL")}).data.toMap());
    QCOMPARE(d.value(QStringLiteral("database")).toString(), database);
}

void TestWinParametros::nativePathAndEncodings_data()
{
    QTest::addColumn<int>("encoding"); // QStringConverter::Encoding
    QTest::addColumn<bool>("bom");
    QTest::newRow("UTF-8") << int(QStringConverter::Utf8) << false;
    QTest::newRow("UTF-8 con BOM") << int(QStringConverter::Utf8) << true;
    QTest::newRow("Unicode del Bloc de notas (UTF-16 LE con BOM)") << int(QStringConverter::Utf16LE) << true;
    QTest::newRow("UTF-16 BE con BOM") << int(QStringConverter::Utf16BE) << true;
}

// A SQLite database named by its Windows path, in a folder with accents
// whose names start with the letters of escapes ("\a", "\h", "\n"), is
// reached whatever the file's encoding.
void TestWinParametros::nativePathAndEncodings()
{
    QFETCH(int, encoding);
    QFETCH(bool, bom);
    const QString folder = m_root->filePath(QStringLiteral("aduana/históricos/nuevo"));
    QVERIFY(QDir().mkpath(folder));
    const QString db = QDir::toNativeSeparators(folder + QStringLiteral("/año.db"));
    QVERIFY(sqliteWithRows(db, 2));
    const QString text = QStringLiteral("; Base histórica\r\n[HISTORIAL]\r\ndriver=QSQLITE\r\ndatabase=%1\r\n").arg(db);
    QStringEncoder encoder(QStringConverter::Encoding(encoding),
                           bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    QVERIFY(write(userFile(), encoder.encode(text)));
    const QString sql =
        Mod_Main::Sentencia(QStringLiteral("CARATULA_BULTOS"), QStringLiteral("IDN_DESPACHO"), despacho);
    automation::ObjectPtr qvx;
    QVariant n;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    const auto e = errorOf([&] {
        qvx->call(QStringLiteral("LoadParameters"), {});
        const automation::ObjectRef h =
            qvx->call(QStringLiteral("getDataConnectionByEntity"), {QStringLiteral("HISTORIAL")}).object;
        h->setProperty(QStringLiteral("sql"), sql);
        n = h->call(QStringLiteral("ejecutar"), {}).data;
    });
    QVERIFY2(!e, e ? qPrintable(e->description()) : "");
    QCOMPARE(n.toLongLong(), 2);
}

void TestWinParametros::refusedOnce_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected"); // the error's text after the path
    QTest::newRow("guardado como ANSI")
        << QByteArray("[HISTORIAL]\r\ndriver=QSQLITE\r\ndatabase=C:\\hist\xf3ricos.db\r\n")
        << "» del componente QvxMain no está escrito en UTF-8 ni en UTF-16 con marca de orden de bytes (BOM): el byte "
           "0xF3 no es UTF-8; el archivo parece guardado en una codificación de 8 bits (ANSI: Windows-1252 o "
           "ISO-8859-1) (línea 3). Guárdelo como UTF-8 o como UTF-16 con BOM (en el Bloc de notas, «UTF-8» o "
           "«Unicode»)";
    QTest::newRow("sin la sección") << QByteArray("[OTRA]\r\ndriver=QSQLITE\r\n")
                                    << "» no tiene la sección [HISTORIAL] de la entidad";
    QTest::newRow("vacío") << QByteArray() << "» no tiene la sección [HISTORIAL] de la entidad";
}

// A file that cannot serve the removal fails the load, by its full path.
void TestWinParametros::refusedOnce()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    QVERIFY(write(userFile(), file));
    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    QVERIFY(e);
    QCOMPARE(e->number(), 5001);
    QCOMPARE(e->description(), QStringLiteral("El archivo de parámetros «") + userFile() + expected);
}

// A named pipe at the path: refused at once, never waited on for a writer.
void TestWinParametros::pipeNotWaitedOn()
{
    const QString name = QStringLiteral("\\\\.\\pipe\\tqv-parametros-%1").arg(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, nullptr);
    QVERIFY(pipe != INVALID_HANDLE_VALUE);
    qputenv("QVXMAIN_INI", name.toLocal8Bit());
    automation::ObjectPtr qvx;
    QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
    QElapsedTimer clock;
    clock.start();
    const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
    const qint64 took = clock.elapsed();
    CloseHandle(pipe);
    QVERIFY(e);
    QCOMPARE(e->number(), 5001);
    QCOMPARE(e->description(), QStringLiteral("El archivo de parámetros «%1» del componente QvxMain es una tubería "
                                              "(pipe), no un archivo común")
                                   .arg(name));
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
}

void TestWinParametros::desksFileOnlyWhenTheDesks_data()
{
    QTest::addColumn<QString>("folder"); // the owner and access list of %ProgramData%\Corvalith, in SDDL
    QTest::addColumn<QString>("file");   // those of the file
    QTest::addColumn<bool>("named");     // QVXMAIN_INI names the same file
    QTest::addColumn<QString>("why");    // what the refusal says after "no se usa: "; empty: read
    QTest::newRow("del equipo") << delEquipo << delEquipo << false << "";
    QTest::newRow("de SYSTEM, con entradas solo para lo que se cree dentro")
        << "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;CIIO;FA;;;BU)(A;OICI;FR;;;BU)"
        << "O:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)(D;;FA;;;AN)" << false << "";
    QTest::newRow("archivo de otra cuenta")
        << delEquipo << "O:%UD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)" << false << "el archivo es de la cuenta ";
    QTest::newRow("carpeta de otra cuenta")
        << "O:%UD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)" << delEquipo << false << "la carpeta «";
    // What an administrator's folder gets from %ProgramData%'s own list:
    // any user may add files and folders to it.
    QTest::newRow("carpeta en la que los usuarios crean archivos")
        << "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)"
        << delEquipo << false << "(S-1-5-32-545) puede modificar la carpeta «";
    QTest::newRow("archivo que todos pueden escribir") << delEquipo << "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;WD)"
                                                       << false << "(S-1-1-0) puede modificar el archivo";
    QTest::newRow("archivo que otra cuenta puede reemplazar")
        << delEquipo << "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x130089;;;%U)" << false << "puede modificar el archivo";
    QTest::newRow("archivo sin lista de acceso")
        << delEquipo << "O:BAD:NO_ACCESS_CONTROL" << false << "el archivo no tiene lista de acceso";
    // The folder as the MSI makes it (packaging/windows/ajustar-msi: its
    // group and auto-inherited mark aside, which the check does not read),
    // and the file IT puts in it with the entries it takes from the folder.
    QTest::newRow("la carpeta que hace el instalador")
        << "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
        << "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)" << false << "";
    QTest::newRow("QVXMAIN_INI lo nombra: la elección del usuario") << "O:%UD:P(A;OICI;FA;;;WD)"
                                                                    << "O:%UD:P(A;;FA;;;WD)" << true << "";
}

// With no file in %APPDATA%, the desk's file is read only when it and its
// folder are SYSTEM's or the Administrators' and no other account may
// write to them, replace them or change their lists; else the load is
// refused with one error that names the file and why, and nothing of it is
// read (the file names a port that is not valid: that error shows it read).
void TestWinParametros::desksFileOnlyWhenTheDesks()
{
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(bool, named);
    QFETCH(QString, why);
    const QString path = systemFile();
    QVERIFY(write(path, "[HISTORIAL]\nport=70003\n"));
    if (m_listsKept) {
        QCOMPARE(setSecurity(path, file), QString());
        QCOMPARE(setSecurity(QFileInfo(QDir::fromNativeSeparators(path)).path(), folder), QString());
    } else if (!folder.startsWith(QLatin1String("O:%U"))) {
        // What stays to try is what a user makes: a folder and file of his.
        QSKIP("files keep no owner or access list of their own here (Wine)");
    }
    if (named)
        qputenv("QVXMAIN_INI", path.toLocal8Bit());

    for (int load = 1; load <= 2; ++load) {
        automation::ObjectPtr qvx;
        QVERIFY_THROWS_NO_EXCEPTION(qvx = newQvx());
        const auto e = errorOf([&] { qvx->call(QStringLiteral("LoadParameters"), {}); });
        QVERIFY(e);
        QCOMPARE(e->number(), 5001);
        if (why.isEmpty()) {
            QCOMPARE(e->description(), QStringLiteral("El puerto «70003» de la sección [HISTORIAL] del archivo de "
                                                      "parámetros «%1» no es válido")
                                           .arg(path));
            continue;
        }
        const QString start =
            QStringLiteral("El archivo de parámetros «%1» del componente QvxMain no se usa: ").arg(path);
        const QString end = QStringLiteral(". El archivo para todos los usuarios del equipo se usa solo si él y su "
                                           "carpeta son de Administradores o de SYSTEM y ninguna otra cuenta puede "
                                           "modificarlos");
        QVERIFY2(e->description().startsWith(start) && e->description().endsWith(end) &&
                     e->description().mid(start.size()).contains(why) &&
                     !e->description().contains(QStringLiteral("70003")),
                 qPrintable(e->description()));
    }
    QCOMPARE(contents(m_temp), QStringList());
}

QTEST_GUILESS_MAIN(TestWinParametros)
#include "tst_winparametros.moc"
