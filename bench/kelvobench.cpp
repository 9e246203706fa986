// kelvobench: drives the real host, through the browser-side client library,
// with a plugin that swallows everything (bench/sinkplugin), and measures
// side by side a baseline of two plain processes that move the same messages
// over the same kind of descriptors (bench/plainpeer), and that baseline
// again with both ends waiting in poll before each read, as the host and
// the library must. Prints one table and optionally writes the same figures
// as JSON.
//
//   kelvobench [--quick] [--json FILE] [--host PATH] [--plugin PATH]
//              [--i386-plugin PATH|none]
//              [--sections stream,rtt,push,cycles,startup] [--mib N]
//              [--sizes 64,4,200] [--cpus BROWSER,PEER] [--pipe-kib N]
//
// Every figure is measured for the native host with --plugin and, beside
// it, for the 32-bit x86 host with --i386-plugin (both default to the build
// tree's sink plugins; "none" leaves the 32-bit host out). Each plugin gets
// the host that the client library picks for its code; --host runs the
// given host for --plugin instead.
//
// --mib sets the bytes of every streaming run and --sizes the write sizes in
// KiB (both for profiling shorter runs). --cpus pins this process to one
// CPU and every process it talks to (the host, the plain baseline processes)
// to another, so that where the scheduler puts them does not change the
// figures from run to run. --pipe-kib sets the capacity of every pipe, the
// host's and the baseline's (0: the system's default); without it they are
// as large as the client library makes them.
//
// The exit status is 0 only when every figure of the sections that ran was
// measured (present, finite, above zero) and every transfer was checked
// complete; timings themselves never decide it.
#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/plainpeer.h"
#include "bench/report.h"
#include "browser/browserconnection.h"
#include "browser/hostchooser.h"
#include "browser/hostprocess.h"

#ifndef KELVO_BENCH_HOST
#define KELVO_BENCH_HOST ""
#endif
#ifndef KELVO_BENCH_PLUGIN
#define KELVO_BENCH_PLUGIN ""
#endif
#ifndef KELVO_BENCH_I386_PLUGIN
#define KELVO_BENCH_I386_PLUGIN ""
#endif

namespace {

const char kMime[] = "application/x-kelvo-sink";
const double kMiB = 1024.0 * 1024.0;
const int kHandshakeTimeoutMs = 20000;
// Far above any wait of a measurement, also on a loaded machine: a run that
// slows down must give slow figures, not a dead connection.
const int kCallTimeoutMs = 600000;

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
    // Turns the sides take in one streaming or round-trip measurement.
    int streamRounds = 16;
    int pipeBytes = hostLaunch::kPipeBytes; // for the host and the baseline alike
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
        streamRounds = 2;
        rttRounds = 2;
    }
    bool runs(const char* section) const { return sections.count(section) != 0; }
};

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

// Pins a process (0: this one) to one CPU; a negative CPU leaves it free.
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

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); NaN when unreadable.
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
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtod(line + n + 1, nullptr);
            break;
        }
    }
    fclose(in);
    return value;
}

// CPU time a process has used so far, in seconds; 0 means this process.
// Latencies on a shared machine swing with its load; the CPU time spent per
// message is the steadier measure of what each side costs.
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
    const char* p = got ? strrchr(line, ')') : nullptr;
    unsigned long long user = 0, system = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                     &system) != 2)
        return NAN;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The value below which `fraction` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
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

// While it lives, the two descriptors block, as the baseline's do, so that
// the plain browser side makes the same calls against the host as against
// the plain host; their flags are put back afterwards.
class blockingDescriptors {
public:
    blockingDescriptors(int a, int b) : mFds{a, b}
    {
        for (int i = 0; i < 2; ++i) {
            mFlags[i] = fcntl(mFds[i], F_GETFL);
            if (mFlags[i] >= 0 && (mFlags[i] & O_NONBLOCK))
                fcntl(mFds[i], F_SETFL, mFlags[i] & ~O_NONBLOCK);
        }
    }
    ~blockingDescriptors()
    {
        for (int i = 0; i < 2; ++i) {
            if (mFlags[i] >= 0)
                fcntl(mFds[i], F_SETFL, mFlags[i]);
        }
    }
    blockingDescriptors(const blockingDescriptors&) = delete;
    blockingDescriptors& operator=(const blockingDescriptors&) = delete;

private:
    int mFds[2];
    int mFlags[2];
};

// ---------------------------------------------------------------------------
// One running host and the connection to it.

class hostRun {
public:
    bool start(const benchConfig& config, double* toHandshake = nullptr)
    {
        hostLaunch launch;
        launch.hostPath = config.hostPath;
        launch.pluginPath = config.pluginPath;
        launch.pipeBytes = config.pipeBytes;
        const double t0 = now();
        if (!mProcess.start(launch)) {
            fail("the host could not be started: " + config.hostPath);
            return false;
        }
        if (!pinTo(mProcess.pid(), config.peerCpu))
            return false;
        int fromHost = -1;
        int toHost = -1;
        mProcess.releaseDescriptors(&fromHost, &toHost);
        mConnection.reset(new browserConnection(fromHost, toHost));
        if (!mConnection->readHandshake(kHandshakeTimeoutMs)) {
            fail("no handshake from the host (is DISPLAY set?)");
            return false;
        }
        if (toHandshake)
            *toHandshake = now() - t0;
        mConnection->setTimeout(kCallTimeoutMs);
        return true;
    }

