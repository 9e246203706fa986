#include "discovery/probeprocess.h"

#include "clientbase/childlaunch.h"
#include "clientbase/childspawner.h"
#include "clientbase/monotonicclock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

namespace {

const int kTickMs = 20;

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

probeProcess::probeProcess()
    : mPid(-1), mGroup(-1), mOut(-1), mErr(-1), mOutputLimit(0), mDeadline(0), mFinished(true)
{
}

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

    // As a browser starts its plugin processes: a write to a reader that
    // has gone fails instead of killing; children can be waited for
    // (SIGCHLD at its default, as every other signal).
    childSpawner spawner(argv[0], argv, childEnvironment(environment));
    spawner.placeDescriptor(devNull, 0);
    spawner.placeDescriptor(out[1], 1);
    spawner.placeDescriptor(err[1], 2);
    spawner.setIgnoreSigpipe(true);
    spawner.setOwnProcessGroup(true);
    int error = 0;
    // Spawned, not forked, and in its own group before it runs.
    const pid_t pid = spawner.spawn(&error);
    if (pid < 0) {
        r.startError = std::string("cannot start it: ") + strerror(error);
        closeAll();
        return false;
    }
    if (pid == 0) {
        // The program could not be run: it ends as a child that failed its
        // exec did, with status 127 and nothing written.
        closeAll();
        r.started = true;
        r.exit = exitFromWaitStatus(kCouldNotRunWaitStatus);
        return true;
    }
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
        r.exit = exitFromWaitStatus(status);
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
            r.exit = exitFromWaitStatus(status);
    }
    mPid = mGroup = -1;
    if (r.output.size() > mOutputLimit)
        r.output.resize(mOutputLimit);
    closeDescriptor(mOut);
    closeDescriptor(mErr);
    mFinished = true;
}

} // namespace kelvo
