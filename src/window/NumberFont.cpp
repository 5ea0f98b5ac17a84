#include "window/NumberFont.h"

#include "platform/FileSystem.h"

#include <QtCore/QDir>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>

#include <algorithm>

namespace
{

// Whether every character a dispatch number can hold, and the placeholder's
// '#' and '@', stand whole inside the box's line when drawn in this font:
// sixteen of them side by side, and from the top of the tallest glyph to the
// bottom of the deepest descender, with the line placed as QLineEdit places
// it (its line box centred in the contents, two pixels free at either side).
bool numeroCabe(QLineEdit *box, const QFont &font)
{
    QStyleOptionFrame opt;
    opt.initFrom(box);
    opt.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, box);
    const QRect area =
        box->style()->subElementRect(QStyle::SE_LineEditContents, &opt, box).marginsRemoved(box->textMargins());
    const QFontMetricsF fm(font, box);
    const QString glyphs = QStringLiteral("#@0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    qreal widest = 0;
    for (const QChar c : glyphs)
        widest = qMax(widest, fm.horizontalAdvance(c));
    if (16 * widest > area.width() - 4)
        return false;
    const int lineHeight =
        qMax(QFontMetrics(font, box).boundingRect(glyphs).height(), QFontMetrics(font, box).height());
    const qreal baseline = area.top() + (area.height() - lineHeight + 1) / 2 + fm.ascent();
    const QRectF ink = fm.tightBoundingRect(glyphs).translated(0, baseline);
    return ink.top() >= area.top() && ink.bottom() <= area.top() + area.height();
}

} // namespace

QFont fuenteDespacho(QLineEdit *box)
{
    QFont font(QStringLiteral("Terminal"));
    font.setPointSizeF(13.5);
    font.setBold(true);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter);
    const QStringList families = QFontDatabase::families();
    if (families.contains(font.family(), Qt::CaseInsensitive))
        return font;

    QStringList candidates{QFontDatabase::systemFont(QFontDatabase::FixedFont).family()};
    candidates += families;
    for (const QString &family : std::as_const(candidates)) {
        if (!QFontDatabase::isFixedPitch(family))
            continue;
        const QStringList styles = QFontDatabase::styles(family);
        if (std::none_of(styles.begin(), styles.end(),
                         [&](const QString &s) { return QFontDatabase::bold(family, s); }))
            continue;
        font.setFamily(family);
        break;
    }

    const QString cacheDir =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/tarquelvimostan");
    const QString cachePath = cacheDir + QStringLiteral("/number-font");
    const QString key = QStringLiteral("%1|%2|%3|%4|%5x%6|%7|%8")
                            .arg(font.family())
                            .arg(box->logicalDpiY())
                            .arg(box->devicePixelRatioF())
                            .arg(box->style()->name())
                            .arg(box->width())
                            .arg(box->height())
                            .arg(box->textMargins().top() + box->textMargins().bottom())
                            .arg(QLatin1String(qVersion()));
    // Read only as a regular file, and without waiting: a FIFO or a device
    // at the cache's name must not hold up the window's start. Anything but a
    // regular file there is left as it is, neither read nor replaced.
    const platform::SmallFile cache = platform::readSmallFile(cachePath, 64 * 1024);
    QStringList remembered;
    if (cache.kind == platform::SmallFile::Kind::Regular)
        remembered =
            QString::fromUtf8(cache.data).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : std::as_const(remembered)) {
        const qsizetype tab = line.lastIndexOf(QLatin1Char('\t'));
        if (tab < 0 || QStringView(line).left(tab) != key)
            continue;
        bool ok = false;
        const qreal size = QStringView(line).mid(tab + 1).toDouble(&ok);
        if (!ok || size <= 8 || size > 13.5)
            break;
        font.setPointSizeF(size);
        if (numeroCabe(box, font))
            return font;
        break;
    }

    for (qreal size = 13.5; size > 8; size -= 0.5) {
        font.setPointSizeF(size);
        if (numeroCabe(box, font))
            break;
    }
    remembered.erase(std::remove_if(remembered.begin(), remembered.end(),
                                    [&](const QString &line) { return line.startsWith(key + QLatin1Char('\t')); }),
                     remembered.end());
    remembered << key + QLatin1Char('\t') + QString::number(font.pointSizeF());
    // Written whole under a new name and renamed, so a start-up beside this
    // one reads the old lines or the new, never half of them. A cache that
    // cannot be written costs only the trying next time.
    if (cache.kind != platform::SmallFile::Kind::Other && QDir().mkpath(cacheDir)) {
        QSaveFile f(cachePath);
        if (f.open(QIODevice::WriteOnly | QIODevice::Text)) {
            f.write(remembered.join(QLatin1Char('\n')).toUtf8() + '\n');
            f.commit();
        }
    }
    return font;
}