    bool newInstance(uint16_t id, const std::vector<embedParameter>& parameters = {})
    {
        nppNewRequest request;
        request.instanceId = id;
        request.mimeType = kMime;
        request.parameters = parameters;
        uint16_t result = 1;
        const callStatus status = mConnection->nppNew(request, &result);
        if (status != callStatus::ok || result != 0) {
            fail(std::string("msgNppNew: ") + callStatusName(status) + ", result " +
                 std::to_string(result));
            return false;
        }
        return true;
    }

    bool destroyInstance(uint16_t id)
    {
        byteVector saved;
        const callStatus status = mConnection->nppDestroy(id, &saved);
        if (status != callStatus::ok) {
            fail(std::string("msgNppDestroy: ") + callStatusName(status));
            return false;
        }
        return true;
    }

    bool newStream(uint16_t instanceId, uint16_t streamId)
    {
        nppNewStreamRequest request;
        request.instanceId = instanceId;
        request.streamId = streamId;
        request.mimeType = kMime;
        request.url = "http://bench.invalid/sink";
        nppNewStreamReply reply;
        const callStatus status = mConnection->nppNewStream(request, &reply);
        if (status != callStatus::ok || reply.error != NPERR_NO_ERROR) {
            fail(std::string("msgNppNewStream: ") + callStatusName(status) + ", error " +
                 std::to_string(reply.error));
            return false;
        }
        return true;
    }

    bool stop()
    {
        if (!mConnection)
            return false;
        mConnection->quit();
        hostExit exit;
        const bool ended = mProcess.waitForExit(20000, &exit);
        if (!ended || !exit.exited || exit.code != 0) {
            fail("the host did not end cleanly on msgQuit: " + exit.describe());
            return false;
        }
        return true;
    }

    browserConnection& connection() { return *mConnection; }
    pid_t pid() const { return mProcess.pid(); }

private:
    hostProcess mProcess;
    std::unique_ptr<browserConnection> mConnection;
};

// ---------------------------------------------------------------------------
// Browser -> plugin streaming: msgNppWriteReady, then msgNppWrite, each with
// its reply, until `total` bytes are delivered in writes of `size`.

bool hostStream(hostRun& host, uint16_t instanceId, uint16_t streamId, size_t size,
                long long first, long long total, double* seconds)
{
    browserConnection& c = host.connection();
    nppWriteRequest request;
    request.instanceId = instanceId;
    request.streamId = streamId;
    request.data = patternBytes(size);
    // Built once; only the stream offset changes from write to write.
    byteVector payload = buildNppWrite(request).payload;
    const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);

    const double t0 = now();
    for (long long i = 0; i < writes; ++i) {
        int32_t ready = 0;
        callStatus status = c.nppWriteReady(instanceId, streamId, &ready);
        if (status != callStatus::ok || ready < static_cast<int32_t>(size)) {
            fail(std::string("msgNppWriteReady: ") + callStatusName(status) + ", ready " +
                 std::to_string(ready));
            return false;
        }
        writeLe32(&payload[4], static_cast<uint32_t>(first + i * static_cast<long long>(size)));
        int id = -1;
        if (c.sendRaw(msgNppWrite, payload, -1, &id) != 0) {
            fail("msgNppWrite could not be sent");
            return false;
        }
        byteVector reply;
        status = c.awaitReply(id, &reply);
        int32_t consumed = 0;
        if (status != callStatus::ok || !parseInt32Reply(reply, &consumed) ||
            consumed != static_cast<int32_t>(size)) {
            fail(std::string("msgNppWrite: ") + callStatusName(status) + ", consumed " +
                 std::to_string(consumed) + " of " + std::to_string(size));
            return false;
        }
    }
    *seconds = now() - t0;
    return true;
}

// The same exchange from a plain browser side: against the plain host this
// is the baseline; against the real host it shows what the host costs
// without the client library's share.
bool plainStream(int readFd, int writeFd, bool pollFirst, size_t size, long long first,
                 long long total, double* seconds)
{
    plainPeer peer(readFd, writeFd, pollFirst);
    uint8_t ready[4];
    writeLe16(ready, 1);
    writeLe16(ready + 2, 1);
    uint8_t prefix[12];
    writeLe16(prefix, 1);
    writeLe16(prefix + 2, 1);
    writeLe32(prefix + 8, static_cast<uint32_t>(size));
    const byteVector data = patternBytes(size);
    const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);

    const double t0 = now();
    for (long long i = 0; i < writes; ++i) {
        int id = peer.nextId();
        int replyId = -1;
        int type = -1;
        if (!peer.send(id, msgNppWriteReady, ready, sizeof ready, nullptr, 0) ||
            !peer.receive(&replyId, &type) || replyId != id || peer.payloadLength() != 4 ||
            static_cast<int32_t>(readLe32(peer.payload())) < static_cast<int32_t>(size)) {
            fail("plain write-ready exchange failed");
            return false;
        }
        writeLe32(prefix + 4, static_cast<uint32_t>(first + i * static_cast<long long>(size)));
        id = peer.nextId();
        if (!peer.send(id, msgNppWrite, prefix, sizeof prefix, data.data(), data.size()) ||
            !peer.receive(&replyId, &type) || replyId != id || peer.payloadLength() != 4 ||
            readLe32(peer.payload()) != size) {
            fail("plain write exchange failed");
            return false;
        }
    }
    *seconds = now() - t0;
    return true;
}

