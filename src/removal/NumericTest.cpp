#include "removal/NumericTest.h"

namespace platform
{

RegionalSettings RegionalSettings::fromLocale(const QLocale &locale)
{
    RegionalSettings s;
    s.decimalSeparator = locale.decimalPoint();
    s.groupSeparator = locale.groupSeparator();
    s.currencySymbol = locale.currencySymbol(QLocale::CurrencySymbol);
    return s;
}

RegionalSettings RegionalSettings::user() { return fromLocale(QLocale::system()); }

namespace
{

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

class Scanner
{
public:
    Scanner(QStringView text, const RegionalSettings &s) : m_text(text), m_s(s) {}

    bool parse()
    {
        skipBlanks();
        if (m_pos == m_text.size())
            return false;
        if (radixNumber())
            return true;
        if (!affixes())
            return false;
        if (!mantissa())
            return false;
        exponentOrFail();
        if (m_failed)
            return false;
        if (!affixes())
            return false;
        skipBlanks();
        return m_pos == m_text.size() && m_openParen == m_closeParen;
    }

private:
    bool at(const QString &token) const { return !token.isEmpty() && m_text.mid(m_pos).startsWith(token); }

    void skipBlanks()
    {
        while (m_pos < m_text.size() && isBlank(m_text[m_pos]))
            ++m_pos;
    }

    // &H1F, &O17: the whole rest of the text, apart from trailing blanks.
    bool radixNumber()
    {
        if (m_text[m_pos] != QLatin1Char('&') || m_pos + 2 > m_text.size())
            return false;
        const QChar kind = m_text[m_pos + 1].toUpper();
        int base = kind == QLatin1Char('H') ? 16 : kind == QLatin1Char('O') ? 8 : 0;
        if (base == 0)
            return false;
        qsizetype p = m_pos + 2, digits = 0;
        for (; p < m_text.size(); ++p, ++digits) {
            const QChar c = m_text[p].toUpper();
            const bool ok = base == 16 ? (isDigit(c) || (c >= QLatin1Char('A') && c <= QLatin1Char('F')))
                                       : (c >= QLatin1Char('0') && c <= QLatin1Char('7'));
            if (!ok)
                break;
        }
        if (digits == 0)
            return false;
        while (p < m_text.size() && isBlank(m_text[p]))
            ++p;
        return p == m_text.size();
    }

    // Signs, parentheses, currency symbols and blanks around the number, each
    // kind at most once in the whole text; a sign and parentheses exclude
    // each other.
    bool affixes()
    {
        for (;;) {
            skipBlanks();
            if (m_pos == m_text.size())
                return true;
            const QChar c = m_text[m_pos];
            if (c == QLatin1Char('+') || c == QLatin1Char('-')) {
                if (m_signs++ || m_openParen)
                    return false;
                ++m_pos;
            } else if (c == QLatin1Char('(')) {
                if (m_openParen++ || m_signs || m_seenDigits)
                    return false;
                ++m_pos;
            } else if (c == QLatin1Char(')')) {
                if (!m_openParen || m_closeParen++ || !m_seenDigits)
                    return false;
                ++m_pos;
            } else if (at(m_s.currencySymbol)) {
                if (m_currency++)
                    return false;
                m_pos += m_s.currencySymbol.size();
            } else {
                return true;
            }
        }
    }

    bool mantissa()
    {
        qsizetype intDigits = 0, fracDigits = 0;
        while (m_pos < m_text.size()) {
            if (isDigit(m_text[m_pos])) {
                ++intDigits;
                ++m_pos;
            } else if (intDigits > 0 && at(m_s.groupSeparator) && !at(m_s.decimalSeparator)) {
                m_pos += m_s.groupSeparator.size();
            } else {
                break;
            }
        }
        if (at(m_s.decimalSeparator)) {
            m_pos += m_s.decimalSeparator.size();
            while (m_pos < m_text.size() && isDigit(m_text[m_pos])) {
                ++fracDigits;
                ++m_pos;
            }
        }
        m_seenDigits = intDigits + fracDigits > 0;
        return m_seenDigits;
    }

    void exponentOrFail()
    {
        if (m_pos == m_text.size() || m_text[m_pos].toUpper() != QLatin1Char('E'))
            return;
        qsizetype p = m_pos + 1;
        if (p < m_text.size() && (m_text[p] == QLatin1Char('+') || m_text[p] == QLatin1Char('-')))
            ++p;
        qsizetype digits = 0;
        while (p < m_text.size() && isDigit(m_text[p])) {
            ++digits;
            ++p;
        }
        if (digits == 0)
            m_failed = true;
        m_pos = p;
    }

    QStringView m_text;
    const RegionalSettings &m_s;
    qsizetype m_pos = 0;
    int m_signs = 0, m_openParen = 0, m_closeParen = 0, m_currency = 0;
    bool m_seenDigits = false, m_failed = false;
};

} // namespace

bool isNumeric(const QString &text, const RegionalSettings &settings) { return Scanner(text, settings).parse(); }

} // namespace platform
