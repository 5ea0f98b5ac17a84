// The numeric test and the number check built on it, under two regional
// settings: the C locale, and Argentina's "," decimal, "." group and "$".
#include "removal/Mod_Main.h"
#include "removal/NumericTest.h"

#include <QtTest/QtTest>

using platform::RegionalSettings;

namespace
{
// The generic currency sign stands in the currency place here, so "$" means nothing under these
// settings: "$123" fails in C and passes in Argentina.
RegionalSettings cLocale() { return RegionalSettings{QStringLiteral("."), QStringLiteral(","), QStringLiteral("¤")}; }
// One code point as a string. QString::fromUcs4() would take a leading
// U+FEFF for a byte-order mark and drop it.
QString character(char32_t code) { return QStringView(QChar::fromUcs4(code)).toString(); }
// Decimal and group marks are the reverse of cLocale(), so one text can get opposite answers:
// "1,234.5" passes in C and fails here, "1.234,5" the other way round.
RegionalSettings argentina() { return RegionalSettings{QStringLiteral(","), QStringLiteral("."), QStringLiteral("$")}; }
} // namespace

// Qt Test runs each private slot as a test and pairs it by name with the slot ending in _data,
// which fills its rows first. Renaming one of a pair without the other leaves the test without its
// table.
class TestNumeric : public QObject
{
    Q_OBJECT

private slots:
    void numericForms_data();
    void numericForms();
    void fromLocale();
    void numberCheck_data();
    void numberCheck();
    void numberCheckWritesOneLine();
};

// Each row holds a text and the answer expected under each of the two settings. The column names
// and types must match the QFETCH calls in numericForms(), which look them up at run time.
void TestNumeric::numericForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("inC");
    QTest::addColumn<bool>("inAr");

    QTest::newRow("digits") << "12345" << true << true;
    QTest::newRow("one digit") << "7" << true << true;
    QTest::newRow("blanks around") << " 1234 " << true << true;
    QTest::newRow("tab before") << "\t1234" << true << true;
    QTest::newRow("leading plus") << "+1234" << true << true;
    QTest::newRow("leading minus") << "-1234" << true << true;
    QTest::newRow("minus and five digits") << "-12345" << true << true;
    QTest::newRow("trailing minus") << "1234-" << true << true;
    QTest::newRow("trailing plus") << "1234+" << true << true;
    // Parentheses do the work of a sign, so they must come as a pair and cannot be combined with
    // another one: "(1234)" passes, "(-123)" fails.
    QTest::newRow("parentheses") << "(1234)" << true << true;
    QTest::newRow("unclosed parenthesis") << "(1234" << false << false;
    QTest::newRow("closing parenthesis only") << "1234)" << false << false;
    QTest::newRow("sign inside parentheses") << "(-123)" << false << false;
    QTest::newRow("two signs") << "-+123" << false << false;
    QTest::newRow("sign both ends") << "-123-" << false << false;
    QTest::newRow("exponent") << "1E+02" << true << true;
    QTest::newRow("small exponent") << "1e5" << true << true;
    QTest::newRow("negative exponent") << "12E-3" << true << true;
    // An exponent needs digits on both sides of the E: "1e5" passes, while "12E+" and "E5" do not.
    QTest::newRow("exponent without digits") << "12E+" << false << false;
    QTest::newRow("exponent alone") << "E5" << false << false;
    QTest::newRow("hex") << "&HFFF" << true << true;
    QTest::newRow("hex small") << "&hff" << true << true;
    QTest::newRow("hex no digits") << "&H" << false << false;
    QTest::newRow("hex bad digit") << "&HFG" << false << false;
    QTest::newRow("octal") << "&O17" << true << true;
    QTest::newRow("octal bad digit") << "&O18" << false << false;
    QTest::newRow("ampersand other") << "&X12" << false << false;
    // Group sizes are not checked. In Argentina the point in "12.50" is a group mark with two
    // digits after it, and the text still passes.
    QTest::newRow("point decimal") << "12.50" << true << true; // a group separator in Ar
    QTest::newRow("comma decimal") << "12,50" << true << true; // a group separator in C
    // In C the first point is the decimal mark and a second one is refused; in Argentina both are
    // group marks, which may repeat.
    QTest::newRow("point groups") << "1.234.567" << false << true;
    QTest::newRow("comma groups") << "1,234,567" << true << false;
    // A group mark may not follow the decimal mark. C reads the point as decimal and then meets a
    // comma, so it refuses; Argentina reads a group and then the decimal.
    QTest::newRow("groups then decimal ar") << "1.234,5" << false << true;
    QTest::newRow("groups then decimal c") << "1,234.5" << true << false;
    // A number may begin with the decimal mark but not with a group mark, so ".5" and the "," row
    // after it swap answers between the settings.
    QTest::newRow("leading decimal c") << ".5" << true << false;
    QTest::newRow("leading group") << ",5" << false << true;
    // One currency symbol may stand before or after the digits, also behind a sign. A second one
    // fails, as "$1$" shows.
    QTest::newRow("dollar") << "$123" << false << true;
    QTest::newRow("dollar after") << "123$" << false << true;
    QTest::newRow("minus dollar") << "-$12" << false << true;
    QTest::newRow("two dollars") << "$1$" << false << false;
    // From here to the parentheses row no text has a digit. Marks that are allowed around a number
    // do not make one by themselves.
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("blanks only") << "   " << false << false;
    QTest::newRow("sign only") << "-" << false << false;
    QTest::newRow("separator only") << "." << false << false;
    QTest::newRow("comma only") << "," << false << false;
    QTest::newRow("currency only") << "$" << false << false;
    QTest::newRow("parentheses only") << "()" << false << false;
    QTest::newRow("letter") << "A" << false << false;
    QTest::newRow("letters among digits") << "12A45" << false << false;
    QTest::newRow("inner blank") << "12 45" << false << false;
    // Unicode classes this character and the fullwidth one below as decimal digits, so a test
    // built on QChar::isDigit() would accept them. The numeric test takes ASCII digits.
    QTest::newRow("arabic-indic digit") << QString(QChar(0x0663)) << false << false;
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11)) << false << false;
}

