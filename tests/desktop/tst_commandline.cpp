// The program's command line as main() reads it, before any application
// object exists.
#include "app/CommandLine.h"
// Only the component's documented limits, not the component itself.
#include "../../components/qvxmain/QvxMain.h"

#include <QtTest/QtTest>

// Lets app::Request travel as a column of test data and come back through QFETCH.
Q_DECLARE_METATYPE(app::Request)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void diario_data();
    void diario();
    void helpListsEveryOption();
};

// The error column holds a fragment that the message must contain; an empty one means that the
// message must be empty too. Request::Window is the answer when no option asks for anything else.
void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<app::Request>("request");
    QTest::addColumn<QString>("error");
    using R = app::Request;
    QTest::newRow("nothing") << QStringList{} << R::Window << "";
    QTest::newRow("--help") << QStringList{"--help"} << R::Help << "";
    QTest::newRow("-h") << QStringList{"-h"} << R::Help << "";
    QTest::newRow("--version") << QStringList{"--version"} << R::Version << "";
    QTest::newRow("-v") << QStringList{"-v"} << R::Version << "";
    // Of two valid requests the one written first wins, as this row and the next show from both
    // sides.
    QTest::newRow("help first") << QStringList{"--help", "--version"} << R::Help << "";
    QTest::newRow("version first") << QStringList{"-v", "-h"} << R::Version << "";
    // Qt's own window options stay QApplication's.
    QTest::newRow("-platform") << QStringList{"-platform", "offscreen"} << R::Window << "";
    QTest::newRow("--platform=") << QStringList{"--platform=offscreen"} << R::Window << "";
    QTest::newRow("-style, -reverse") << QStringList{"-style", "fusion", "-reverse"} << R::Window << "";
    QTest::newRow("-platform, --version") << QStringList{"-platform", "offscreen", "--version"} << R::Version << "";
    // "Aduana" is the value of the Qt option, so it must not be refused as a stray argument.
    QTest::newRow("-qwindowtitle") << QStringList{"-qwindowtitle", "Aduana"} << R::Window << "";
    // Errors.
    QTest::newRow("unknown long") << QStringList{"--diaro"} << R::Error << "opción desconocida: --diaro";
    QTest::newRow("unknown short") << QStringList{"-x"} << R::Error << "opción desconocida: -x";
    // A single dash introduces a whole name, not a run of letters: -hv is read as the one option
    // "hv", and the message writes it with two dashes. The same reading makes -diario work in
    // diario_data.
    QTest::newRow("letters run together") << QStringList{"-hv"} << R::Error << "opción desconocida: --hv";
    // An unknown option outweighs a valid request, even one that stands before it.
    QTest::newRow("unknown beside help") << QStringList{"--help", "--nada"} << R::Error << "opción desconocida: --nada";
    QTest::newRow("argument") << QStringList{"12345ABCD123456Z"} << R::Error
                              << "el programa no recibe argumentos: 12345ABCD123456Z";
    // Here and in the next row only the option's name is required of the message, not its wording.
    QTest::newRow("value for a switch") << QStringList{"--help=1"} << R::Error << "help";
    QTest::newRow("Qt option missing its value") << QStringList{"-platform"} << R::Error << "platform";
    QTest::newRow("NUL and control characters")
        << QStringList{QStringLiteral("--a\u0001b")} << R::Error << QStringLiteral("opción desconocida: --a\u0001b");
    // Half of a surrogate pair is not valid text by itself, so the row asks only for the fixed
    // part of the message.
    QTest::newRow("lone surrogate") << QStringList{QString(QChar(0xD800))} << R::Error
                                    << "el programa no recibe argumentos";
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(app::Request, request);
    QFETCH(QString, error);
    // The list is shaped like argv: the program's name comes first and is not taken as an
    // argument.
    const app::Parsed parsed = app::parseCommandLine(QStringList{QStringLiteral("tarquelvimostan")} + args);
    QCOMPARE(parsed.request, request);
    if (error.isEmpty())
        QVERIFY(parsed.error.isEmpty());
    else
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
}

