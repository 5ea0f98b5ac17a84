/*
 * Runs one child process to its end and measures it. spawnAndWait prepares environment, pipe and
 * error file before it takes the start time, then drains the pipe, waits for the child and fills
 * the result. The times the child sends can be set against startNs because CLOCK_MONOTONIC is
 * shared by the processes of one system.
 */
#include "Spawn.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench
{

long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

SpawnResult spawnAndWait(const SpawnOptions &o)
{
    SpawnResult r;
    // Owns the strings envp points into, so nothing may be added once those pointers are taken.
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const std::string &e : o.extraEnv)
        envStore.push_back(e);

    int paintPipe[2] = {-1, -1};
    if (o.firstPaintPipe) {
        // Close-on-exec keeps the original ends out of the child; the copy made by dup2 stays open
        // there.
        if (pipe2(paintPipe, O_CLOEXEC) != 0) {
            r.errorText = std::strerror(errno);
            return r;
        }
    }
    // Standard error goes to a temporary file, read only when the child fails.
    char errPath[] = "/tmp/tqv-bench-stderr.XXXXXX";
    const int errFd = mkstemp(errPath);
    // The unlinked file lives on until its last descriptor is closed, so no cleanup is needed.
    unlink(errPath);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, o.stdinFile.empty() ? "/dev/null" : o.stdinFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    int childPaintFd = 3;
    if (o.firstPaintPipe) {
        posix_spawn_file_actions_adddup2(&fa, paintPipe[1], childPaintFd);
        envStore.push_back("TQV_FIRST_PAINT_FD=" + std::to_string(childPaintFd));
    }

    std::vector<char *> argv, envp;
    for (const std::string &a : o.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    r.startNs = monotonicNs();
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write end, the read loop below would never see the end of the
    // pipe.
    if (o.firstPaintPipe)
        close(paintPipe[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        r.errorText = std::string("cannot start ") + o.argv[0] + ": " + std::strerror(rc);
        if (o.firstPaintPipe)
            close(paintPipe[0]);
        close(errFd);
        return r;
    }
    if (o.firstPaintPipe) {
        std::string text;
        char buf[64];
        ssize_t n;
        while ((n = read(paintPipe[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(paintPipe[0]);
        if (!text.empty())
            r.firstPaintNs = std::stoll(text);
        // "123\n456\n" gives 123 as first paint and 456 as work; with "123\n" nothing follows the
        // newline and workNs stays -1.
        const size_t second = text.find('\n');
        if (second != std::string::npos && second + 1 < text.size())
            r.workNs = std::stoll(text.substr(second + 1));
    }
    int status = 0;
    rusage usage{};
    // wait4 also reports this one child's resource usage; a signal may interrupt it, so it is
    // retried.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.endNs = monotonicNs();
    r.maxRssKb = usage.ru_maxrss;
    // Exit code 3 gives 3, death by signal 9 gives -9.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (r.status != 0) {
        // The child wrote through the same file offset, which now stands at the end of its output.
        lseek(errFd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(errFd, buf, sizeof buf)) > 0 && r.errorText.size() < 8192)
            r.errorText.append(buf, static_cast<size_t>(n));
    }
    close(errFd);
    return r;
}

} // namespace bench
