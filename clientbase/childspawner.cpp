#include "clientbase/childspawner.h"

#include "clientbase/childlaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

childSpawner::childSpawner(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment)
    : mPath(path), mArgs(argv), mEnvironment(environment), mIgnoreSigpipe(false), mOwnGroup(false),
      mPrepared(false), mActionsMade(false), mAttributesMade(false), mBase(3), mDescriptorLimit(65536)
{
}

childSpawner::~childSpawner()
{
    if (mActionsMade)
        posix_spawn_file_actions_destroy(&mActions);
    if (mAttributesMade)
        posix_spawnattr_destroy(&mAttributes);
}

void childSpawner::placeDescriptor(int from, int to)
{
    mPlacements.push_back({from, to});
    mPrepared = false;
}

bool childSpawner::prepare()
{
    if (mPrepared)
        return true;
    if (mActionsMade)
        posix_spawn_file_actions_destroy(&mActions);
    if (mAttributesMade)
        posix_spawnattr_destroy(&mAttributes);
    mActionsMade = mAttributesMade = false;

    mArgv = execPointers(mArgs);
    mEnvp = execPointers(mEnvironment);
    int highest = 2;
    int highestTarget = 2;
    for (const placement& p : mPlacements) {
        highest = std::max(highest, std::max(p.from, p.to));
        highestTarget = std::max(highestTarget, p.to);
    }
    mBase = highest + 1;
    struct rlimit limit;
    mDescriptorLimit =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? int(limit.rlim_cur) : 65536;

    if (posix_spawn_file_actions_init(&mActions) != 0)
        return false;
    mActionsMade = true;
    // Each source above every number in play first, then onto its target:
    // a target never overwrites a source still to be placed.
    bool ok = true;
    for (size_t i = 0; i < mPlacements.size(); ++i)
        ok = ok && posix_spawn_file_actions_adddup2(&mActions, mPlacements[i].from, mBase + int(i)) == 0;
    for (size_t i = 0; i < mPlacements.size(); ++i)
        ok = ok && posix_spawn_file_actions_adddup2(&mActions, mBase + int(i), mPlacements[i].to) == 0;
    // Nothing else of ours reaches the program, whatever its flags: below
    // the highest target one by one (a close of a number not open is no
    // error), above it all at once.
    for (int fd = 3; ok && fd < highestTarget; ++fd) {
        const bool target = std::any_of(mPlacements.begin(), mPlacements.end(),
                                        [fd](const placement& p) { return p.to == fd; });
        if (!target)
            ok = posix_spawn_file_actions_addclose(&mActions, fd) == 0;
    }
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&mActions, highestTarget + 1) == 0;

    if (!ok || posix_spawnattr_init(&mAttributes) != 0)
        return false;
    mAttributesMade = true;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Left out of the defaults, an ignored SIGPIPE stays ignored through
    // exec; spawn() takes this way only when this process ignores it.
    if (mIgnoreSigpipe)
        sigdelset(&all, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (mOwnGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    ok = posix_spawnattr_setflags(&mAttributes, flags) == 0 &&
         posix_spawnattr_setsigmask(&mAttributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&mAttributes, &all) == 0 &&
         (!mOwnGroup || posix_spawnattr_setpgroup(&mAttributes, 0) == 0);
    mPrepared = ok;
    return ok;
}

pid_t childSpawner::spawn(int* error)
{
    *error = 0;
    if (!prepare()) {
        *error = ENOMEM;
        return -1;
    }
    struct sigaction pipeAction;
    const bool pipeIgnoredHere =
        sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_IGN;
    if (mIgnoreSigpipe && !pipeIgnoredHere)
        return spawnVfork(error);
    return spawnPosix(error);
}

pid_t childSpawner::spawnPosix(int* error)
{
    pid_t pid = -1;
    const int e = posix_spawn(&pid, mPath.c_str(), &mActions, &mAttributes, mArgv.data(), mEnvp.data());
    if (e == 0)
        return pid;
    *error = e;
    // The C library reports what failed in the child (the exec, mostly) and
    // has reaped it; only a shortage stopped it from making one.
    return e == EAGAIN || e == ENOMEM ? -1 : 0;
}

pid_t childSpawner::spawnVfork(int* error)
{
    // No signal handler of this process may run in the child, which shares
    // its memory until the exec: all are blocked until the child has set
    // every action to its default.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    volatile int childError = 0;
    const pid_t pid = vfork();
    if (pid == 0)
        runChild(&childError);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        *error = forkError;
        return -1;
    }
    if (childError != 0) {
        // It ended at once with status 127; what it reported is the reason.
        *error = childError;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return 0;
    }
    return pid;
}

void childSpawner::runChild(volatile int* error)
{
    // This process's memory and stack are the parent's until the exec:
    // system calls only, and the prepared data read, never written.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        action.sa_handler = sig == SIGPIPE && mIgnoreSigpipe ? SIG_IGN : SIG_DFL;
        // The C library's own signals refuse; they have no action after exec.
        sigaction(sig, &action, nullptr);
    }
    if (mOwnGroup && setpgid(0, 0) < 0) {
        *error = errno;
        _exit(127);
    }
    for (size_t i = 0; i < mPlacements.size(); ++i) {
        if (dup2(mPlacements[i].from, mBase + int(i)) < 0) {
            *error = errno;
            _exit(127);
        }
    }
    // Nothing else of ours goes through exec, whatever its flags were.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
        for (int fd = 3; fd < mDescriptorLimit; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (size_t i = 0; i < mPlacements.size(); ++i) {
        if (dup2(mBase + int(i), mPlacements[i].to) < 0) {
            *error = errno;
            _exit(127);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(mPath.c_str(), mArgv.data(), mEnvp.data());
    *error = errno;
    _exit(127);
}

} // namespace kelvo
