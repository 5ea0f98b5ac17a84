// How the fuzz targets read their input. The first byte chooses the regional
// settings (its value modulo 6), a flag (bit 0x40) and the encoding of the
// rest (bit 0x80 set: UTF-16 little-endian, which reaches lone surrogates;
// clear: UTF-8). Fields inside the text are separated by U+001F.
#pragma once

#include "removal/NumericTest.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz
{

struct Input {
    platform::RegionalSettings regional;
    bool flag = false;
    QString text;
};

inline platform::RegionalSettings regionalFor(unsigned selector)
{
    platform::RegionalSettings s;
    switch (selector % 6) {
    case 0: // C / en_US
        break;
    case 1: // es_AR
        s.decimalSeparator = QStringLiteral(",");
        s.groupSeparator = QStringLiteral(".");
        break;
    case 2: // fr_FR: a narrow no-break space between groups
        s.decimalSeparator = QStringLiteral(",");
        s.groupSeparator = QString(QChar(0x202F));
        s.currencySymbol = QString(QChar(0x20AC));
        break;
    case 3: // de_CH
        s.groupSeparator = QString(QChar(0x2019));
        s.currencySymbol = QStringLiteral("CHF");
        break;
    case 4: // a currency symbol outside Latin-1
        s.currencySymbol = QString(QChar(0x20B9));
        break;
    default: // settings no one should have: both separators alike, no symbol
        s.decimalSeparator = QStringLiteral(",");
        s.groupSeparator = QStringLiteral(",");
        s.currencySymbol.clear();
        break;
    }
    return s;
}

inline Input decode(const uint8_t *data, size_t size)
{
    Input in;
    if (size == 0)
        return in;
    in.regional = regionalFor(data[0]);
    in.flag = data[0] & 0x40;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    if (data[0] & 0x80) {
        // The bytes after the selector need not be aligned for char16_t.
        in.text.resize(qsizetype((size - 1) / 2));
        std::memcpy(in.text.data(), rest, size_t(in.text.size()) * sizeof(char16_t));
    } else
        in.text = QString::fromUtf8(rest, qsizetype(size - 1));
    return in;
}

inline QStringList fields(const QString &text, int count)
{
    QStringList f = text.split(QChar(0x1F));
    while (f.size() < count)
        f << QString();
    return f;
}

// Characters as the operator counts them: a surrogate pair is one, any other
// UTF-16 unit (a lone surrogate included) is one.
inline qsizetype characters(const QString &s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i, ++n)
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
    return n;
}

[[noreturn]] inline void broken(const char *property, const QString &detail)
{
    std::fprintf(stderr, "property broken: %s\n%s\n", property, detail.toUtf8().constData());
    std::abort();
}

} // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                                                                       \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fuzz::broken(#cond, detail);                                                                               \
    } while (0)
