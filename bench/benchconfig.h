// What the benchmark measures and how: its command line over the
// defaults of a full run (--quick: the smoke test's short one).
#ifndef KELVO_BENCH_BENCHCONFIG_H
#define KELVO_BENCH_BENCHCONFIG_H

#include <set>
#include <string>
#include <vector>

#include "kelvo/hostprocess.h"

#ifndef KELVO_BENCH_PLUGIN
#define KELVO_BENCH_PLUGIN ""
#endif
#ifndef KELVO_BENCH_I386_PLUGIN
#define KELVO_BENCH_I386_PLUGIN ""
#endif

namespace kelvo {

struct benchConfig {
    bool quick = false;
    // Empty: the host chosen for pluginPath's code.
    std::string hostPath;
    std::string pluginPath = KELVO_BENCH_PLUGIN;
    // Empty: no 32-bit host.
    std::string i386PluginPath = KELVO_BENCH_I386_PLUGIN;
    std::string jsonPath;
    std::set<std::string> sections = {"stream", "rtt", "push", "cycles", "startup"};
    // 64 KiB first, so that the host's peak memory reflects that run alone.
    std::vector<int> writeSizesKib = {64, 4, 200};

    long long streamBytes = 1LL << 30; // per write size
    long long pushBytes = 1LL << 30;
    int roundTrips = 100000;
    int cycles = 10000;
    int earlyCycles = 100;
    int startupRuns = 20;
    long long embedderMib = 2048;
    // Turns the sides take in one streaming or round-trip measurement.
    int streamRounds = 16;
    int pipeBytes = hostLaunch::kPipeBytes; // for the host and the baseline alike
    int socketBytes = hostLaunch::kSocketBytes;
    std::vector<hostLaunch::transport> transports = {hostLaunch::transport::socketPair,
                                                     hostLaunch::transport::pipes};
    int browserCpu = -1; // -1: not pinned
    int peerCpu = -1;
    int rttRounds = 50;

    void makeQuick()
    {
        quick = true;
        streamBytes = 16LL << 20;
        pushBytes = 16LL << 20;
        roundTrips = 2000;
        cycles = 300;
        earlyCycles = 30;
        startupRuns = 3;
        embedderMib = 256;
        streamRounds = 2;
        rttRounds = 2;
    }
    bool runs(const char* section) const { return sections.count(section) != 0; }
    // Reads argv[1..] over the defaults. False when the command line is not
    // usable; an unknown option, or one without its value, also prints the
    // usage on stderr.
    bool parse(int argc, char** argv);
    // The synopsis of every option, as the usage prints it.
    static std::string usage();
    // The connection of a host or baseline on `kind`, as configured.
    hostLaunch launchOn(hostLaunch::transport kind) const
    {
        hostLaunch launch;
        launch.hostPath = hostPath;
        launch.pluginPath = pluginPath;
        launch.channel = kind;
        launch.pipeBytes = pipeBytes;
        launch.socketBytes = socketBytes;
        return launch;
    }
};

// "socketpair" or "pipes", as --transports takes them and the figures' keys
// and labels name them.
const char* transportName(hostLaunch::transport kind);

} // namespace kelvo

#endif
