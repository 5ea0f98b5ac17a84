// What a start-up program does after its first paint when TQV_AFTER_PAINT is
// set: the work of one removal, its own way. Answers the exit status, and
// sets workNs to the time that work took, which is written to the parent
// after the first paint's time, on a line of its own.
#pragma once

namespace bench
{
extern int (*afterFirstPaint)();
extern long long workNs;
} // namespace bench