// The sides (baseline, host through the library, host driven plainly, and
// the baseline once more with both ends waiting in poll) take turns in
// rounds, each round in another order, so that a change in the machine's
// load while the run lasts falls on all of them alike.
//
// The polling baseline prices the one thing the plain processes do that
// neither the host nor the library can: sleep in a blocking read. The host
// waits in the toolkit's loop because it must watch the X connection too,
// the library because its waits have deadlines.
const int kSides = 4;
enum side { baselineSide, librarySide, plainSide, pollingSide };

int sideOfTurn(int round, int turn)
{
    return (round + turn) % kSides;
}

void runStreaming(const benchConfig& config, benchReport& report, hostRun& host,
                  const plainHost& base, const plainHost& pollBase)
{
    const long long total = config.streamBytes;
    const pid_t pid = host.pid();
    const int hostRead = host.connection().fromHostFd();
    const int hostWrite = host.connection().toHostFd();
    report.set("mem.host_vmhwm_before_streaming_kib", procStatusKib(pid, "VmHWM"));
    bool firstSize = true;
    for (int kib : config.writeSizesKib) {
        const size_t size = static_cast<size_t>(kib) * 1024;
        const std::string tag = "b2p." + std::to_string(kib) + "k";
        const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);
        const long long rounds = std::min<long long>(config.streamRounds, writes);
        double seconds[kSides] = {0, 0, 0, 0};
        bool ok[kSides] = {true, true, true, true};
        double baseCpu = 0;
        double hostCpu = 0;
        long long done = 0;
        for (long long round = 0; round < rounds; ++round) {
            const long long roundWrites = writes * (round + 1) / rounds - writes * round / rounds;
            const long long first = done * static_cast<long long>(size);
            const long long bytes = roundWrites * static_cast<long long>(size);
            for (int turn = 0; turn < kSides; ++turn) {
                const int which = sideOfTurn(static_cast<int>(round), turn);
                if (!ok[which])
                    continue;
                double t = 0;
                if (which == baselineSide) {
                    const double cpu0 = cpuSeconds(base.pid);
                    ok[which] =
                        plainStream(base.readFd, base.writeFd, false, size, first, bytes, &t);
                    baseCpu += cpuSeconds(base.pid) - cpu0;
                } else if (which == pollingSide) {
                    ok[which] = plainStream(pollBase.readFd, pollBase.writeFd, true, size, first,
                                            bytes, &t);
                } else if (which == librarySide) {
                    const double cpu0 = cpuSeconds(pid);
                    ok[which] = hostStream(host, 1, 1, size, first, bytes, &t);
                    hostCpu += cpuSeconds(pid) - cpu0;
                } else {
                    blockingDescriptors blocking(hostRead, hostWrite);
                    ok[which] = plainStream(hostRead, hostWrite, false, size, first, bytes, &t);
                }
                seconds[which] += t;
            }
            done += roundWrites;
        }
        const double count = static_cast<double>(writes);
        report.setPair(tag + ".host_cpu_us", ok[librarySide] ? hostCpu / count * 1e6 : NAN,
                       tag + ".baseline_cpu_us", ok[baselineSide] ? baseCpu / count * 1e6 : NAN,
                       tag + ".cpu_ratio");
        // The first size runs alone from the start: its peak is the host's
        // peak while streaming in writes of that size.
        if (firstSize)
            report.set("mem.host_vmhwm_streaming_kib",
                       ok[librarySide] ? procStatusKib(pid, "VmHWM") : NAN);
        firstSize = false;
        const double mib = static_cast<double>(writes) * static_cast<double>(size) / kMiB;
        const double baseRate = ok[baselineSide] ? mib / seconds[baselineSide] : NAN;
        report.setPair(tag + ".host_mibs", ok[librarySide] ? mib / seconds[librarySide] : NAN,
                       tag + ".baseline_mibs", baseRate, tag + ".ratio");
        report.setPair(tag + ".host_plain_mibs", ok[plainSide] ? mib / seconds[plainSide] : NAN,
                       tag + ".baseline_mibs", baseRate, tag + ".plain_ratio");
        report.setPair(tag + ".poll_baseline_mibs",
                       ok[pollingSide] ? mib / seconds[pollingSide] : NAN, tag + ".baseline_mibs",
                       baseRate, tag + ".poll_ratio");
    }
}

// ---------------------------------------------------------------------------
// Round trip of msgNppWriteReady and its reply.

bool plainRoundTrips(int readFd, int writeFd, bool pollFirst, int n, std::vector<double>* samples)
{
    plainPeer peer(readFd, writeFd, pollFirst);
    uint8_t request[4];
    writeLe16(request, 1);
    writeLe16(request + 2, 1);
    for (int i = 0; i < n; ++i) {
        const int id = peer.nextId();
        int replyId = -1;
        int type = -1;
        const double t0 = now();
        const bool ok = peer.send(id, msgNppWriteReady, request, sizeof request, nullptr, 0) &&
                        peer.receive(&replyId, &type) && replyId == id &&
                        peer.payloadLength() == 4 && readLe32(peer.payload()) == 204800;
        const double t1 = now();
        if (!ok) {
            fail("plain round trip failed");
            return false;
        }
        samples->push_back((t1 - t0) * 1e6);
    }
    return true;
}

bool libraryRoundTrips(browserConnection& c, int n, std::vector<double>* samples)
{
    for (int i = 0; i < n; ++i) {
        int32_t ready = 0;
        const double t0 = now();
        const callStatus status = c.nppWriteReady(1, 1, &ready);
        const double t1 = now();
        // The sink plugin's answer, lowered to the host's limit.
        if (status != callStatus::ok || ready != 204800) {
            fail("host round trip failed");
            return false;
        }
        samples->push_back((t1 - t0) * 1e6);
    }
    return true;
}

