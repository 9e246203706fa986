/*
 * Reads clocks, CPU use and memory figures from the system for the benchmark's measurements, and
 * pins processes to CPUs. A quantity that cannot be read comes back as NaN rather than as an error
 * code, so it carries through a caller's arithmetic and still shows as not finite at the end. The
 * functions keep no state between calls.
 */
#include "bench/measurement.h"

#include <errno.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void fail(const std::string& what)
{
    fprintf(stderr, "kelvobench: %s\n", what.c_str());
}

bool pinTo(pid_t pid, int cpu)
{
    if (cpu < 0)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(pid, sizeof set, &set) == 0)
        return true;
    fail("cannot pin process " + std::to_string(pid) + " to CPU " + std::to_string(cpu) + ": " +
         strerror(errno));
    return false;
}

double procStatusKib(pid_t pid, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* in = fopen(path, "r");
    if (!in)
        return NAN;
    char line[256];
    const size_t n = strlen(field);
    double value = NAN;
    while (fgets(line, sizeof line, in)) {
        // The colon check demands the whole field name, so "Vm" does not match the line "VmRSS:".
        // strtod skips the blanks before the number and stops at the unit.
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtod(line + n + 1, nullptr);
            break;
        }
    }
    fclose(in);
    return value;
}

double cpuSeconds(pid_t pid)
{
    if (pid == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    if (FILE* in = fopen(path, "r")) {
        unsigned long long ns = 0;
        const bool ok = fscanf(in, "%llu", &ns) == 1;
        fclose(in);
        if (ok)
            return static_cast<double>(ns) * 1e-9;
    }
    // Without scheduler statistics: user and system time in clock ticks.
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* in = fopen(path, "r");
    if (!in)
        return NAN;
    char line[1024];
    const bool got = fgets(line, sizeof line, in) != nullptr;
    fclose(in);
    // The command name stands in parentheses and may itself hold spaces or ')', so counting fields
    // starts after the last ')'. p + 2 is the state letter; eleven fields are skipped to reach
    // user and system time.
    const char* p = got ? strrchr(line, ')') : nullptr;
    unsigned long long user = 0, system = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return NAN;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    // With 10 samples, 0.95 gives ceil(9.5) = 10 and so index 9, the largest. A fraction of 0
    // gives rank 0, which is raised to 1 so that the index below does not wrap.
    size_t rank = static_cast<size_t>(ceil(fraction * static_cast<double>(samples.size())));
    rank = std::max<size_t>(rank, 1);
    return samples[std::min(rank, samples.size()) - 1];
}

byteVector patternBytes(size_t n)
{
    byteVector data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    return data;
}

} // namespace kelvo
