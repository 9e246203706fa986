#include "browser/probeprocess.h"

#include "browser/monotonicclock.h"
#include "browser/childlaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>


namespace {

const int kTickMs = 20;

void setExit(int status, hostExit* exit)
{
    exit->known = true;
    exit->exited = WIFEXITED(status);
    exit->code = exit->exited ? WEXITSTATUS(status) : -1;
    exit->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reads what is there; false at end of file or on an error.
bool drain(int fd, std::string* into, size_t keep)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const size_t room = into->size() < keep ? keep - into->size() : 0;
            into->append(buffer, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

probeProcess::result probeProcess::run(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
                                       const std::vector<std::string>& environment)
{
    result r;
    if (argv.empty()) {
        r.startError = "no program given";
        return r;
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto closeAll = [&]() {
        int dn = devNull;
        closeDescriptor(dn);
        for (int* p : {out, err}) {
            closeDescriptor(p[0]);
            closeDescriptor(p[1]);
        }
    };
    if (devNull < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        r.startError = std::string("cannot make its pipes: ") + strerror(errno);
        closeAll();
        return r;
    }

    // Everything the child needs is made before fork.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(environment);
    std::vector<char*> argp = execPointers(args);
    std::vector<char*> envp = execPointers(env);
    struct rlimit limit;
    const int descriptorLimit =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? int(limit.rlim_cur) : 65536;

    const pid_t pid = fork();
    if (pid < 0) {
        r.startError = std::string("cannot fork: ") + strerror(errno);
        closeAll();
        return r;
    }
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // As a browser starts its plugin processes: a write to a reader that
        // has gone fails instead of killing; children can be waited for.
        signal(SIGPIPE, SIG_IGN);
        signal(SIGCHLD, SIG_DFL);
        if (dup2(devNull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        for (int fd = 3; fd < descriptorLimit; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // Also here, so that the group exists before any kill of it.
    setpgid(pid, pid);
    int dn = devNull;
    closeDescriptor(dn);
    closeDescriptor(out[1]);
    closeDescriptor(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    r.started = true;

    const long long deadline = nowMs() + timeoutMs;
    bool reaped = false;
    for (;;) {
        int status = 0;
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            setExit(status, &r.exit);
            reaped = true;
        } else if (w < 0 && errno == ECHILD) {
            // Children are reaped by the system here (SIGCHLD ignored): the
            // status is lost, the end is not.
            reaped = true;
        }
        if (reaped) {
            // What it wrote before it ended; anything it left behind that
            // still writes is killed below.
            if (out[0] >= 0)
                drain(out[0], &r.output, outputLimit + 1);
            if (err[0] >= 0)
                drain(err[0], &r.errors, kErrorBytes);
            r.overflowed = r.output.size() > outputLimit;
            break;
        }
        const long long left = deadline - nowMs();
        if (left <= 0) {
            r.timedOut = true;
            break;
        }
        std::vector<pollfd> fds;
        for (int fd : {out[0], err[0]}) {
            if (fd >= 0)
                fds.push_back(pollfd{fd, POLLIN, 0});
        }
        const int wait = static_cast<int>(std::min<long long>(left, kTickMs));
        if (fds.empty()) {
            // Both closed while it still runs: only its end is left to see.
            struct timespec ts = {0, wait * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
            break;
        if (out[0] >= 0 && !drain(out[0], &r.output, outputLimit + 1))
            closeDescriptor(out[0]);
        if (err[0] >= 0 && !drain(err[0], &r.errors, kErrorBytes))
            closeDescriptor(err[0]);
        if (r.output.size() > outputLimit) {
            r.overflowed = true;
            break;
        }
    }
    // The whole group: the probe when it is still there, and whatever it
    // started.
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        int status = 0;
        pid_t w;
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w == pid)
            setExit(status, &r.exit);
    }
    if (r.output.size() > outputLimit)
        r.output.resize(outputLimit);
    closeDescriptor(out[0]);
    closeDescriptor(err[0]);
    return r;
}
