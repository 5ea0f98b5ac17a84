#include "widgets/BandedScrollBar.h"

#include <QtGui/QImage>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionSlider>

namespace platform
{

namespace
{

// A band stays below the raster engine's threshold for parallel fills.
constexpr int bandRows = 64;

class BandedScrollBar final : public QScrollBar
{
public:
    using QScrollBar::QScrollBar;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // With the pointer on the bar or a button down, a part of it may be
        // lit or pressed, a state only the bar's own painting knows. At a
        // fractional pixel ratio a band's edge may fall inside a pixel.
        const qreal ratio = devicePixelRatioF();
        if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton || ratio != qRound(ratio)) {
            QScrollBar::paintEvent(event);
            return;
        }
        // Otherwise the bar's own painting with no part lit or pressed, one
        // band at a time, each into an image of the band's size: the image's
        // edges, not a clip, bound every fill, and the style draws as it
        // would on the bar.
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.subControls = QStyle::SC_All;
        option.activeSubControls = QStyle::SC_None;
        const QRect area = event->rect();
        QPainter p(this);
        for (int y = area.top(); y <= area.bottom(); y += bandRows) {
            const QRect band(area.left(), y, area.width(), qMin(bandRows, area.bottom() - y + 1));
            QImage image((QSizeF(band.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QPainter bp(&image);
            bp.translate(-band.topLeft());
            style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &bp, this);
            bp.end();
            p.drawImage(band.topLeft(), image);
        }
    }
};

} // namespace

void paintScrollBarInBands(QPlainTextEdit *widget)
{
    widget->setVerticalScrollBar(new BandedScrollBar(Qt::Vertical, widget));
}

} // namespace platform
