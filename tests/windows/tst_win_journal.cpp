// The removal journal on Windows: records written by a second process and
// read back by the program's --diario; the file's access list, the user's
// alone; a file already there that lets others in or belongs to another
// account is refused and left as it is; a lock another process holds ends
// the wait in its bound, with the failure in the warning and the record's
// system log line still sent.
#include "journal/Diario.h"
#include "platform/JournalFile.h"
#include "platform/UserInfo.h"
#include "support/Files.h"
#include "support/SyslogSocket.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <windows.h>

using namespace tqvtest;

namespace
{

const QString numero = QStringLiteral("12345AÑOS123456Z");

QString binary(const char *name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

std::wstring wide(const QString &path) { return QDir::toNativeSeparators(path).toStdWString(); }

// What a process of the given arguments printed, and how it ended.
struct Run {
    int status = -1;
    QString out, err;
};
Run run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    Run r;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QByteArrayList lines(const QString &file)
{
    QByteArrayList out = readAll(file).split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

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

// The owner and access list of a file or folder, in the form SDDL gives them.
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

bool setSecurity(const QString &path, const QString &sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toStdWString().c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return false;
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (sddl.contains(QLatin1String("O:")))
        what |= OWNER_SECURITY_INFORMATION;
    const bool ok = ::SetFileSecurityW(wide(path).c_str(), what, sd);
    ::LocalFree(sd);
    return ok;
}

// Suspends every thread of the process, as a debugger stops it; answers how
// many. They are left suspended: the process is killed afterwards.
int suspend(quint32 pid)
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread && ::SuspendThread(thread) != DWORD(-1))
            ++n;
        if (thread)
            ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return n;
}

} // namespace

class TestWinJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void writtenAndReadBack();
    void accessIsTheUsersAlone();
    void existingFileNotTheUsersAlone_data();
    void existingFileNotTheUsersAlone();
    void killedMidRemoval();
    void windowsPathsShownAsWritten();
    void lockHeldByAnotherProcess_data();
    void lockHeldByAnotherProcess();

private:
    std::unique_ptr<QTemporaryDir> m_home;
    SyslogSocket m_syslog;
    journal::Diario m_diario; // the program's journal
    QString archivo() const { return journal::archivoDelMes(QDateTime::currentDateTime()); }
};

// Each case has a %LOCALAPPDATA% of its own, which its second processes
// inherit, and the system log line in a file of its own.
void TestWinJournal::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(m_home->filePath(QStringLiteral("Local"))).toUtf8());
    QCOMPARE(m_syslog.bind(m_home->filePath(QStringLiteral("syslog.txt"))), QString());
    QVERIFY(archivo().startsWith(m_home->filePath(QStringLiteral("Local/tarquelvimostan/diario-"))));
}

void TestWinJournal::cleanup() { m_syslog.close(); }