void TestNumeric::numericForms()
{
    QFETCH(QString, text);
    QFETCH(bool, inC);
    QFETCH(bool, inAr);
    QCOMPARE(platform::isNumeric(text, cLocale()), inC);
    QCOMPARE(platform::isNumeric(text, argentina()), inAr);
}

// The settings come from Qt's own locale data for the named language and country, not from the
// machine running the test. The last two checks show that the separators read this way steer
// isNumeric() just as the hand-built argentina() does.
void TestNumeric::fromLocale()
{
    const RegionalSettings ar = RegionalSettings::fromLocale(QLocale(QLocale::Spanish, QLocale::Argentina));
    QCOMPARE(ar.decimalSeparator, QStringLiteral(","));
    QCOMPARE(ar.groupSeparator, QStringLiteral("."));
    QCOMPARE(ar.currencySymbol, QStringLiteral("$"));
    QVERIFY(platform::isNumeric(QStringLiteral("1.234,5"), ar));
    QVERIFY(!platform::isNumeric(QStringLiteral("1,234.5"), ar));
}

// The rows bear out this layout of sixteen characters: five that form a number, four free ones,
// six that form a number, and a last one that is not a digit. "12345ABCD123456Z" splits into
// 12345, ABCD, 123456 and Z.
void TestNumeric::numberCheck_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("inC");
    QTest::addColumn<bool>("inAr");

    QTest::newRow("well formed") << "12345ABCD123456Z" << true << true;
    QTest::newRow("digit last") << "12345ABCD1234567" << false << false;
    QTest::newRow("placeholder") << "#####@@@@######@" << false << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("15 characters") << "12345ABCD12345Z" << false << false;
    QTest::newRow("17 characters") << "12345ABCD123456ZZ" << false << false;
    QTest::newRow("blank last") << "12345ABCD123456 " << true << true;
    QTest::newRow("free middle punctuation") << "12345'; -123456Z" << true << true;
    QTest::newRow("free middle blanks") << "12345    123456Z" << true << true;
    QTest::newRow("free middle digits") << "123456789123456Z" << true << true;
    QTest::newRow("non-ASCII letter last") << "12345ABCD123456Ñ" << true << true;
    QTest::newRow("non-ASCII middle") << "12345ÁÉÍÓ123456Z" << true << true;
    // This letter takes two UTF-16 units, so the string has size 17 but sixteen characters. The
    // length rule counts characters; comparing QString::size() with 16 would refuse this row.
    QTest::newRow("astral letter is one character")
        << QStringLiteral("12345ABCD123456") + QString::fromUcs4(U"\U0001D400", 1) << true << true;
    QTest::newRow("astral letter, 17 characters")
        << QStringLiteral("12345ABCD123456Z") + QString::fromUcs4(U"\U0001D400", 1) << false << false;
    // The two number pieces go through the numeric test, so blanks, signs, exponents, hex and
    // parentheses count as long as the piece keeps its width of five or six.
    QTest::newRow("blank and four digits first") << " 1234ABCD123456Z" << true << true;
    QTest::newRow("exponent first") << "1E+02ABCD123456Z" << true << true;
    QTest::newRow("hex first") << "&HFFFABCD123456Z" << true << true;
    QTest::newRow("minus and five digits second") << "12345ABCD-12345Z" << true << true;
    QTest::newRow("parentheses second") << "12345ABCD(1234)Z" << true << true;
    // The pieces are 33333, then backslash, quote, O and R as the free middle, then " 1E+02" as a
    // number, then "#". A quote can thus pass the check, and it is the statement text that has to
    // double it.
    QTest::newRow("exponent with blank second") << "33333\\'OR 1E+02#" << true << true;
    // The second piece is "12.3,4": in C a group mark after the decimal, in Argentina a group and
    // then the decimal.
    QTest::newRow("group after decimal second") << "12345ABCD12.3,4Z" << false << true;
    QTest::newRow("point decimal second") << "12345ABCD12.345Z" << true << true; // groups in Ar
    QTest::newRow("comma decimal first") << "12,34ABCD123456Z" << true << true;
    QTest::newRow("dollar first") << "$1234ABCD123456Z" << false << true;
    QTest::newRow("letter in first") << "1234XABCD123456Z" << false << false;
    QTest::newRow("letter in second") << "12345ABCD12345XZ" << false << false;

    // Half a character or a control character fails wherever it stands,
    // free positions included; the same position with a whole character
    // passes (the rows above).
    const QString base = QStringLiteral("12345ABCD123456Z");
    // Positions count from one, as in the row names. One UTF-16 unit is replaced in a copy of the
    // base, so the length stays sixteen and cannot be the reason for a failure.
    const auto at = [&base](qsizetype position, QChar c) {
        QString n = base;
        n[position - 1] = c;
        return n;
    };
    // Positions 6 to 9 are the free middle and 16 is the last character. The numeric test does not
    // look at them, so the refusal has to come from the check on characters.
    for (qsizetype position : {6, 7, 8, 9, 16}) {
        QTest::addRow("lone high surrogate at %lld", qlonglong(position))
            << at(position, QChar(0xD83D)) << false << false;
        QTest::addRow("lone low surrogate at %lld", qlonglong(position))
            << at(position, QChar(0xDC00)) << false << false;
    }
    QTest::newRow("low then high surrogate")
        << QStringLiteral("12345A") + QChar(0xDC00) + QChar(0xD83D) + QStringLiteral("123456Z") << false << false;
    // Apart from the two surrogates this row is well formed: sixteen units, with "     1" as a
    // valid second number. The low byte of 0xD827 is 0x27, the code of a single quote, so a
    // conversion that kept just the low bytes would turn both into quotes.
    QTest::newRow("8-bit quote by a lone surrogate")
        << QStringLiteral("12345") + QChar(0xD827) + QStringLiteral("OR") + QChar(0xD827) + QStringLiteral("     1 ")
        << false << false;
    QTest::newRow("lone surrogate, quote and NUL last")
        << QStringLiteral("12345") + QChar(0xD83D) + QStringLiteral("'OR 1E+2 ") + QChar(0) << false << false;
    // The list samples the C0 controls, DEL, and the C1 range, which ends at 0x9F.
    const QList<QPair<const char *, char16_t>> controls{
        {"NUL", 0x00}, {"SOH", 0x01}, {"tab", 0x09}, {"LF", 0x0A},  {"CR", 0x0D},
        {"ESC", 0x1B}, {"DEL", 0x7F}, {"NEL", 0x85}, {"APC", 0x9F},
    };
    for (const auto &[name, code] : controls) {
        QTest::addRow("%s in the middle", name) << at(7, QChar(code)) << false << false;
        QTest::addRow("%s last", name) << at(16, QChar(code)) << false << false;
    }
    // Unicode noncharacters fail wherever they stand: the thirty-two of
    // U+FDD0 to U+FDEF, and the last two code points of every plane, a
    // surrogate pair outside the BMP.
    for (char32_t code = 0xFDD0; code <= 0xFDEF; ++code)
        QTest::addRow("U+%04X in the middle", uint(code)) << at(7, QChar(code)) << false << false;
    for (const char32_t code : {0xFDD0u, 0xFDD1u, 0xFDEFu, 0xFFFEu, 0xFFFFu})
        QTest::addRow("U+%04X last", uint(code)) << at(16, QChar(char16_t(code))) << false << false;
    // The shift binds tighter than the OR, so plane 1 with 0xFFFE gives 0x1FFFE. Seventeen planes
    // with two code points each make 34 values, each tried in the middle and last.
    for (char32_t plane = 0; plane <= 0x10; ++plane)
        for (const char32_t low : {0xFFFEu, 0xFFFFu}) {
            const char32_t code = plane << 16 | low;
            const QString c = character(code);
            // Six characters, the noncharacter and nine more make sixteen whether it takes one
            // unit or two, so the length rule is met in every plane.
            QTest::addRow("U+%04X in the middle", uint(code))
                << QStringLiteral("12345A") + c + QStringLiteral("CD123456Z") << false << false;
            QTest::addRow("U+%04X last", uint(code)) << QStringLiteral("12345ABCD123456") + c << false << false;
        }
    // Their neighbours are characters and pass.
    for (const char32_t code : {0xFDCFu, 0xFDF0u, 0xFFFDu, 0x1FFFDu, 0x10FFFDu, 0x20000u})
        QTest::addRow("U+%04X in the middle", uint(code))
            << QStringLiteral("12345A") + character(code) + QStringLiteral("CD123456Z") << true << true;
    // The numeric test alone accepts "\t1234", as the "tab before" row shows. The number check
    // still refuses it, because a control character is barred in the number pieces too.
    QTest::newRow("tab before the first piece") << "\t1234ABCD123456Z" << false << false;
    QTest::newRow("CR LF in the middle") << "12345A\r\nD123456Z" << false << false;
    // Characters that look alike but are no controls still pass.
    QTest::newRow("no-break space in the middle") << at(7, QChar(0x00A0)) << true << true;
    QTest::newRow("line separator in the middle") << at(7, QChar(0x2028)) << true << true;
    QTest::newRow("astral pair in the middle")
        << QStringLiteral("12345A") + QString::fromUcs4(U"\U0001F600", 1) + QStringLiteral("CD123456Z") << true << true;
}

