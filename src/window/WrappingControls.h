// A check box and a push button whose captions wrap onto several lines. Qt's
// own controls draw their text on one line; these keep text() exactly the
// caption and only draw it word-wrapped.
#pragma once

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

class WrappingCheckBox : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

    // The height that the caption needs, wrapped at the box's width.
    int captionHeight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

class WrappingPushButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override;
};
