// The number box's font, fitted to the box and remembered between start-ups.
#pragma once

#include <QtGui/QFont>

class QLineEdit;

// The number box's font: "Terminal", 13.5 points, bold. Where the machine has
// no "Terminal", a bold fixed-pitch family that it has takes its place (the
// desktop's own fixed-pitch font first), at 13.5 points or, where the box's
// 20 pixels cannot hold that size whole, the largest half-point size below
// it that they can.
//
// Whether a size fits depends on its hinted glyphs, which no measurement of
// another size predicts, so the first start-up tries the sizes from the top
// and remembers the one found, per family, screen resolution, style and box;
// later start-ups measure only that size, the one they draw with anyway, and
// try the sizes again should it no longer fit.
QFont fuenteDespacho(QLineEdit *box);