void runRoundTrips(const benchConfig& config, benchReport& report, hostRun& host,
                   const plainHost& base, const plainHost& pollBase)
{
    const int n = config.roundTrips;
    const int warmUp = std::min(n / 10, 1000);
    const int rounds = std::max(1, std::min(config.rttRounds, n));
    browserConnection& c = host.connection();
    std::vector<double> samples[kSides];
    for (std::vector<double>& s : samples)
        s.reserve(n);
    std::vector<double> unused;
    bool ok[kSides] = {true, true, true, true};
    double hostCpu = 0, libraryCpu = 0, baseCpu = 0, plainCpu = 0;

    ok[librarySide] = libraryRoundTrips(c, warmUp, &unused);
    ok[baselineSide] = plainRoundTrips(base.readFd, base.writeFd, false, warmUp, &unused);
    ok[pollingSide] = plainRoundTrips(pollBase.readFd, pollBase.writeFd, true, warmUp, &unused);
    for (int round = 0; round < rounds; ++round) {
        const int count = n * (round + 1) / rounds - n * round / rounds;
        for (int turn = 0; turn < kSides; ++turn) {
            const int which = sideOfTurn(round, turn);
            if (!ok[which])
                continue;
            std::vector<double>* some = &samples[which];
            if (which == librarySide) {
                const double hostCpu0 = cpuSeconds(host.pid());
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = libraryRoundTrips(c, count, some);
                hostCpu += cpuSeconds(host.pid()) - hostCpu0;
                libraryCpu += cpuSeconds(0) - selfCpu0;
            } else if (which == baselineSide) {
                const double baseCpu0 = cpuSeconds(base.pid);
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = plainRoundTrips(base.readFd, base.writeFd, false, count, some);
                baseCpu += cpuSeconds(base.pid) - baseCpu0;
                plainCpu += cpuSeconds(0) - selfCpu0;
            } else if (which == pollingSide) {
                ok[which] = plainRoundTrips(pollBase.readFd, pollBase.writeFd, true, count, some);
            } else {
                blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
                ok[which] = plainRoundTrips(c.fromHostFd(), c.toHostFd(), false, count, some);
            }
        }
    }

    const bool hostOk = ok[librarySide];
    const bool baseOk = ok[baselineSide];
    report.setPair("rtt.host_cpu_us", hostOk ? hostCpu / n * 1e6 : NAN,
                   "rtt.baseline_cpu_us", baseOk ? baseCpu / n * 1e6 : NAN, "rtt.cpu_ratio");
    report.setPair("rtt.browser_library_cpu_us", hostOk ? libraryCpu / n * 1e6 : NAN,
                   "rtt.browser_plain_cpu_us", baseOk ? plainCpu / n * 1e6 : NAN,
                   "rtt.browser_cpu_ratio");
    for (double fraction : {0.5, 0.99}) {
        const std::string which = fraction == 0.5 ? "median" : "p99";
        const double baseValue = baseOk ? percentile(samples[baselineSide], fraction) : NAN;
        report.setPair("rtt.host_" + which + "_us",
                       hostOk ? percentile(samples[librarySide], fraction) : NAN,
                       "rtt.baseline_" + which + "_us", baseValue, "rtt.ratio_" + which);
        report.setPair("rtt.host_plain_" + which + "_us",
                       ok[plainSide] ? percentile(samples[plainSide], fraction) : NAN,
                       "rtt.baseline_" + which + "_us", baseValue, "rtt.plain_ratio_" + which);
        report.setPair("rtt.poll_baseline_" + which + "_us",
                       ok[pollingSide] ? percentile(samples[pollingSide], fraction) : NAN,
                       "rtt.baseline_" + which + "_us", baseValue, "rtt.poll_ratio_" + which);
    }
}

// ---------------------------------------------------------------------------
// Plugin -> browser: one msgNppWrite makes the sink plugin open a stream of
// its own and NPN_Write `pushBytes` to the browser in 256 KiB pieces from
// inside NPP_Write; the browser serves those requests while it waits.

// The sink plugin's fill pattern, checked on a sample of every piece.
bool piecePatternOk(const uint8_t* data, size_t n)
{
    for (size_t k : {size_t(0), size_t(1), n / 2, n - 1}) {
        if (k < n && data[k] != static_cast<uint8_t>(k * 7 + 3))
            return false;
    }
    return true;
}

bool hostPush(hostRun& host, uint16_t instanceId, long long total, double* seconds)
{
    if (!host.newInstance(instanceId, {{std::string("npnwrite"), std::to_string(total)}}) ||
        !host.newStream(instanceId, 1))
        return false;
    browserConnection& c = host.connection();
    long long received = 0;
    int opened = 0;
    int closed = 0;
    bool intact = true;
    c.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
        if (r.type == msgNpnNewStream)
            ++opened;
        if (r.type == msgNpnDestroyStream)
            ++closed;
        if (r.type != msgNpnWrite)
            return interceptAction::useHandler;
        // The library keeps a copy of every host request; these would add
        // up to the whole transfer.
        c.clearSeen();
        const int32_t n = r.payload.size() >= 8 ? static_cast<int32_t>(readLe32(&r.payload[4])) : -1;
        if (n < 0 || r.payload.size() != 8 + static_cast<size_t>(n) ||
            !piecePatternOk(r.payload.data() + 8, static_cast<size_t>(n))) {
            intact = false;
            *reply = buildNpnWriteReply(-1);
        } else {
            received += n;
            *reply = buildNpnWriteReply(n);
        }
        return interceptAction::sendPayload;
    };

    nppWriteRequest trigger;
    trigger.instanceId = instanceId;
    trigger.streamId = 1;
    trigger.data = {0};
    int32_t consumed = 0;
    const double t0 = now();
    const callStatus status = c.nppWrite(trigger, &consumed);
    *seconds = now() - t0;
    c.handlers().intercept = nullptr;
    c.clearSeen();
    if (status != callStatus::ok || consumed != 1 || !intact || received != total ||
        opened != 1 || closed != 1) {
        fail(std::string("plugin -> browser transfer: ") + callStatusName(status) +
             ", reply " + std::to_string(consumed) + ", " + std::to_string(received) + " of " +
             std::to_string(total) + " bytes, streams opened " + std::to_string(opened) +
             " closed " + std::to_string(closed) + (intact ? "" : ", data damaged"));
        return false;
    }
    return host.destroyInstance(instanceId);
}

