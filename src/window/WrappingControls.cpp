/*
 * Both controls paint in two passes: the style draws the control from an option with its text
 * emptied, then the caption goes on top, word-wrapped inside the style's contents rectangle.
 */
#include "window/WrappingControls.h"

#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QStylePainter>

void WrappingCheckBox::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QString caption = opt.text;
    opt.text.clear();
    p.drawControl(QStyle::CE_CheckBox, opt);

    // The caption goes back first so that the style is asked with the same text as in
    // captionHeight().
    opt.text = caption;
    QRect textRect = style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this);
    textRect.setTop(0);
    // QRect's bottom is inclusive: a height of 40 gives rows 0 to 39.
    textRect.setBottom(height() - 1);
    p.drawItemText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, opt.palette, isEnabled(), caption,
                   QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        // Same rectangle and flags as the drawn caption, so the frame follows its wrapped lines.
        focus.rect = p.boundingRect(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, caption);
        p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

int WrappingCheckBox::captionHeight() const
{
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QRect textRect = style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this);
    // Only the width constrains the wrapping; the result holds until the box's width changes.
    return fontMetrics()
        .boundingRect(QRect(0, 0, textRect.width(), 10000), Qt::AlignLeft | Qt::TextWordWrap, text())
        .height();
}

void WrappingPushButton::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QString caption = opt.text;
    opt.text.clear();
    p.drawControl(QStyle::CE_PushButton, opt);

    // Two pixels come off each side: contents 100 wide leave 96 for text.
    const QRect textRect = style()->subElementRect(QStyle::SE_PushButtonContents, &opt, this).adjusted(2, 0, -2, 0);
    p.drawItemText(textRect, Qt::AlignCenter | Qt::TextWordWrap, opt.palette, isEnabled(), caption,
                   QPalette::ButtonText);
}
