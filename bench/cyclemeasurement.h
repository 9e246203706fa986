// Instance create/destroy cycles, without and with a window, and the host's
// resident memory after the first few and after all of them.
// Both on the first transport's host.
#ifndef KELVO_BENCH_CYCLEMEASUREMENT_H
#define KELVO_BENCH_CYCLEMEASUREMENT_H

#include "bench/benchconfig.h"
#include "bench/hostrun.h"
#include "bench/report.h"

namespace kelvo {

class cycleMeasurement {
public:
    // Declares the rows of its figures in the report.
    cycleMeasurement(const benchConfig& config, benchReport& report);
    // Measures them on a started host; opens an X connection of its own for
    // the window.
    void run(const benchConfig& config, hostRun& host) const;

private:
    // Cycles a second, and the host's resident memory after the first few,
    // after all, and the one over the other.
    struct rows {
        benchReport::row rate;
        benchReport::row early;
        benchReport::row all;
        benchReport::row growth;
    };
    static rows declare(const benchConfig& config, benchReport& report, bool window);
    static void record(const rows& r, double rate, double early, double all);
    rows mNoWindow;
    rows mWindow;
};

} // namespace kelvo

#endif
