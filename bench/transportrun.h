// The transports a run measures, each with its host and plain processes,
// and the sides that take turns on them.
#ifndef KELVO_BENCH_TRANSPORTRUN_H
#define KELVO_BENCH_TRANSPORTRUN_H

#include <memory>
#include <string>
#include <vector>

#include "bench/hostrun.h"
#include "bench/plainpeer.h"

namespace kelvo {

// The sides (baseline, host through the library, host driven plainly, and
// the baseline once more with both ends waiting in poll), each on every
// transport measured, take turns in rounds, each round in another order, so
// that a change in the machine's load while the run lasts falls on all of
// them alike.
//
// The polling baseline prices the one thing the plain processes do that
// the host cannot: sleep in a blocking read. The host waits in the
// toolkit's loop because it must watch the X connection too.
enum role { baselineRole, libraryRole, plainRole, pollingRole };
const int kRoles = 4;

// One transport's host and plain processes.
struct transportRun {
    hostLaunch::transport kind = hostLaunch::transport::socketPair;
    std::string name;
    hostRun host;
    plainHost base;     // sink
    plainHost pollBase; // sink, waiting in poll
    plainHost pushBase; // plugin -> browser
};

// Under each client-library figure: the same exchange with the host,
// driven by the plain browser side of the baseline instead, and the
// baseline again, both ends waiting in poll.
const char kPlainRowLabel[] = "    same, host driven without the client library";
const char kPollRowLabel[] = "    baseline waiting in poll (in the host column)";

inline int sideCount(const std::vector<std::unique_ptr<transportRun>>& runs)
{
    return kRoles * static_cast<int>(runs.size());
}

inline int sideOfTurn(int round, int turn, int sides)
{
    return (round + turn) % sides;
}

} // namespace kelvo

#endif
