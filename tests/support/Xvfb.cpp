/*
 * Runs a function while a child process serves as its X display. The display number arrives
 * through a pipe, the environment is set from it, run() is called, and the child is ended and
 * reaped before the status goes back.
 */
#include "support/Xvfb.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tqvtest
{

int onXvfb(const char *name, const std::function<int()> &run)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return 2;
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(ready[1], 3);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-dpi", "96",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // Xvfb writes the display's number and a line feed once it takes
    // connections.
    std::string display;
    // Waits up to 20 seconds for each byte. The parent's write end is closed already, so a child
    // that exits early gives end of file instead of a full wait.
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n')
        display += c;
    ::close(ready[0]);
    if (display.empty()) {
        std::fprintf(stderr, "%s: Xvfb did not start\n", name);
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        return 2;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const int status = run();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return status;
}

} // namespace tqvtest
