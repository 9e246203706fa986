// Plugin -> browser: one msgNppWrite makes the sink plugin open a stream of
// its own and NPN_Write `pushBytes` to the browser in 256 KiB pieces from
// inside NPP_Write; the browser serves those requests while it waits.
// On every transport: through the client library, driven by the plain
// browser side, and the baseline, with the CPU time each piece costs.
#ifndef KELVO_BENCH_PUSHMEASUREMENT_H
#define KELVO_BENCH_PUSHMEASUREMENT_H

#include <memory>
#include <vector>

#include "bench/benchconfig.h"
#include "bench/report.h"
#include "bench/transportrun.h"

namespace kelvo {

class pushMeasurement {
public:
    // Declares the rows of its figures in the report.
    pushMeasurement(const benchConfig& config, benchReport& report);
    // Measures them on the hosts the runs have started, with instances of
    // their own (2 and 3).
    void run(const benchConfig& config, std::vector<std::unique_ptr<transportRun>>& runs) const;

private:
    struct transportRows {
        benchReport::row library;
        benchReport::row plain;
        benchReport::row cpu;
        benchReport::row browserCpu;
    };
    static void measure(const benchConfig& config, transportRun& run, const transportRows& rows);
    std::vector<transportRows> mTransports;
};

} // namespace kelvo

#endif
