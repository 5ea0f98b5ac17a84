// The program's command line as main() reads it, before any application
// object exists.
#include "app/CommandLine.h"

#include <QtTest/QtTest>

Q_DECLARE_METATYPE(app::Request)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void helpListsEveryOption();
};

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
    QTest::newRow("help first") << QStringList{"--help", "--version"} << R::Help << "";
    QTest::newRow("version first") << QStringList{"-v", "-h"} << R::Version << "";
    // Qt's own window options stay QApplication's.
    QTest::newRow("-platform") << QStringList{"-platform", "offscreen"} << R::Window << "";
    QTest::newRow("--platform=") << QStringList{"--platform=offscreen"} << R::Window << "";
    QTest::newRow("-style, -reverse") << QStringList{"-style", "fusion", "-reverse"} << R::Window << "";
    QTest::newRow("-platform, --version") << QStringList{"-platform", "offscreen", "--version"} << R::Version << "";
    QTest::newRow("-qwindowtitle") << QStringList{"-qwindowtitle", "Aduana"} << R::Window << "";
    // Errors.
    QTest::newRow("unknown long") << QStringList{"--diaro"} << R::Error << "opción desconocida: --diaro";
    QTest::newRow("unknown short") << QStringList{"-x"} << R::Error << "opción desconocida: -x";
    QTest::newRow("letters run together") << QStringList{"-hv"} << R::Error << "opción desconocida: --hv";
    QTest::newRow("unknown beside help") << QStringList{"--help", "--nada"} << R::Error << "opción desconocida: --nada";
    QTest::newRow("argument") << QStringList{"12345ABCD123456Z"} << R::Error
                              << "el programa no recibe argumentos: 12345ABCD123456Z";
    QTest::newRow("value for a switch") << QStringList{"--help=1"} << R::Error << "help";
    QTest::newRow("Qt option missing its value") << QStringList{"-platform"} << R::Error << "platform";
    QTest::newRow("NUL and control characters")
        << QStringList{QStringLiteral("--a\u0001b")} << R::Error << QStringLiteral("opción desconocida: --a\u0001b");
    QTest::newRow("lone surrogate") << QStringList{QString(QChar(0xD800))} << R::Error
                                    << "el programa no recibe argumentos";
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(app::Request, request);
    QFETCH(QString, error);
    const app::Parsed parsed = app::parseCommandLine(QStringList{QStringLiteral("tarquelvimostan")} + args);
    QCOMPARE(parsed.request, request);
    if (error.isEmpty())
        QVERIFY(parsed.error.isEmpty());
    else
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
}

void TestCommandLine::helpListsEveryOption()
{
    const QString help = app::helpText();
    QVERIFY(help.startsWith(QStringLiteral("Uso: tarquelvimostan [opciones]\n")));
    for (const char *option : {"-h, --help", "-v, --version"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    // Qt's hidden window options are not the program's to document.
    QVERIFY(!help.contains(QStringLiteral("-platform")));
    QVERIFY(app::versionText().startsWith(QStringLiteral("Tarquelvimostan 1.1.0\nQt ")));
}

QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