// The browser side of the transfer without the client library: answers the
// stream requests and the writes itself.
bool plainPush(int readFd, int writeFd, uint16_t instanceId, long long total, double* seconds)
{
    plainPeer peer(readFd, writeFd);
    uint8_t trigger[13] = {0};
    writeLe16(trigger, instanceId);
    writeLe16(trigger + 2, 1);
    writeLe32(trigger + 8, 1);
    long long received = 0;
    int opened = 0;
    int closed = 0;
    const double t0 = now();
    const int triggerId = peer.nextId();
    if (!peer.send(triggerId, msgNppWrite, trigger, sizeof trigger, nullptr, 0))
        return false;
    for (;;) {
        int id = -1;
        int type = -1;
        if (!peer.receive(&id, &type))
            return false;
        if (type == msgReturnValue && id == triggerId)
            break;
        uint8_t answer[4] = {0, 0, 0, 0};
        size_t answerLength = 2;
        const uint8_t* p = peer.payload();
        const size_t length = peer.payloadLength();
        if (type == msgNpnNewStream) {
            ++opened;
            writeLe16(answer + 2, 1);
            answerLength = 4;
        } else if (type == msgNpnWrite && length >= 8) {
            const int32_t n = static_cast<int32_t>(readLe32(p + 4));
            if (n < 0 || length != 8 + static_cast<size_t>(n) ||
                !piecePatternOk(p + 8, static_cast<size_t>(n)))
                return false;
            received += n;
            writeLe32(answer, static_cast<uint32_t>(n));
            answerLength = 4;
        } else if (type == msgNpnDestroyStream) {
            ++closed;
        } else {
            return false;
        }
        if (!peer.send(id, msgReturnValue, answer, answerLength, nullptr, 0))
            return false;
    }
    *seconds = now() - t0;
    if (peer.payloadLength() != 4 || readLe32(peer.payload()) != 1 || received != total ||
        opened != 1 || closed != 1) {
        fail("plain plugin -> browser transfer incomplete");
        return false;
    }
    return true;
}

void runPush(const benchConfig& config, benchReport& report, hostRun& host,
             const plainHost& pushBase)
{
    const long long total = config.pushBytes;
    double baseSeconds = NAN;
    double hostSeconds = NAN;
    double plainSeconds = NAN;
    const double pieces = std::ceil(static_cast<double>(total) / (256 * 1024));
    const double baseCpu0 = cpuSeconds(pushBase.pid);
    const double plainCpu0 = cpuSeconds(0);
    const bool baseOk = plainPush(pushBase.readFd, pushBase.writeFd, 2, total, &baseSeconds);
    const double baseCpu = cpuSeconds(pushBase.pid) - baseCpu0;
    const double plainCpu = cpuSeconds(0) - plainCpu0;
    const double hostCpu0 = cpuSeconds(host.pid());
    const double libraryCpu0 = cpuSeconds(0);
    const bool hostOk = hostPush(host, 2, total, &hostSeconds);
    const double hostCpu = cpuSeconds(host.pid()) - hostCpu0;
    const double libraryCpu = cpuSeconds(0) - libraryCpu0;
    report.setPair("p2b.host_cpu_us", hostOk ? hostCpu / pieces * 1e6 : NAN, "p2b.baseline_cpu_us",
                   baseOk ? baseCpu / pieces * 1e6 : NAN, "p2b.cpu_ratio");
    report.setPair("p2b.browser_library_cpu_us", hostOk ? libraryCpu / pieces * 1e6 : NAN,
                   "p2b.browser_plain_cpu_us", baseOk ? plainCpu / pieces * 1e6 : NAN,
                   "p2b.browser_cpu_ratio");
    browserConnection& c = host.connection();
    bool plainOk = host.newInstance(3, {{std::string("npnwrite"), std::to_string(total)}}) &&
                   host.newStream(3, 1);
    if (plainOk) {
        blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
        plainOk = plainPush(c.fromHostFd(), c.toHostFd(), 3, total, &plainSeconds);
    }
    plainOk = plainOk && host.destroyInstance(3);
    const double mib = static_cast<double>(total) / kMiB;
    const double baseRate = baseOk ? mib / baseSeconds : NAN;
    report.setPair("p2b.host_mibs", hostOk ? mib / hostSeconds : NAN, "p2b.baseline_mibs",
                   baseRate, "p2b.ratio");
    report.setPair("p2b.host_plain_mibs", plainOk ? mib / plainSeconds : NAN,
                   "p2b.baseline_mibs", baseRate, "p2b.plain_ratio");
}

// ---------------------------------------------------------------------------
// Instance create/destroy cycles, without and with a window, and the host's
// resident memory after the first few and after all of them.