// The log must repeat the number unchanged, even a malformed one, between a leading CR LF and the
// verdict. Under the second settings the returned value is what gets compared.
void TestNumeric::numberCheck()
{
    QFETCH(QString, number);
    QFETCH(bool, inC);
    QFETCH(bool, inAr);
    platform::MemoryTextBox log;
    QCOMPARE(Mod_Main::ValidarDespacho(number, log, cLocale(), nullptr), inC);
    QCOMPARE(log.text(), QStringLiteral("\r\n") + number +
                             (inC ? QStringLiteral(" validacion OK") : QStringLiteral(" validacion Falló")));
    log.setText(QString());
    QCOMPARE(Mod_Main::ValidarDespacho(number, log, argentina(), nullptr), inAr);
}

// The new line goes after the text already in the box. The leading blank and the small z come out
// as they went in, so the number is neither trimmed nor put in upper case.
void TestNumeric::numberCheckWritesOneLine()
{
    platform::MemoryTextBox log;
    log.setText(QStringLiteral("earlier"));
    const QString number = QStringLiteral(" 2345ABCD123456z");
    QVERIFY(Mod_Main::ValidarDespacho(number, log, cLocale(), nullptr));
    QCOMPARE(log.text(), QStringLiteral("earlier\r\n 2345ABCD123456z validacion OK"));
    QCOMPARE(number, QStringLiteral(" 2345ABCD123456z"));
}

QTEST_GUILESS_MAIN(TestNumeric)
#include "tst_numeric.moc"
