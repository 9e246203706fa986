#include "bridge/descriptorwatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "bridge/backstoplog.h"
#include "bridge/browsertable.h"
#include "clientbase/monotonicclock.h"

namespace kelvo {
namespace bridge {

namespace {
// The live watchers by number; touched on the main thread only.
std::map<unsigned long, descriptorWatcher*>& watchers()
{
    static std::map<unsigned long, descriptorWatcher*>* all = new std::map<unsigned long, descriptorWatcher*>;
    return *all;
}
unsigned long gNextNumber = 1;
const char kRearm = 'r';
const char kQuit = 'q';
const char kLook = 'l'; // the deadline or the kick changed

void tell(int fd, char command)
{
    while (write(fd, &command, 1) < 0 && errno == EINTR) {}
}
} // namespace

descriptorWatcher::descriptorWatcher(int fd, std::function<void()> serve, std::function<bool()> held,
                                     const char* what)
    : mFd(fd), mServe(std::move(serve)), mHeld(std::move(held)), mWhat(what), mByLook(false), mReposted(false),
      mNpp(nullptr), mDeadline(-1), mKicked(false), mControl{-1, -1}, mStarted(false), mNumber(gNextNumber++)
{
    watchers()[mNumber] = this;
}

descriptorWatcher::~descriptorWatcher()
{
    watchers().erase(mNumber);
    if (mStarted) {
        tell(mControl[1], kQuit);
        mThread.join();
    }
    if (mControl[0] >= 0)
        close(mControl[0]);
    if (mControl[1] >= 0)
        close(mControl[1]);
}

bool descriptorWatcher::start()
{
    if (pipe2(mControl, O_CLOEXEC) != 0)
        return false;
    mThread = std::thread([this] { run(); });
    mStarted = true;
    return true;
}

void descriptorWatcher::setInstance(NPP npp)
{
    // A wake-up posted with an instance that goes lies in the browser's
    // queue for that instance, which the browser empties unserved (WebKit
    // unregisters it before NPP_Destroy): posted again with the new one at
    // once, or the host waits for the repost.
    const NPP before = mNpp.exchange(npp);
    if (before && before != npp)
        kick();
}

void descriptorWatcher::rearm()
{
    tell(mControl[1], kRearm);
}

void descriptorWatcher::setDeadline(int ms)
{
    // Told only when it comes sooner: a later one (each answer moves it
    // on) costs at most one early wake-up, not a command per call.
    const long long at = ms < 0 ? -1 : nowMs() + ms;
    const long long before = mDeadline.exchange(at);
    if (mStarted && at >= 0 && (before < 0 || at < before))
        tell(mControl[1], kLook);
}

void descriptorWatcher::kick()
{
    if (!mKicked.exchange(true) && mStarted)
        tell(mControl[1], kLook);
}

void descriptorWatcher::run()
{
    bool armed = true;
    bool posted = false;    // not armed: a call went out (an instance carried it)
    long long repostAt = 0; // not armed: when to post again
    for (;;) {
        // Armed: until the descriptor, the deadline, a kick or the next
        // look. Not armed (a call is posted): until the repost time, which
        // commands that come meanwhile do not put off.
        int timeoutMs = armed ? kLookMs : int(std::max(0LL, repostAt - nowMs()));
        const long long deadline = mDeadline.load();
        if (armed && deadline >= 0)
            timeoutMs = int(std::min<long long>(timeoutMs, std::max(0LL, deadline - nowMs())));
        const bool kicked = mKicked.load();
        if (kicked)
            timeoutMs = 0; // also when a call is posted: it may have been dropped
        const bool lookDue = armed && timeoutMs == kLookMs;
        pollfd fds[2] = {{mControl[0], POLLIN, 0}, {armed ? mFd : -1, POLLIN, 0}};
        const int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char commands[16];
            const ssize_t got = read(mControl[0], commands, sizeof commands);
            for (ssize_t i = 0; i < got; ++i) {
                if (commands[i] == kQuit)
                    return;
                if (commands[i] == kRearm)
                    armed = true;
            }
            continue;
        }
        const NPP npp = mNpp.load();
        bool due = n == 0; // the deadline, a kick, a look or a repost
        if (armed)
            due = due || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (!due)
            continue;
        if (n == 0 && lookDue)
            mByLook.store(true);
        if (n == 0 && !armed && !kicked && posted)
            mReposted.store(true);
        armed = false;
        posted = false;
        repostAt = nowMs() + kRepostMs;
        mKicked.store(false);
        mDeadline.store(-1);
        if (!npp || !browserTable().pluginthreadasynccall)
            continue; // nothing to post with: look again after the interval
        browserTable().pluginthreadasynccall(npp, &descriptorWatcher::onMainThread,
                                             reinterpret_cast<void*>(static_cast<uintptr_t>(mNumber)));
        posted = true;
    }
}

void descriptorWatcher::onMainThread(void* number)
{
    auto found = watchers().find(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(number)));
    if (found == watchers().end())
        return;
    descriptorWatcher* watcher = found->second;
    if (watcher->mByLook.exchange(false) && watcher->mHeld && watcher->mHeld())
        backstopLog::found(watcher->mWhat, "held in memory, found by the once-a-second look");
    if (watcher->mReposted.exchange(false))
        backstopLog::found(watcher->mWhat, "a wake-up that never came, posted again");
    // A copy: serving may destroy the watcher, and its function with it.
    const std::function<void()> serve = watcher->mServe;
    serve();
    // serve may have destroyed the watcher.
    found = watchers().find(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(number)));
    if (found != watchers().end())
        watcher->rearm();
}

} // namespace bridge
} // namespace kelvo
