// Round trips of msgNppWriteReady and its reply on every transport: the
// host through the client library, the host driven by the plain browser
// side, the baseline and the baseline waiting in poll, taking turns; the
// median and 99th percentile of each, and the CPU time a round trip costs
// the host, the baseline and the browser side.
#ifndef KELVO_BENCH_ROUNDTRIPMEASUREMENT_H
#define KELVO_BENCH_ROUNDTRIPMEASUREMENT_H

#include <memory>
#include <optional>
#include <vector>

#include "bench/benchconfig.h"
#include "bench/report.h"
#include "bench/transportrun.h"

namespace kelvo {

class roundTripMeasurement {
public:
    // Declares the rows of its figures in the report.
    roundTripMeasurement(const benchConfig& config, benchReport& report);
    // Measures them on the hosts the runs have started, an instance and a
    // stream (1, 1) made in each.
    void run(const benchConfig& config, std::vector<std::unique_ptr<transportRun>>& runs) const;

private:
    struct percentileRows {
        benchReport::row library;
        benchReport::row plain;
        benchReport::row poll;
    };
    struct transportRows {
        percentileRows median;
        percentileRows p99;
        benchReport::row cpu;
        benchReport::row browserCpu;
    };
    // The second transport against the first, medians.
    struct crossRows {
        benchReport::row raw;
        benchReport::row library;
    };
    std::vector<transportRows> mTransports;
    std::optional<crossRows> mCross;
};

} // namespace kelvo

#endif
