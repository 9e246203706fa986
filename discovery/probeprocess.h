// Runs a short-lived helper program to its end, with a time limit and a cap
// on what it may print: the way the browser side lets plugin code run
// outside its own process. The child is the leader of a process group of its
// own, so that everything it starts (a plugin may fork helpers) is killed
// with it: at the time limit, when it prints too much, and when it has ended
// and left something behind.
//
//   probeProcess::result r = probeProcess::run({probe, "check", path}, 10000, 1 << 20);
//   if (r.timedOut) ... else if (r.exit.exited) ... r.output ...
//
// Several run at once through objects of the class, in one thread: each is
// started, and then serviced after every wait of waitForAny until it is
// finished:
//
//   probeProcess a, b;
//   a.start(...); b.start(...);
//   while (!a.finished() || !b.finished()) { waitForAny({&a, &b}); a.service(); b.service(); }
#ifndef KELVO_DISCOVERY_PROBEPROCESS_H
#define KELVO_DISCOVERY_PROBEPROCESS_H

#include <poll.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "kelvo/hostexit.h"

namespace kelvo {

// How one run of the probe went.
struct probeRunResult {
    // False when it could not be started: startError says why.
    bool started = false;
    std::string startError;
    // Killed at the time limit.
    bool timedOut = false;
    // Killed because it printed more than the cap.
    bool overflowed = false;
    hostExit exit;
    // Standard output; standard error (its first kErrorBytes bytes).
    std::string output;
    std::string errors;
};

class probeProcess {
public:
    using result = probeRunResult;
    static constexpr size_t kErrorBytes = 16384;

    // argv[0] is the program's path. Standard input is /dev/null; nothing of
    // this process's descriptors but the two output pipes reaches it.
    // `environment` entries (NAME=VALUE) are set on top of ours.
    static result run(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
                      const std::vector<std::string>& environment = {});

    probeProcess();
    ~probeProcess(); // kills and reaps a child still running
    probeProcess(const probeProcess&) = delete;
    probeProcess& operator=(const probeProcess&) = delete;

    // Starts the program; false (and finished, with result().startError)
    // when it cannot be started.
    bool start(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
               const std::vector<std::string>& environment = {});
    // Waits until one of `processes` may need service: output, or its time
    // limit, or the next look at its end (seen by waitpid, not on a
    // descriptor). Returns at once when all are finished.
    static void waitForAny(const std::vector<probeProcess*>& processes);
    // Reads what it wrote, sees whether it ended, stops it at its limits.
    // True once it is finished.
    bool service();
    bool finished() const { return mFinished; }
    const result& outcome() const { return mResult; }

private:
    // The descriptors to wait on for it, added to `fds`.
    void pollDescriptors(std::vector<struct pollfd>* fds) const;
    // The longest wait before it needs service; -1 when finished.
    int msUntilDue() const;
    void end();

    result mResult;
    int mPid;   // the child until it is reaped
    int mGroup; // its process group, killed at the end
    int mOut;
    int mErr;
    size_t mOutputLimit;
    long long mDeadline;
    bool mFinished;
};

} // namespace kelvo

#endif
