// An X server of a test suite's own: Xvfb picks a free display and writes its number
// to a pipe, so test processes running side by side never share a server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// Starts Xvfb with one screen of `screen` ("640x480x24") and points DISPLAY at it, with
// WAYLAND_DISPLAY unset. The server's pid, or -1 when it did not start.
inline pid_t startOwnXvfb(const char* screen) {
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return -1;
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        close(displayPipe[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string fd = std::to_string(displayPipe[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(displayPipe[1]);
    std::string number;
    char c = 0;
    while (xvfb > 0 && read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
    close(displayPipe[0]);
    if (xvfb < 0) return -1;
    if (number.empty()) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        return -1;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return xvfb;
}

// Ends a server startOwnXvfb started, and forgets it.
inline void stopOwnXvfb(pid_t& xvfb) {
    if (xvfb <= 0) return;
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
}

}  // namespace testsupport
