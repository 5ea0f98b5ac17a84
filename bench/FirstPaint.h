// What a start-up program does after its first paint when TQV_AFTER_PAINT is
// set: the work of one removal, its own way. Answers the exit status.
#pragma once

namespace bench
{
extern int (*afterFirstPaint)();
} // namespace bench
