#include "bridge/descriptorwatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <map>

#include "bridge/browsertable.h"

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
} // namespace

descriptorWatcher::descriptorWatcher(int fd, std::function<void()> serve)
    : mFd(fd), mServe(std::move(serve)), mNpp(nullptr), mControl{-1, -1}, mStarted(false),
      mNumber(gNextNumber++)
{
    watchers()[mNumber] = this;
}

descriptorWatcher::~descriptorWatcher()
{
    watchers().erase(mNumber);
    if (mStarted) {
        const char quit = kQuit;
        while (write(mControl[1], &quit, 1) < 0 && errno == EINTR) {
        }
        mThread.join();
    }
    if (mControl[0] >= 0) close(mControl[0]);
    if (mControl[1] >= 0) close(mControl[1]);
}

bool descriptorWatcher::start()
{
    if (pipe2(mControl, O_CLOEXEC) != 0)
        return false;
    mThread = std::thread([this] { run(); });
    mStarted = true;
    return true;
}

void descriptorWatcher::rearm()
{
    const char rearm = kRearm;
    while (write(mControl[1], &rearm, 1) < 0 && errno == EINTR) {
    }
}

void descriptorWatcher::run()
{
    bool armed = true;
    for (;;) {
        pollfd fds[2] = {{mControl[0], POLLIN, 0}, {armed ? mFd : -1, POLLIN, 0}};
        const int n = poll(fds, 2, armed ? -1 : kRepostMs);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char command = 0;
            if (read(mControl[0], &command, 1) == 1) {
                if (command == kQuit) return;
                if (command == kRearm) armed = true;
            }
            continue;
        }
        const NPP npp = mNpp.load();
        const bool due = armed ? (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 : n == 0;
        if (!due || !npp || !browserTable().pluginthreadasynccall)
            continue;
        armed = false;
        browserTable().pluginthreadasynccall(npp, &descriptorWatcher::onMainThread,
                                             reinterpret_cast<void*>(static_cast<uintptr_t>(mNumber)));
    }
}

void descriptorWatcher::onMainThread(void* number)
{
    auto found = watchers().find(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(number)));
    if (found == watchers().end())
        return;
    descriptorWatcher* watcher = found->second;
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
