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

namespace kelvo {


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

probeProcess::probeProcess() : mPid(-1), mGroup(-1), mOut(-1), mErr(-1), mOutputLimit(0), mDeadline(0), mFinished(true) {}

probeProcess::~probeProcess()
{
    if (!mFinished)
        end();
}

probeProcess::result probeProcess::run(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
                                       const std::vector<std::string>& environment)
{
    probeProcess p;
    p.start(argv, timeoutMs, outputLimit, environment);
    while (!p.finished()) {
        waitForAny({&p});
        p.service();
    }
    return p.outcome();
}

void probeProcess::waitForAny(const std::vector<probeProcess*>& processes)
{
    std::vector<pollfd> fds;
    int wait = -1;
    for (const probeProcess* p : processes) {
        if (p->finished())
            continue;
        p->pollDescriptors(&fds);
        const int due = p->msUntilDue();
        wait = wait < 0 ? due : std::min(wait, due);
    }
    if (wait < 0)
        return;
    // With no pipe left open, only the next look at an end is waited for.
    ::poll(fds.data(), fds.size(), wait);
}

bool probeProcess::start(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
                         const std::vector<std::string>& environment)
{
    mResult = result();
    mFinished = true;
    mOutputLimit = outputLimit;
    result& r = mResult;
    if (argv.empty()) {
        r.startError = "no program given";
        return false;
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
        return false;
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
        return false;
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
    mPid = mGroup = pid;
    mOut = out[0];
    mErr = err[0];
    mDeadline = nowMs() + timeoutMs;
    mFinished = false;
    r.started = true;
    return true;
}

void probeProcess::pollDescriptors(std::vector<pollfd>* fds) const
{
    if (mFinished)
        return;
    for (int fd : {mOut, mErr}) {
        if (fd >= 0)
            fds->push_back(pollfd{fd, POLLIN, 0});
    }
}

int probeProcess::msUntilDue() const
{
    if (mFinished)
        return -1;
    // Its end is seen by waitpid, not on a descriptor: looked for every tick.
    const long long left = mDeadline - nowMs();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, kTickMs)));
}

bool probeProcess::service()
{
    if (mFinished)
        return true;
    result& r = mResult;
    int status = 0;
    bool reaped = false;
    const pid_t w = waitpid(mPid, &status, WNOHANG);
    if (w == mPid) {
        setExit(status, &r.exit);
        reaped = true;
    } else if (w < 0 && errno == ECHILD) {
        // Children are reaped by the system here (SIGCHLD ignored): the
        // status is lost, the end is not.
        reaped = true;
    }
    if (reaped) {
        mPid = -1;
        // What it wrote before it ended; anything it left behind that
        // still writes is killed below.
        if (mOut >= 0)
            drain(mOut, &r.output, mOutputLimit + 1);
        if (mErr >= 0)
            drain(mErr, &r.errors, kErrorBytes);
        r.overflowed = r.output.size() > mOutputLimit;
        end();
        return true;
    }
    if (mOut >= 0 && !drain(mOut, &r.output, mOutputLimit + 1))
        closeDescriptor(mOut);
    if (mErr >= 0 && !drain(mErr, &r.errors, kErrorBytes))
        closeDescriptor(mErr);
    if (r.output.size() > mOutputLimit) {
        r.overflowed = true;
        end();
        return true;
    }
    if (mDeadline - nowMs() <= 0) {
        r.timedOut = true;
        end();
        return true;
    }
    return false;
}

void probeProcess::end()
{
    result& r = mResult;
    // The whole group: the probe when it is still there, and whatever it
    // started.
    if (mGroup > 0)
        ::kill(-mGroup, SIGKILL);
    if (mPid > 0) {
        int status = 0;
        pid_t w;
        do {
            w = waitpid(mPid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w == mPid)
            setExit(status, &r.exit);
    }
    mPid = mGroup = -1;
    if (r.output.size() > mOutputLimit)
        r.output.resize(mOutputLimit);
    closeDescriptor(mOut);
    closeDescriptor(mErr);
    mFinished = true;
}

}  // namespace kelvo