// Covers the count, its default of 20, the --json switch, and the order in which they may stand.
// Valid rows are compared in all columns, error rows only in the request and the message.
void TestCommandLine::diario_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<app::Request>("request");
    QTest::addColumn<int>("registros");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("error");
    using R = app::Request;
    QTest::newRow("no count") << QStringList{"--diario"} << R::Diario << 20 << false << "";
    QTest::newRow("-diario") << QStringList{"-diario"} << R::Diario << 20 << false << "";
    QTest::newRow("count after it") << QStringList{"--diario", "5"} << R::Diario << 5 << false << "";
    QTest::newRow("count with =") << QStringList{"--diario=7"} << R::Diario << 7 << false << "";
    // Leading zeros are dropped and the number stays decimal: 007 is 7.
    QTest::newRow("leading zeros") << QStringList{"--diario", "007"} << R::Diario << 7 << false << "";
    QTest::newRow("one") << QStringList{"--diario", "1"} << R::Diario << 1 << false << "";
    // The top of the accepted range, the largest 32-bit int; the "too large" row below is one
    // more.
    QTest::newRow("largest int") << QStringList{"--diario", "2147483647"} << R::Diario << 2147483647 << false << "";
    QTest::newRow("--json after") << QStringList{"--diario", "--json"} << R::Diario << 20 << true << "";
    QTest::newRow("--json before") << QStringList{"--json", "--diario"} << R::Diario << 20 << true << "";
    QTest::newRow("--json between") << QStringList{"--diario", "3", "--json"} << R::Diario << 3 << true << "";
    QTest::newRow("--json, then count") << QStringList{"--json", "--diario", "3"} << R::Diario << 3 << true << "";
    QTest::newRow("Qt option first") << QStringList{"-platform", "offscreen", "--diario", "4"} << R::Diario << 4
                                     << false << "";
    // The value of a Qt option is never taken for the count.
    QTest::newRow("Qt option after") << QStringList{"--diario", "-qwindowtitle", "9"} << R::Diario << 20 << false << "";
    // --help decides the request, yet the count beside it is still parsed and stored as 5.
    QTest::newRow("help first") << QStringList{"--help", "--diario", "5"} << R::Help << 5 << false << "";
    QTest::newRow("diario first") << QStringList{"--diario", "5", "--version"} << R::Diario << 5 << false << "";
    // Errors.
    const QString bad = QStringLiteral("--diario espera un número entero de registros, de 1 en adelante: «%1»");
    // bad stays a template, and arg() returns a filled copy: bad.arg("0") ends in «0». The
    // rejected text is quoted exactly as typed, blanks and line feeds included. The 20 and false
    // in the error rows only fill their columns, since diario() does not compare them when an
    // error is expected.
    QTest::newRow("zero") << QStringList{"--diario", "0"} << R::Error << 20 << false << bad.arg("0");
    // A minus sign after --diario is read as a bad count and not as an unknown option, so the
    // operator gets the message about counts.
    QTest::newRow("negative") << QStringList{"--diario", "-3"} << R::Error << 20 << false << bad.arg("-3");
    QTest::newRow("negative with =") << QStringList{"--diario=-3"} << R::Error << 20 << false << bad.arg("-3");
    QTest::newRow("not a number") << QStringList{"--diario", "veinte"} << R::Error << 20 << false << bad.arg("veinte");
    QTest::newRow("empty") << QStringList{"--diario", ""} << R::Error << 20 << false << bad.arg("");
    QTest::newRow("empty with =") << QStringList{"--diario="} << R::Error << 20 << false << bad.arg("");
    QTest::newRow("sign") << QStringList{"--diario", "+5"} << R::Error << 20 << false << bad.arg("+5");
    QTest::newRow("fraction") << QStringList{"--diario", "2.5"} << R::Error << 20 << false << bad.arg("2.5");
    QTest::newRow("line feed after") << QStringList{"--diario", "5\n"} << R::Error << 20 << false << bad.arg("5\n");
    QTest::newRow("blank") << QStringList{"--diario", " 5"} << R::Error << 20 << false << bad.arg(" 5");
    QTest::newRow("too large") << QStringList{"--diario", "2147483648"} << R::Error << 20 << false
                               << bad.arg("2147483648");
    // U+0665 counts as a digit in Unicode but is not one of 0 to 9, so it is refused.
    QTest::newRow("other digits") << QStringList{"--diario", QStringLiteral("\u0665")} << R::Error << 20 << false
                                  << bad.arg(QStringLiteral("\u0665"));
    // The text must be judged whole: reading that stopped at the NUL would see a valid 5.
    QTest::newRow("NUL and control characters")
        << QStringList{"--diario", QStringLiteral("5") + QChar(0) + QStringLiteral("\u0001")} << R::Error << 20 << false
        << bad.arg(QStringLiteral("5") + QChar(0) + QStringLiteral("\u0001"));
    QTest::newRow("lone surrogate") << QStringList{"--diario", QString(QChar(0xD800))} << R::Error << 20 << false
                                    << bad.arg(QString(QChar(0xD800)));
    // Each count is valid alone; giving the option twice is the error.
    QTest::newRow("two counts") << QStringList{"--diario", "2", "--diario", "3"} << R::Error << 20 << false
                                << "--diario lleva un solo número de registros";
    // The count has to follow --diario directly. With --json in between, the 5 is a stray
    // argument.
    QTest::newRow("count not after it") << QStringList{"--diario", "--json", "5"} << R::Error << 20 << false
                                        << "el programa no recibe argumentos: 5";
    QTest::newRow("--json alone") << QStringList{"--json"} << R::Error << 20 << false
                                  << "--json sólo se usa junto con --diario";
    // The rule about --json is checked even when --help would otherwise win.
    QTest::newRow("--json with --help") << QStringList{"--help", "--json"} << R::Error << 20 << false
                                        << "--json sólo se usa junto con --diario";
    // Unlike -3 above, this token after --diario is treated as an option, and the error is that it
    // carries a value.
    QTest::newRow("value for --json") << QStringList{"--diario", "--json=1"} << R::Error << 20 << false << "json";
    // A bare -- ends the options, so the --diario after it is a plain argument.
    QTest::newRow("after --") << QStringList{"--", "--diario"} << R::Error << 20 << false
                              << "el programa no recibe argumentos: --diario";
}

