// The test of whether a text is one number under a user's regional settings.
#pragma once

#include <QtCore/QLocale>
#include <QtCore/QString>

namespace platform
{

struct RegionalSettings {
    QString decimalSeparator = QStringLiteral(".");
    QString groupSeparator = QStringLiteral(",");
    QString currencySymbol = QStringLiteral("$");

    static RegionalSettings fromLocale(const QLocale &locale);
    // The settings of the user who runs the program.
    static RegionalSettings user();
};

// True when the whole text converts to one number: blanks around it, one sign
// before or after it or parentheses around it, the currency symbol before or
// after it, digit-group separators among the integer digits, the decimal
// separator, an exponent (E or e, optional sign, digits), or instead of
// decimal digits &H with hexadecimal or &O with octal digits. Only ASCII
// digits count as digits.
bool isNumeric(const QString &text, const RegionalSettings &settings);

} // namespace platform