void TestWinJournal::writtenAndReadBack()
{
    Run helper = run(binary("tqv_win_helper.exe"), {QStringLiteral("borrado"), numero, QStringLiteral("completo")});
    QVERIFY2(helper.status == 0, qPrintable(helper.err));
    helper = run(binary("tqv_win_helper.exe"), {QStringLiteral("borrado"), numero, QStringLiteral("incompleto")});
    QVERIFY2(helper.status == 0, qPrintable(helper.err));

    const QByteArrayList written = lines(archivo());
    QCOMPARE(written.size(), 2);
    const QJsonObject first = parseObject(written.at(0));
    QCOMPARE(first.value(QLatin1String("despacho")).toString(), numero);
    QCOMPARE(first.value(QLatin1String("resultado")).toString(), QStringLiteral("borrado"));
    QCOMPARE(first.value(QLatin1String("usuario")).toString(), platform::userName());
    QVERIFY(!platform::userName().isEmpty());
    QCOMPARE(first.value(QLatin1String("equipo")).toString(), platform::hostName());
    QCOMPARE(parseObject(written.at(1)).value(QLatin1String("resultado")).toString(),
             QStringLiteral("validacion_fallida"));

    // The system log's lines: a notice for the complete removal, a warning
    // for the other, under the program's identity.
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 2);
    QVERIFY2(sent.at(0).startsWith(QStringLiteral("<13>")), qPrintable(sent.at(0)));
    QVERIFY2(sent.at(1).startsWith(QStringLiteral("<12>")), qPrintable(sent.at(1)));
    for (const QString &line : sent) {
        QVERIFY2(line.contains(QStringLiteral(" tarquelvimostan[")), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("despacho=\"%1\"").arg(numero)), qPrintable(line));
    }

    // Read back by the program itself, as an operator would from cmd.exe.
    const Run blocks = run(binary("tarquelvimostan.exe"), {QStringLiteral("--diario")});
    QCOMPARE(blocks.status, 0);
    QCOMPARE(blocks.err, QString());
    QVERIFY2(blocks.out.startsWith(QStringLiteral("Despacho \"%1\" (Borrar): borrado\r\n").arg(numero)),
             qPrintable(blocks.out));
    QVERIFY2(blocks.out.contains(QStringLiteral("\r\n\r\nDespacho \"%1\" (BorrarIND): ").arg(numero)),
             qPrintable(blocks.out));
    QVERIFY(blocks.out.contains(
        QStringLiteral("  Usuario:            %1 en %2\r\n").arg(platform::userName(), platform::hostName())));
    QVERIFY(!blocks.out.contains(QStringLiteral("\r\r")));

    const Run json =
        run(binary("tarquelvimostan.exe"), {QStringLiteral("--diario"), QStringLiteral("1"), QStringLiteral("--json")});
    QCOMPARE(json.status, 0);
    const QStringList jsonLines = json.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(jsonLines.size(), 1);
    QCOMPARE(parseObject(jsonLines.at(0).toUtf8()).value(QLatin1String("resultado")).toString(),
             QStringLiteral("validacion_fallida"));
}

// The folders the journal made and its file are the user's, and let in no
// one but the user and the system's own accounts. (Wine keeps a file's
// access as its Unix owner and mode, and shows SYSTEM beside the owner.)
void TestWinJournal::accessIsTheUsersAlone()
{
    journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), numero);
    QCOMPARE(run.terminar(), QString());
    const QString sid = userSidText();
    QVERIFY(!sid.isEmpty());
    const QRegularExpression ace(QStringLiteral("\\(([AD]);[^;]*;([^;]*);;;([^)]*)\\)"));
    for (const QString &path : {archivo(), journal::carpeta()}) {
        const QString sddl = security(path);
        QVERIFY2(sddl.startsWith(QStringLiteral("O:%1D:").arg(sid)), qPrintable(sddl));
        QStringList allowed;
        for (auto it = ace.globalMatch(sddl); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(1) == QLatin1String("A"))
                allowed << m.captured(3);
            if (m.captured(3) == sid)
                QCOMPARE(m.captured(2), QStringLiteral("FA"));
        }
        QVERIFY2(allowed.contains(sid), qPrintable(sddl));
        for (const QString &who : allowed)
            QVERIFY2(who == sid || who == QLatin1String("SY") || who == QLatin1String("BA"), qPrintable(sddl));
    }
}

void TestWinJournal::existingFileNotTheUsersAlone_data()
{
    QTest::addColumn<QString>("sddl");       // %1 is the user
    QTest::addColumn<QString>("cause");      // empty: written
    QTest::addColumn<bool>("representable"); // under Wine too
    QTest::newRow("todos pueden leer") << "D:P(A;;FA;;;%1)(A;;FR;;;WD)"
                                       << "otros usuarios tienen acceso al archivo (S-1-1-0)" << true;
    QTest::newRow("los usuarios del equipo") << "D:P(A;;FA;;;%1)(A;;FR;;;BU)"
                                             << "otros usuarios tienen acceso al archivo (S-1-5-32-545)" << false;
    QTest::newRow("sin lista de acceso") << "D:NO_ACCESS_CONTROL"
                                         << "el archivo no tiene lista de acceso: cualquiera puede leerlo" << false;
    QTest::newRow("de otra cuenta") << "O:BAD:P(A;;FA;;;%1)"
                                    << "el archivo no es del usuario (es de S-1-5-32-544)" << false;
    QTest::newRow("el sistema y los administradores") << "D:P(A;;FA;;;%1)(A;;FA;;;SY)(A;;FA;;;BA)"
                                                      << "" << true;
    QTest::newRow("una negación") << "D:P(D;;FA;;;WD)(A;;FA;;;%1)"
                                  << "" << true;
}

