// Whole processes, started with posix_spawn and timed on CLOCK_MONOTONIC
// from just before the start to the end of the wait.
#pragma once

#include <string>
#include <vector>

namespace bench
{

long long monotonicNs();

struct SpawnOptions {
    std::vector<std::string> argv;     // argv[0] is looked up on PATH
    std::vector<std::string> extraEnv; // NAME=value, added to this process's environment
    std::string stdinFile;             // empty: /dev/null
    bool firstPaintPipe = false;       // pass TQV_FIRST_PAINT_FD and read one time from it
};

struct SpawnResult {
    long long startNs = 0;      // just before posix_spawn
    long long endNs = 0;        // after the wait
    long long firstPaintNs = 0; // what the child reported, 0 when it reported nothing
    long long workNs = -1;      // its second line: the work after the first paint, -1 when none
    long maxRssKb = 0;          // the child's peak resident set
    int status = -1;            // exit code, or -signal
    std::string errorText;      // the child's standard error, on failure
};

SpawnResult spawnAndWait(const SpawnOptions &options);

} // namespace bench