bool cycles(hostRun& host, int count, int early, unsigned long window, double* perSecond,
            double* rssEarly, double* rssAll)
{
    browserConnection& c = host.connection();
    const uint16_t id = window ? 11 : 10;
    const double t0 = now();
    for (int i = 0; i < count; ++i) {
        if (!host.newInstance(id))
            return false;
        if (window) {
            nppSetWindowRequest request;
            request.instanceId = id;
            request.window = static_cast<uint32_t>(window);
            request.width = 320;
            request.height = 240;
            NPError error = NPERR_GENERIC_ERROR;
            const callStatus status = c.nppSetWindow(request, &error);
            if (status != callStatus::ok || error != NPERR_NO_ERROR) {
                fail(std::string("msgNppSetWindow: ") + callStatusName(status) + ", error " +
                     std::to_string(error));
                return false;
            }
        }
        if (!host.destroyInstance(id))
            return false;
        // Read between cycles, so the early figure sees no half-done cycle.
        if (i + 1 == early)
            *rssEarly = procStatusKib(host.pid(), "VmRSS");
    }
    *perSecond = count / (now() - t0);
    *rssAll = procStatusKib(host.pid(), "VmRSS");
    return true;
}

void runCycles(const benchConfig& config, benchReport& report, hostRun& host)
{
    double rate = NAN, early = NAN, all = NAN;
    if (cycles(host, config.cycles, config.earlyCycles, 0, &rate, &early, &all)) {
        report.set("cycles.nowindow_per_s", rate);
        report.set("mem.rss_nowindow_early_kib", early);
        report.set("mem.rss_nowindow_all_kib", all);
        report.set("mem.rss_nowindow_growth", all / early);
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fail("cannot open the X display (DISPLAY is not set or not reachable)");
        return;
    }
    // The browser-side window the host's forms are reparented into.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480,
                                              0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    rate = early = all = NAN;
    if (cycles(host, config.cycles, config.earlyCycles, window, &rate, &early, &all)) {
        report.set("cycles.window_per_s", rate);
        report.set("mem.rss_window_early_kib", early);
        report.set("mem.rss_window_all_kib", all);
        report.set("mem.rss_window_growth", all / early);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

// ---------------------------------------------------------------------------
// Start-up: from spawning the host to its handshake and to the reply of the
// first msgNppNew.

void runStartup(const benchConfig& config, benchReport& report)
{
    // A browser is an X client itself. Without a connection of its own the
    // host would be the server's only client, and an X server that resets
    // when its last client leaves (Xvfb does by default) would still be
    // resetting while the next host starts.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fail("cannot open the X display (DISPLAY is not set or not reachable)");
        return;
    }
    std::vector<double> handshake;
    std::vector<double> firstNew;
    for (int i = 0; i < config.startupRuns; ++i) {
        hostRun host;
        const double t0 = now();
        double toHandshake = NAN;
        const bool started = host.start(config, &toHandshake) && host.newInstance(1);
        const double toNew = now() - t0;
        if (!started || !host.stop())
            break;
        handshake.push_back(toHandshake * 1e3);
        firstNew.push_back(toNew * 1e3);
    }
    XCloseDisplay(display);
    if (handshake.size() != static_cast<size_t>(config.startupRuns))
        return;
    report.set("startup.handshake_ms", percentile(handshake, 0.5));
    report.set("startup.first_new_ms", percentile(firstNew, 0.5));
    report.set("startup.handshake_max_ms", percentile(handshake, 1.0));
    report.set("startup.first_new_max_ms", percentile(firstNew, 1.0));
}

// ---------------------------------------------------------------------------

void declareRows(const benchConfig& config, benchReport& report)
{
    // The row under each client-library figure: the same exchange with the
    // host, driven by the plain browser side of the baseline instead.
    static const char kPlain[] = "  same, host driven without the client library";
    // And under it the baseline again, both ends waiting in poll.
    static const char kPoll[] = "  baseline waiting in poll (in the host column)";
    const std::string total = std::to_string(config.streamBytes >> 20) + " MiB";
    if (config.runs("stream")) {
        for (int kib : config.writeSizesKib) {
            const std::string tag = "b2p." + std::to_string(kib) + "k";
            report.addRow("browser->plugin, " + std::to_string(kib) + " KiB writes (" + total + ")",
                          "MiB/s", tag + ".host_mibs", tag + ".baseline_mibs", tag + ".ratio");
            report.addRow(kPlain, "MiB/s", tag + ".host_plain_mibs", tag + ".baseline_mibs",
                          tag + ".plain_ratio");
            report.addRow(kPoll, "MiB/s", tag + ".poll_baseline_mibs", tag + ".baseline_mibs",
                          tag + ".poll_ratio");
            report.addRow("  host CPU per WriteReady+Write", "us", tag + ".host_cpu_us",
                          tag + ".baseline_cpu_us", tag + ".cpu_ratio");
        }
    }
    if (config.runs("rtt")) {
        const std::string n = std::to_string(config.roundTrips);
        report.addRow("round trip msgNppWriteReady, median of " + n, "us", "rtt.host_median_us",
                      "rtt.baseline_median_us", "rtt.ratio_median");
        report.addRow(kPlain, "us", "rtt.host_plain_median_us", "rtt.baseline_median_us",
                      "rtt.plain_ratio_median");
        report.addRow(kPoll, "us", "rtt.poll_baseline_median_us", "rtt.baseline_median_us",
                      "rtt.poll_ratio_median");
        report.addRow("round trip msgNppWriteReady, 99th percentile", "us", "rtt.host_p99_us",
                      "rtt.baseline_p99_us", "rtt.ratio_p99");
        report.addRow(kPlain, "us", "rtt.host_plain_p99_us", "rtt.baseline_p99_us",
                      "rtt.plain_ratio_p99");
        report.addRow(kPoll, "us", "rtt.poll_baseline_p99_us", "rtt.baseline_p99_us",
                      "rtt.poll_ratio_p99");
        report.addRow("  host CPU per request", "us", "rtt.host_cpu_us", "rtt.baseline_cpu_us",
                      "rtt.cpu_ratio");
        report.addRow("  browser CPU per round trip (library | plain)", "us",
                      "rtt.browser_library_cpu_us", "rtt.browser_plain_cpu_us",
                      "rtt.browser_cpu_ratio");
    }
    if (config.runs("push")) {
        report.addRow("plugin->browser, NPN_Write 256 KiB (" +
                          std::to_string(config.pushBytes >> 20) + " MiB)",
                      "MiB/s", "p2b.host_mibs", "p2b.baseline_mibs", "p2b.ratio");
        report.addRow(kPlain, "MiB/s", "p2b.host_plain_mibs", "p2b.baseline_mibs",
                      "p2b.plain_ratio");
        report.addRow("  host CPU per NPN_Write", "us", "p2b.host_cpu_us", "p2b.baseline_cpu_us",
                      "p2b.cpu_ratio");
        report.addRow("  browser CPU per NPN_Write (library | plain)", "us",
                      "p2b.browser_library_cpu_us", "p2b.browser_plain_cpu_us",
                      "p2b.browser_cpu_ratio");
    }
    const std::string n = std::to_string(config.cycles);
    const std::string early = std::to_string(config.earlyCycles);
    if (config.runs("cycles")) {
        report.addRow("instance New+Destroy pairs, no window (" + n + ")", "/s",
                      "cycles.nowindow_per_s");
        report.addRow("instance New+SetWindow+Destroy, X window (" + n + ")", "/s",
                      "cycles.window_per_s");
    }
    if (config.runs("stream")) {
        report.addRow("host VmHWM before streaming", "KiB", "mem.host_vmhwm_before_streaming_kib");
        report.addRow("host VmHWM after " + total + " in " +
                          std::to_string(config.writeSizesKib.front()) + " KiB writes",
                      "KiB",
                      "mem.host_vmhwm_streaming_kib");
    }
    if (config.runs("cycles")) {
        report.addRow("host VmRSS after " + early + " cycles, no window", "KiB",
                      "mem.rss_nowindow_early_kib");
        report.addRow("host VmRSS after " + n + " cycles, no window", "KiB",
                      "mem.rss_nowindow_all_kib");
        report.addRow("  VmRSS " + n + " / " + early + " cycles, no window", "x",
                      "mem.rss_nowindow_growth");
        report.addRow("host VmRSS after " + early + " more cycles, with window", "KiB",
                      "mem.rss_window_early_kib");
        report.addRow("host VmRSS after " + n + " more cycles, with window", "KiB",
                      "mem.rss_window_all_kib");
        report.addRow("  VmRSS " + n + " / " + early + " cycles, with window", "x",
                      "mem.rss_window_growth");
    }
    if (config.runs("startup")) {
        const std::string runs = std::to_string(config.startupRuns);
        report.addRow("spawn -> handshake, median of " + runs, "ms", "startup.handshake_ms");
        report.addRow("spawn -> handshake, slowest", "ms", "startup.handshake_max_ms");
        report.addRow("spawn -> first msgNppNew reply, median", "ms", "startup.first_new_ms");
        report.addRow("spawn -> first msgNppNew reply, slowest", "ms", "startup.first_new_max_ms");
    }
}

std::vector<std::string> splitList(const std::string& list)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

bool parseArguments(int argc, char** argv, benchConfig* config)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            config->makeQuick();
        } else if (a == "--json" && hasValue) {
            config->jsonPath = argv[++i];
        } else if (a == "--host" && hasValue) {
            config->hostPath = argv[++i];
        } else if (a == "--plugin" && hasValue) {
            config->pluginPath = argv[++i];
        } else if (a == "--i386-plugin" && hasValue) {
            const std::string path = argv[++i];
            config->i386PluginPath = path == "none" ? std::string() : path;
        } else if (a == "--mib" && hasValue) {
            const long long mib = strtoll(argv[++i], nullptr, 10);
            if (mib <= 0)
                return false;
            config->streamBytes = config->pushBytes = mib << 20;
        } else if (a == "--sizes" && hasValue) {
            config->writeSizesKib.clear();
            for (const std::string& item : splitList(argv[++i])) {
                const int kib = atoi(item.c_str());
                // The host never tells the browser that it takes more.
                if (kib <= 0 || kib > 200)
                    return false;
                config->writeSizesKib.push_back(kib);
            }
            if (config->writeSizesKib.empty())
                return false;
        } else if (a == "--pipe-kib" && hasValue) {
            const long kib = strtol(argv[++i], nullptr, 10);
            if (kib < 0 || kib > 1 << 20)
                return false;
            config->pipeBytes = static_cast<int>(kib * 1024);
        } else if (a == "--cpus" && hasValue) {
            const std::vector<std::string> cpus = splitList(argv[++i]);
            if (cpus.size() != 2)
                return false;
            config->browserCpu = atoi(cpus[0].c_str());
            config->peerCpu = atoi(cpus[1].c_str());
            if (config->browserCpu < 0 || config->peerCpu < 0 || config->browserCpu >= CPU_SETSIZE ||
                config->peerCpu >= CPU_SETSIZE)
                return false;
        } else if (a == "--sections" && hasValue) {
            config->sections.clear();
            for (const std::string& item : splitList(argv[++i]))
                config->sections.insert(item);
        } else {
            fprintf(stderr,
                    "usage: kelvobench [--quick] [--json FILE] [--host PATH] [--plugin PATH]\n"
                    "                  [--i386-plugin PATH|none]\n"
                    "                  [--sections stream,rtt,push,cycles,startup] [--mib N]\n"
                    "                  [--sizes 64,4,200] [--cpus BROWSER,PEER]\n"
                    "                  [--pipe-kib N]\n");
            return false;
        }
    }
    if (config->pluginPath.empty()) {
        fprintf(stderr, "kelvobench: the plugin path is needed (--plugin)\n");
        return false;
    }
    return true;
}

