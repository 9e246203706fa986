// Start-up: from spawning the host to its handshake and to the reply of the
// first msgNppNew.
// Hosts started one after the other on the first transport, from the bench
// as it is and again with much of its memory written, as a large embedder
// has it.
#ifndef KELVO_BENCH_STARTUPMEASUREMENT_H
#define KELVO_BENCH_STARTUPMEASUREMENT_H

#include "bench/benchconfig.h"
#include "bench/report.h"

namespace kelvo {

class startupMeasurement {
public:
    // Declares the rows of its figures in the report.
    startupMeasurement(const benchConfig& config, benchReport& report);
    // Starts the hosts; opens an X connection of its own.
    void run(const benchConfig& config) const;

private:
    // Medians and the slowest, in ms.
    benchReport::row mHandshake;
    benchReport::row mHandshakeMax;
    benchReport::row mFirstNew;
    benchReport::row mFirstNewMax;
    benchReport::row mLaunch;
    benchReport::row mLaunchMax;
    benchReport::row mLargeLaunch;
    benchReport::row mLargeLaunchMax;
    benchReport::row mLargeHandshake;
    benchReport::row mLargeFirstNew;
    benchReport::row mLargeLaunchPipeDefault;
};

} // namespace kelvo

#endif