void TestWinJournal::existingFileNotTheUsersAlone()
{
    QFETCH(QString, sddl);
    QFETCH(QString, cause);
    journal::Ejecucion first(m_diario, QStringLiteral("Borrar"), QStringLiteral("anterior"));
    QCOMPARE(first.terminar(), QString());
    const QByteArray before = readAll(archivo());
    const QString sid = userSidText();
    QVERIFY(setSecurity(archivo(), QString(sddl).replace(QLatin1String("%1"), sid)));
    const QString securityBefore = security(archivo());
    QVERIFY(securityBefore != QStringLiteral("<unreadable>"));
    // Wine keeps only what a Unix owner and mode can say: an entry for a
    // group of its own, a missing list or another owner do not stay.
    QFETCH(bool, representable);
    if (!representable && securityBefore.startsWith(QStringLiteral("O:%1D:").arg(sid)) &&
        !securityBefore.contains(QLatin1String(";;;BU)")))
        QSKIP(qPrintable(QStringLiteral("the system did not keep this access list: ") + securityBefore));

    const QString why = platform::appendPrivateLine(archivo(), "{\"x\":1}", std::chrono::milliseconds(500));
    QCOMPARE(why, cause);
    QCOMPARE(readAll(archivo()), cause.isEmpty() ? before + "{\"x\":1}\n" : before);
    QCOMPARE(security(archivo()), securityBefore);
    QCOMPARE(entries(journal::carpeta()), QStringList{QFileInfo(archivo()).fileName()});
}

