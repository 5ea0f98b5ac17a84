// The log box's vertical scroll bar, painted in bands.
#pragma once

class QPlainTextEdit;

namespace platform
{

// Gives the log box a vertical scroll bar that works as the style's own and
// paints the same pixels, but, while the pointer is away from it, in bands
// of fewer than 96 pixel rows: Qt's raster engine hands every fill of 96
// rows or more to its thread pool and waits for it, which for a bar a few
// pixels wide costs far more than the fill, and the bar is painted again
// whenever a line changes its range.
void paintScrollBarInBands(QPlainTextEdit *widget);

} // namespace platform
