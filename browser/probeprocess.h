// Runs a short-lived helper program to its end, with a time limit and a cap
// on what it may print: the way the browser side lets plugin code run
// outside its own process. The child is the leader of a process group of its
// own, so that everything it starts (a plugin may fork helpers) is killed
// with it: at the time limit, when it prints too much, and when it has ended
// and left something behind.
//
//   probeProcess::result r = probeProcess::run({probe, "check", path}, 10000, 1 << 20);
//   if (r.timedOut) ... else if (r.exit.exited) ... r.output ...
#ifndef KELVO_BROWSER_PROBEPROCESS_H
#define KELVO_BROWSER_PROBEPROCESS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "browser/hostprocess.h"

class probeProcess {
public:
    struct result {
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
    static constexpr size_t kErrorBytes = 16384;

    // argv[0] is the program's path. Standard input is /dev/null; nothing of
    // this process's descriptors but the two output pipes reaches it.
    // `environment` entries (NAME=VALUE) are set on top of ours.
    static result run(const std::vector<std::string>& argv, int timeoutMs, size_t outputLimit,
                      const std::vector<std::string>& environment = {});
};

#endif