// A removal whose process is ended by TerminateProcess between its opening
// line and its record: the opening line is on disk, and --diario shows
// the run as interrupted.
void TestWinJournal::killedMidRemoval()
{
    QProcess removal;
    removal.start(binary("tqv_win_helper.exe"), {QStringLiteral("a-medias"), numero});
    QVERIFY(removal.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(removal.canReadLine() || removal.state() != QProcess::Running, 60000);
    QCOMPARE(removal.readLine().trimmed(), QByteArray("abierto"));
    removal.kill();
    QVERIFY(removal.waitForFinished(30000));
    QCOMPARE(removal.exitStatus(), QProcess::CrashExit);

    QCOMPARE(lines(archivo()).size(), 1);
    const Run shown = run(binary("tarquelvimostan.exe"), {QStringLiteral("--diario")});
    QCOMPARE(shown.status, 0);
    QVERIFY2(shown.out.startsWith(QStringLiteral("Despacho \"%1\" (Borrar): interrumpido; el programa terminó sin "
                                                 "registrar cómo siguió\r\n")
                                      .arg(numero)),
             qPrintable(shown.out));
    QVERIFY2(shown.out.contains(QStringLiteral("  Fin:                desconocido\r\n")), qPrintable(shown.out));
    // The next removal's record goes in after it.
    journal::Ejecucion after(m_diario, QStringLiteral("Borrar"), numero);
    QCOMPARE(after.terminar(), QString());
    QCOMPARE(lines(archivo()).size(), 2);
}

// A description that holds a Windows path and a line break (a system
// message can carry one): --diario shows the break as an escape and the
// path's backslashes single, as the path is written; --json keeps the text
// exactly.
void TestWinJournal::windowsPathsShownAsWritten()
{
    const QString desk = QStringLiteral("C:\\ProgramData\\Corvalith\\QvxMain.ini");
    const QString why = QStringLiteral("No se puede leer el archivo de parámetros «%1»: El proceso no tiene acceso al "
                                       "archivo\r\nporque está siendo utilizado por otro proceso.")
                            .arg(desk);
    const QString missing = QStringLiteral("\\\\servidor\\retornos\\C%1.RET").arg(numero);
    {
        journal::Ejecucion r(m_diario, QStringLiteral("Borrar"), numero);
        r.validacion(true);
        r.errorBorrado(5001, why);
        r.borrado(false);
        r.faltaOrigen(missing);
        QCOMPARE(r.terminar(), QString());
    }
    const Run shown = run(binary("tarquelvimostan.exe"), {QStringLiteral("--diario")});
    QCOMPARE(shown.status, 0);
    QVERIFY2(shown.out.contains(QStringLiteral("  Error del borrado:  error 5001 (\"No se puede leer el archivo de "
                                               "parámetros «C:\\ProgramData\\Corvalith\\QvxMain.ini»: El proceso no "
                                               "tiene acceso al archivo\\r\\nporque está siendo utilizado por otro "
                                               "proceso.\")\r\n")),
             qPrintable(shown.out));
    QVERIFY2(
        shown.out.contains(QStringLiteral("  Falta el origen:    \\\\servidor\\retornos\\C%1.RET\r\n").arg(numero)),
        qPrintable(shown.out));
    QVERIFY2(!shown.out.contains(QStringLiteral("\\\\P")), qPrintable(shown.out));

    const Run json = run(binary("tarquelvimostan.exe"), {QStringLiteral("--diario"), QStringLiteral("--json")});
    QCOMPARE(json.status, 0);
    const QJsonObject back = parseObject(json.out.trimmed().toUtf8());
    QCOMPARE(back.value(QLatin1String("error_borrado")).toObject().value(QLatin1String("descripcion")).toString(), why);
}

void TestWinJournal::lockHeldByAnotherProcess_data()
{
    QTest::addColumn<bool>("releasedMeanwhile");
    QTest::newRow("held throughout, the holder suspended") << false;
    QTest::newRow("released during the wait") << true;
}

void TestWinJournal::lockHeldByAnotherProcess()
{
    QFETCH(bool, releasedMeanwhile);
    {
        journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), QStringLiteral("anterior"));
        QCOMPARE(run.terminar(), QString());
    }
    m_syslog.datagrams();
    QProcess holder;
    holder.start(binary("tqv_win_helper.exe"), {QStringLiteral("bloquear-diario"), archivo()});
    QVERIFY(holder.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() != QProcess::Running, 60000);
    QCOMPARE(holder.readLine().trimmed(), QByteArray("bloqueado"));
    const auto stop = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(30000);
    });
    // A holder that no longer runs at all still holds the lock.
    if (!releasedMeanwhile)
        QVERIFY(suspend(quint32(holder.processId())) > 0);

    // What the window's thread does meanwhile: its timers keep firing.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    if (releasedMeanwhile)
        QTimer::singleShot(400, [&] {
            holder.kill();
            holder.waitForFinished(30000);
        });
    QElapsedTimer clock;
    clock.start();
    journal::Ejecucion blocked(m_diario, QStringLiteral("Borrar"), numero);
    blocked.validacion(true);
    blocked.borrado(true);
    const QString aviso = blocked.terminar();
    const qint64 waited = clock.elapsed();
    tick.stop();
    QVERIFY2(ticks > 0, "the wait for the lock kept the thread's events waiting");
    // The record reached the system log either way.
    const QStringList sent = m_syslog.datagrams();
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.at(0).contains(QStringLiteral("despacho=\"%1\"").arg(numero)), qPrintable(sent.value(0)));
    if (releasedMeanwhile) {
        QCOMPARE(aviso, QString());
        QCOMPARE(lines(archivo()).size(), 2);
        return;
    }
    QVERIFY2(aviso.contains(QStringLiteral("el archivo sigue bloqueado por otro proceso tras esperar 2 s")),
             qPrintable(aviso));
    QVERIFY2(aviso.startsWith(QStringLiteral("No se pudo escribir en el diario de borrados «%1»").arg(archivo())),
             qPrintable(aviso));
    QVERIFY2(waited >= 1900, qPrintable(QString::number(waited)));
    QCOMPARE(lines(archivo()).size(), 1);

    holder.kill();
    QVERIFY(holder.waitForFinished(30000));
    journal::Ejecucion after(m_diario, QStringLiteral("Borrar"), numero);
    QCOMPARE(after.terminar(), QString());
    QCOMPARE(lines(archivo()).size(), 2);
}

QTEST_GUILESS_MAIN(TestWinJournal)
#include "tst_win_journal.moc"
