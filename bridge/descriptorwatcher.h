// A thread that does nothing but wait for one descriptor to become
// readable, and then asks the browser's main thread, through
// NPN_PluginThreadAsyncCall, to serve it. It never reads the descriptor and
// never touches the client library or Xlib: the main thread does all of
// that, then calls rearm(), and only then does the thread wait again (so
// that one wake-up is asked for per batch, not one per poll). Should a
// posted call be lost (the instance it was posted for went away first: the
// owner gives the watcher the next instance and kicks it, so that this
// does not wait), the thread asks again after kRepostMs.
//
// Two more reasons to wake the main thread, both set from it: a deadline
// (the host's answers to requests that do not wait are due by then, and
// the main thread must look, to find a host that has hung), and kick()
// (a message the client library has already read lies in its memory,
// where no poll of the descriptor sees it). And once a second at least,
// whatever the descriptor says (kLookMs). That look is a backstop, not a
// way that anything is meant to arrive: every path that reads ahead asks
// for a wake-up itself (kick(), a drain that reads to the end). It stays
// because a wake-up lost for good would stop the plugin until the user
// next touched it, where the look costs one early wake-up a second; and so
// that a lost one shows, a look that finds work held in memory (`held`
// says whether there is any) is reported (backstopLog), and so is a call
// posted again because the one before never came back.
//
// The call the thread posts carries a number, not a pointer: the main
// thread looks the watcher up by it (find()) and does nothing when it has
// gone, so that a call that runs late never meets a freed object.
#ifndef KELVO_BRIDGE_DESCRIPTORWATCHER_H
#define KELVO_BRIDGE_DESCRIPTORWATCHER_H

#include <atomic>
#include <functional>
#include <thread>

#include "npapi/npapi.h"

namespace kelvo {
namespace bridge {

class descriptorWatcher {
public:
    // `serve` runs on the main thread when the descriptor has something;
    // `held`, on the main thread too, says whether something read already
    // waits in memory, where no poll of the descriptor sees it; `what`
    // names the descriptor in the backstop's reports.
    descriptorWatcher(int fd, std::function<void()> serve, std::function<bool()> held, const char* what);
    // Stops and joins the thread.
    ~descriptorWatcher();
    descriptorWatcher(const descriptorWatcher&) = delete;
    descriptorWatcher& operator=(const descriptorWatcher&) = delete;

    // The instance whose NPP the wake-ups are posted with; null holds them.
    // A change away from an instance kicks: a wake-up posted with it may
    // be lost with it.
    void setInstance(NPP npp);
    bool start();
    // After serving: the thread may wait again.
    void rearm();
    // Wake the main thread in `ms` milliseconds, unless the descriptor
    // does first; -1: no deadline.
    void setDeadline(int ms);
    // Wake the main thread now (again, should a posted call be on its way:
    // it may have been dropped).
    void kick();

    static constexpr int kRepostMs = 500;
    // While armed, the main thread is woken at least this often: what no
    // poll of the descriptor shows (a message or an X event read ahead by a
    // call that did not serve it, a wake-up lost) waits no longer.
    static constexpr int kLookMs = 1000;

private:
    void run();
    static void onMainThread(void* number);

    int mFd;
    std::function<void()> mServe;
    std::function<bool()> mHeld;
    const char* mWhat;
    // The call on its way was posted by the look (not the descriptor, the
    // deadline or a kick).
    std::atomic<bool> mByLook;
    // A call posted with an instance did not come back within kRepostMs
    // and was posted again.
    std::atomic<bool> mReposted;
    std::atomic<NPP> mNpp;
    std::atomic<long long> mDeadline; // CLOCK_MONOTONIC ms; -1 none
    std::atomic<bool> mKicked;
    int mControl[2];
    std::thread mThread;
    bool mStarted;
    unsigned long mNumber;
};

} // namespace bridge
} // namespace kelvo

#endif