// One host the figures are measured for.
struct benchedHost {
    std::string name;      // the column's title
    std::string keyPrefix; // before the keys of its figures
    std::string hostPath;
    std::string pluginPath;
};

// The native host for --plugin and the 32-bit one for --i386-plugin, each as
// the client library picks it for the plugin's code. False when a plugin has
// no host here.
bool chooseHosts(const benchConfig& config, std::vector<benchedHost>* hosts)
{
    const hostChooser chooser(KELVO_BENCH_HOST);
    struct wanted {
        const char* name;
        const char* prefix;
        std::string plugin;
        std::string host;
    } all[] = {{"host", "", config.pluginPath, config.hostPath},
               {"i386 host", "i386.", config.i386PluginPath, ""}};
    for (wanted& w : all) {
        if (w.plugin.empty())
            continue;
        std::string why;
        if (w.host.empty() && !chooser.choose(w.plugin, &w.host, &why)) {
            fail(why);
            return false;
        }
        hosts->push_back({w.name, w.prefix, w.host, w.plugin});
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    benchConfig config;
    std::vector<benchedHost> hosts;
    if (!parseArguments(argc, argv, &config) || !chooseHosts(config, &hosts))
        return 2;
    // A peer that dies must show up as a failed figure, not end the bench.
    signal(SIGPIPE, SIG_IGN);

    benchReport report;
    declareRows(config, report);
    report.note("mode", config.quick ? "quick" : "full");
    for (const benchedHost& h : hosts) {
        report.addHost(h.name, h.keyPrefix);
        report.note(h.keyPrefix + "host", h.hostPath);
        report.note(h.keyPrefix + "plugin", h.pluginPath);
    }
    report.note("baseline", "two plain processes, same messages and chunking, pipes");
    report.note("pipes", config.pipeBytes > 0 ? std::to_string(config.pipeBytes / 1024) +
                                                    " KiB asked, host and baseline alike"
                                              : std::string("system default"));
    report.note("cpus", config.browserCpu < 0 ? std::string("not pinned")
                                              : "browser on " + std::to_string(config.browserCpu) +
                                                    ", host and baseline on " +
                                                    std::to_string(config.peerCpu));

    // The plain processes are forked before any host or X connection exists.
    plainHost sinkBase;
    plainHost pollBase;
    plainHost pushBase;
    const bool baseOk = startPlainHost(0, config.pipeBytes, false, &sinkBase) &&
                        startPlainHost(0, config.pipeBytes, true, &pollBase) &&
                        startPlainHost(config.pushBytes, config.pipeBytes, false, &pushBase) &&
                        pinTo(0, config.browserCpu) && pinTo(sinkBase.pid, config.peerCpu) &&
                        pinTo(pollBase.pid, config.peerCpu) && pinTo(pushBase.pid, config.peerCpu);
    if (!baseOk)
        fail("the baseline processes could not be started");

    const bool needHost =
        config.runs("stream") || config.runs("rtt") || config.runs("push") || config.runs("cycles");
    // One host after the other, each against the same baseline processes.
    auto passFor = [&](const benchedHost& h) {
        benchConfig pass = config;
        pass.hostPath = h.hostPath;
        pass.pluginPath = h.pluginPath;
        report.setKeyPrefix(h.keyPrefix);
        return pass;
    };
    for (const benchedHost& h : hosts) {
        if (!baseOk || !needHost)
            break;
        const benchConfig pass = passFor(h);
        hostRun host;
        if (host.start(pass) && host.newInstance(1) && host.newStream(1, 1)) {
            if (pass.runs("stream"))
                runStreaming(pass, report, host, sinkBase, pollBase);
            if (pass.runs("rtt"))
                runRoundTrips(pass, report, host, sinkBase, pollBase);
            if (pass.runs("push"))
                runPush(pass, report, host, pushBase);
            if (pass.runs("cycles"))
                runCycles(pass, report, host);
            host.stop();
        }
    }
    stopPlainHost(&sinkBase);
    stopPlainHost(&pollBase);
    stopPlainHost(&pushBase);
    for (const benchedHost& h : hosts) {
        if (config.runs("startup"))
            runStartup(passFor(h), report);
    }
    report.setKeyPrefix("");

    report.print(std::string("kelvobench (") + (config.quick ? "quick" : "full") + ")");
    bool ok = true;
    if (!config.jsonPath.empty() && !report.writeJson(config.jsonPath)) {
        fail("cannot write " + config.jsonPath);
        ok = false;
    }
    const std::vector<std::string> missing = report.unmeasured();
    for (const std::string& key : missing)
        fail("figure not measured: " + key);
    return ok && missing.empty() ? 0 : 1;
}
