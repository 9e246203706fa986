// Browser -> plugin streaming, for every write size on every transport:
// the host through the client library, the host driven by the plain
// browser side, the baseline and the baseline waiting in poll, taking
// turns; the CPU time each write costs the host and the baseline; and the
// host's peak memory before and while it streams.
#ifndef KELVO_BENCH_STREAMINGMEASUREMENT_H
#define KELVO_BENCH_STREAMINGMEASUREMENT_H

#include <memory>
#include <optional>
#include <vector>

#include "bench/benchconfig.h"
#include "bench/report.h"
#include "bench/transportrun.h"

namespace kelvo {

class streamingMeasurement {
public:
    // Declares the rows of its figures in the report.
    streamingMeasurement(const benchConfig& config, benchReport& report);
    // Measures them on the hosts the runs have started, an instance and a
    // stream (1, 1) made in each.
    void run(const benchConfig& config, std::vector<std::unique_ptr<transportRun>>& runs) const;

private:
    struct transportRows {
        benchReport::row library;
        benchReport::row plain;
        benchReport::row poll;
        benchReport::row cpu;
    };
    // The second transport against the first.
    struct crossRows {
        benchReport::row raw;
        benchReport::row library;
    };
    struct sizeRows {
        std::vector<transportRows> transports;
        std::optional<crossRows> cross;
    };
    benchReport::row mPeakBefore;
    benchReport::row mPeak;
    std::vector<sizeRows> mSizes;
};

} // namespace kelvo

#endif