void TestCommandLine::diario()
{
    QFETCH(QStringList, args);
    QFETCH(app::Request, request);
    QFETCH(int, registros);
    QFETCH(bool, json);
    QFETCH(QString, error);
    const app::Parsed parsed = app::parseCommandLine(QStringList{QStringLiteral("tarquelvimostan")} + args);
    QCOMPARE(parsed.request, request);
    if (error.isEmpty()) {
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QCOMPARE(parsed.registros, registros);
        QCOMPARE(parsed.json, json);
    } else {
        // The count and the json flag are left unchecked here, because an error result promises
        // only its request and its message.
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
    }
}

// Ties the help text to the options and to the limits in the component's header, so that a changed
// constant with an unchanged help text fails here.
void TestCommandLine::helpListsEveryOption()
{
    const QString help = app::helpText();
    QVERIFY(help.startsWith(QStringLiteral("Uso: tarquelvimostan [opciones]\n")));
    for (const char *option : {"-h, --help", "-v, --version", "--diario [N]", "--json"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    QVERIFY(help.contains(QStringLiteral("$XDG_STATE_HOME/tarquelvimostan/diario-AAAA-MM.jsonl")));
    QVERIFY(help.contains(QStringLiteral("$XDG_CACHE_HOME/tarquelvimostan/number-font")));
    // The parameter file's time limits, each on a line of its own with the
    // component's own default, and the range the component accepts.
    const QStringList lines = help.split(QLatin1Char('\n'));
    for (const auto &[key, seconds] : {std::pair{"timeout_conexion", qvx::defaultTimeoutConexion},
                                       std::pair{"timeout_bloqueo", qvx::defaultTimeoutBloqueo},
                                       std::pair{"timeout_sentencia", qvx::defaultTimeoutSentencia}}) {
        // The two leading spaces and the one after the key bind the match to the start of an
        // entry, so a mention in running text or a longer key does not count.
        const QString start = QStringLiteral("  %1 ").arg(QLatin1String(key));
        const auto line =
            std::find_if(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(start); });
        // Must come before the next check, which dereferences the iterator.
        QVERIFY2(line != lines.cend(), key);
        QVERIFY2(line->contains(QStringLiteral("(%1 si no se indica)").arg(seconds)), qPrintable(*line));
    }
    QVERIFY(help.contains(QStringLiteral("de 0 (sin límite) a %1").arg(qvx::maxTimeout)));
    // Qt's hidden window options are not the program's to document.
    QVERIFY(!help.contains(QStringLiteral("-platform")));
    // Only the start is compared, since the Qt version that follows depends on the machine.
    QVERIFY(app::versionText().startsWith(QStringLiteral("Tarquelvimostan 1.1.0\nQt ")));
}

// No application object is made, which holds parseCommandLine() and helpText() to working without
// one, as main() needs them to.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
