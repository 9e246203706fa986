#include "kelvo/hostprocess.h"

#include "clientbase/childlaunch.h"
#include "clientbase/childspawner.h"
#include "clientbase/monotonicclock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

namespace {

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Asks for the buffer sizes at one end of a socket pair; a refusal (a lower
// system limit) leaves them as they were, which works, only with more waits.
void sizeSocket(int fd, int bytes)
{
    if (bytes <= 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

} // namespace

bool openHostChannel(const hostLaunch& launch, hostChannel* channel)
{
    *channel = hostChannel();
    if (launch.channel == hostLaunch::transport::socketPair) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            return false;
        sizeSocket(ends[0], launch.socketBytes);
        sizeSocket(ends[1], launch.socketBytes);
        channel->fromHost = channel->toHost = ends[0];
        channel->hostRead = channel->hostWrite = ends[1];
        return true;
    }
    int toHost[2];
    int fromHost[2];
    if (pipe2(toHost, O_CLOEXEC) < 0)
        return false;
    if (pipe2(fromHost, O_CLOEXEC) < 0) {
        ::close(toHost[0]);
        ::close(toHost[1]);
        return false;
    }
    if (launch.pipeBytes > 0) {
        // Raising one end raises the pipe; refusal (a lower system limit)
        // leaves it as it was, which works, only with more waits.
        fcntl(toHost[1], F_SETPIPE_SZ, launch.pipeBytes);
        fcntl(fromHost[1], F_SETPIPE_SZ, launch.pipeBytes);
    }
    channel->fromHost = fromHost[0];
    channel->toHost = toHost[1];
    channel->hostRead = toHost[0];
    channel->hostWrite = fromHost[1];
    return true;
}

void closeDescriptorPair(int* a, int* b)
{
    if (*b == *a)
        *b = -1;
    closeDescriptor(*a);
    closeDescriptor(*b);
}

hostProcess::hostProcess()
    : mPid(-1), mIntermediate(-1), mFromHost(-1), mToHost(-1), mOutput(-1), mChildReadFd(-1), mChildWriteFd(-1)
{
}

hostProcess::~hostProcess()
{
    if (mIntermediate > 0)
        endIntermediate();
    if (mPid > 0 && !mExit.known) {
        ::kill(mPid, SIGKILL);
        reap(true);
    }
    closeAll();
}

void hostProcess::closeAll()
{
    closeDescriptorPair(&mFromHost, &mToHost);
    closeDescriptor(mOutput);
}

bool hostProcess::start(const hostLaunch& launch)
{
    if (mPid > 0)
        return false;
    hostChannel channel;
    int output[2] = {-1, -1};
    int pidPipe[2] = {-1, -1};
    auto closePipes = [&]() {
        closeDescriptorPair(&channel.fromHost, &channel.toHost);
        closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
        for (int* p : {output, pidPipe}) {
            closeDescriptor(p[0]);
            closeDescriptor(p[1]);
        }
    };
    if (!openHostChannel(launch, &channel) || (launch.captureStdout && pipe2(output, O_CLOEXEC) < 0) ||
        (launch.throughIntermediate && pipe2(pidPipe, O_CLOEXEC) < 0)) {
        closePipes();
        return false;
    }

    const int targetRead = launch.childReadFd >= 0 ? launch.childReadFd : channel.hostRead;
    const int targetWrite = launch.childWriteFd >= 0 ? launch.childWriteFd : channel.hostWrite;
    std::vector<std::string> args = {launch.hostPath};
    if (launch.replaceArguments) {
        args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
    } else {
        args.push_back(std::to_string(targetRead));
        args.push_back(std::to_string(targetWrite));
        args.push_back(launch.pluginPath);
        args.insert(args.end(), launch.toolkitArgs.begin(), launch.toolkitArgs.end());
    }
    childSpawner spawner(launch.hostPath, args, childEnvironment(launch.environment));
    if (output[1] >= 0)
        spawner.placeDescriptor(output[1], 1);
    spawner.placeDescriptor(channel.hostRead, targetRead);
    spawner.placeDescriptor(channel.hostWrite, targetWrite);
    spawner.setIgnoreSigpipe(launch.ignoreSigpipe);

    if (!spawner.prepare() || (launch.throughIntermediate && prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)) {
        closePipes();
        return false;
    }

    // The host itself is spawned, never forked: a copy of a browser's
    // memory would cost it more the more it has in use.
    pid_t child = -1;
    int spawnError = 0;
    if (launch.throughIntermediate) {
        // The intermediate only serves tests of an orphaned host; it has to
        // outlive the start, so it is a fork.
        child = fork();
    } else {
        child = spawner.spawn(&spawnError);
    }
    if (child < 0) {
        closePipes();
        return false;
    }
    if (child == 0 && launch.throughIntermediate) {
        // The intermediate: starts the host, reports its pid (-1 when it
        // could not) and stays until it is killed. It keeps none of the
        // descriptors.
        closeDescriptorPair(&channel.fromHost, &channel.toHost);
        if (output[0] >= 0)
            ::close(output[0]);
        ::close(pidPipe[0]);
        int ignoredError = 0;
        pid_t host = spawner.spawn(&ignoredError);
        if (host <= 0)
            host = -1;
        closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
        if (output[1] >= 0)
            ::close(output[1]);
        ssize_t ignored = write(pidPipe[1], &host, sizeof host);
        (void)ignored;
        ::close(pidPipe[1]);
        for (;;)
            pause();
    }

    if (launch.throughIntermediate) {
        mIntermediate = child;
        closeDescriptor(pidPipe[1]);
        pid_t host = -1;
        ssize_t n;
        do {
            n = read(pidPipe[0], &host, sizeof host);
        } while (n < 0 && errno == EINTR);
        closeDescriptor(pidPipe[0]);
        if (n != sizeof host || host <= 0) {
            endIntermediate();
            closePipes();
            return false;
        }
        mPid = host;
    } else if (child > 0) {
        mPid = child;
    }
    mExit = hostExit();
    if (child == 0 && !launch.throughIntermediate) {
        // The program could not be run: told so at once instead of by a
        // child's status 127, it ends the same way, with no process left.
        mExit = exitFromWaitStatus(kCouldNotRunWaitStatus);
    }
    closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
    closeDescriptor(output[1]);
    mToHost = channel.toHost;
    mFromHost = channel.fromHost;
    mOutput = output[0];
    if (mOutput >= 0)
        fcntl(mOutput, F_SETFL, fcntl(mOutput, F_GETFL) | O_NONBLOCK);
    mChildReadFd = targetRead;
    mChildWriteFd = targetWrite;
    mCaptured.clear();
    return true;
}

void hostProcess::releaseDescriptors(int* fromHost, int* toHost)
{
    *fromHost = mFromHost;
    *toHost = mToHost;
    mFromHost = -1;
    mToHost = -1;
}

bool hostProcess::reap(bool block)
{
    if (mExit.known)
        return true;
    if (mPid <= 0)
        return false;
    if (mIntermediate > 0) {
        // Not our child yet: only its existence can be seen.
        return false;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(mPid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != mPid)
        return false;
    mExit = exitFromWaitStatus(status);
    return true;
}

bool hostProcess::isRunning()
{
    if (mPid <= 0)
        return false;
    if (mIntermediate > 0)
        return ::kill(mPid, 0) == 0;
    return !reap(false);
}

bool hostProcess::waitForExit(int timeoutMs, hostExit* status)
{
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        drainOutput();
        if (reap(false))
            break;
        if (mPid <= 0 || nowMs() >= deadline)
            return false;
        sleepMs(5);
    }
    drainOutput();
    if (status)
        *status = mExit;
    return true;
}

bool hostProcess::kill(int signal)
{
    if (mPid <= 0 || mExit.known)
        return false;
    return ::kill(mPid, signal) == 0;
}

bool hostProcess::endIntermediate()
{
    if (mIntermediate <= 0)
        return false;
    ::kill(mIntermediate, SIGKILL);
    int status = 0;
    while (waitpid(mIntermediate, &status, 0) < 0 && errno == EINTR) {}
    // The host has been handed to this process (a subreaper) by now.
    mIntermediate = -1;
    return true;
}

void hostProcess::drainOutput()
{
    if (mOutput < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(mOutput, buffer, sizeof buffer);
        if (n > 0) {
            mCaptured.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            closeDescriptor(mOutput);
        return;
    }
}

const std::string& hostProcess::capturedOutput()
{
    drainOutput();
    return mCaptured;
}

} // namespace kelvo
