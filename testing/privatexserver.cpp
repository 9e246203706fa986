#include "testing/privatexserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "clientbase/monotonicclock.h"

namespace kelvo {

privateXServer::~privateXServer()
{
    stop();
}

void privateXServer::stop()
{
    if (mDisplay)
        XCloseDisplay(mDisplay);
    mDisplay = nullptr;
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
}

bool privateXServer::start(int timeoutMs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        mFailure = "pipe failed";
        return false;
    }
    mPid = fork();
    if (mPid < 0) {
        mFailure = "fork failed";
        return false;
    }
    if (mPid == 0) {
        // The server picks a free display number and writes it on fd 3.
        dup2(fds[1], 3);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);

    std::string number;
    const long long end = nowMs() + timeoutMs;
    for (;;) {
        const long long left = end - nowMs();
        struct pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        mFailure = "Xvfb did not say its display number (is it installed?)";
        return false;
    }
    mName = ":" + number;
    mDisplay = XOpenDisplay(mName.c_str());
    if (!mDisplay) {
        mFailure = "cannot connect to the Xvfb on " + mName;
        return false;
    }
    return true;
}

} // namespace kelvo
