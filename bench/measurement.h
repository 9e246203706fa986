// What every measurement of the benchmark uses: the clock, a process's CPU
// time and memory, pinning to a CPU, percentiles, the data it sends and the
// line it says a failure with.
#ifndef KELVO_BENCH_MEASUREMENT_H
#define KELVO_BENCH_MEASUREMENT_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/records.h"

namespace kelvo {

const double kMiB = 1024.0 * 1024.0;

// Monotonic seconds.
double now();
// One line on stderr.
void fail(const std::string& what);
// Pins a process (0: this one) to one CPU; a negative CPU leaves it free.
bool pinTo(pid_t pid, int cpu);
// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); NaN when unreadable.
double procStatusKib(pid_t pid, const char* field);
// CPU time a process has used so far, in seconds; 0 means this process.
// Latencies on a shared machine swing with its load; the CPU time spent per
// message is the steadier measure of what each side costs.
double cpuSeconds(pid_t pid);
// The value below which `fraction` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double fraction);
byteVector patternBytes(size_t n);

} // namespace kelvo

#endif
