// kelvobench: drives the real host, through the browser-side client library,
// with a plugin that swallows everything (bench/sinkplugin), and measures
// side by side a baseline of two plain processes that move the same messages
// over the same kind of descriptors (bench/plainpeer), and that baseline
// again with both ends waiting in poll before each read, as the host must.
// Each of that is measured on every transport asked for: the socket pair
// the client library gives a host by default, and pipes. Prints one table
// and optionally writes the same figures as JSON.
//
//   kelvobench [--quick] [--json FILE] [--host PATH] [--plugin PATH]
//              [--i386-plugin PATH|none]
//              [--sections stream,rtt,push,cycles,startup] [--mib N]
//              [--sizes 64,4,200] [--cpus BROWSER,PEER] [--pipe-kib N]
//              [--socket-kib N] [--transports socketpair,pipes]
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
// as large as the client library makes them. --socket-kib does the same for
// the socket pairs' buffers. --transports picks the transports and their
// order; the first one also carries the window, memory and start-up
// figures.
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

using namespace kelvo;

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
        streamRounds = 2;
        rttRounds = 2;
    }
    bool runs(const char* section) const { return sections.count(section) != 0; }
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

const char* transportName(hostLaunch::transport kind)
{
    return kind == hostLaunch::transport::pipes ? "pipes" : "socketpair";
}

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
    bool start(const benchConfig& config, hostLaunch::transport kind,
               double* toHandshake = nullptr)
    {
        const hostLaunch launch = config.launchOn(kind);
        const double t0 = now();
        // A fresh process each time: one object serves a host per pass.
        mProcess.reset(new hostProcess);
        if (!mProcess->start(launch)) {
            fail("the host could not be started: " + config.hostPath);
            return false;
        }
        if (!pinTo(mProcess->pid(), config.peerCpu))
            return false;
        int fromHost = -1;
        int toHost = -1;
        mProcess->releaseDescriptors(&fromHost, &toHost);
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
        const bool ended = mProcess->waitForExit(20000, &exit);
        if (!ended || !exit.exited || exit.code != 0) {
            fail("the host did not end cleanly on msgQuit: " + exit.describe());
            return false;
        }
        return true;
    }

    browserConnection& connection() { return *mConnection; }
    pid_t pid() const { return mProcess ? mProcess->pid() : -1; }

private:
    std::unique_ptr<hostProcess> mProcess;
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

int sideCount(const std::vector<std::unique_ptr<transportRun>>& runs)
{
    return kRoles * static_cast<int>(runs.size());
}

int sideOfTurn(int round, int turn, int sides)
{
    return (round + turn) % sides;
}

void runStreaming(const benchConfig& config, benchReport& report,
                  std::vector<std::unique_ptr<transportRun>>& runs)
{
    const long long total = config.streamBytes;
    const int sides = sideCount(runs);
    const pid_t firstPid = runs.front()->host.pid();
    report.set("mem.host_vmhwm_before_streaming_kib", procStatusKib(firstPid, "VmHWM"));
    bool firstSize = true;
    for (int kib : config.writeSizesKib) {
        const size_t size = static_cast<size_t>(kib) * 1024;
        const std::string sizeTag = "b2p." + std::to_string(kib) + "k";
        const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);
        const long long rounds = std::min<long long>(config.streamRounds, writes);
        std::vector<double> seconds(sides, 0.0);
        std::vector<bool> ok(sides, true);
        std::vector<double> baseCpu(runs.size(), 0.0);
        std::vector<double> hostCpu(runs.size(), 0.0);
        long long done = 0;
        for (long long round = 0; round < rounds; ++round) {
            const long long roundWrites = writes * (round + 1) / rounds - writes * round / rounds;
            const long long first = done * static_cast<long long>(size);
            const long long bytes = roundWrites * static_cast<long long>(size);
            for (int turn = 0; turn < sides; ++turn) {
                const int which = sideOfTurn(static_cast<int>(round), turn, sides);
                if (!ok[which])
                    continue;
                transportRun& r = *runs[which / kRoles];
                const size_t t = static_cast<size_t>(which / kRoles);
                double s = 0;
                switch (which % kRoles) {
                case baselineRole: {
                    const double cpu0 = cpuSeconds(r.base.pid);
                    ok[which] =
                        plainStream(r.base.readFd, r.base.writeFd, false, size, first, bytes, &s);
                    baseCpu[t] += cpuSeconds(r.base.pid) - cpu0;
                    break;
                }
                case pollingRole:
                    ok[which] = plainStream(r.pollBase.readFd, r.pollBase.writeFd, true, size,
                                            first, bytes, &s);
                    break;
                case libraryRole: {
                    const double cpu0 = cpuSeconds(r.host.pid());
                    ok[which] = hostStream(r.host, 1, 1, size, first, bytes, &s);
                    hostCpu[t] += cpuSeconds(r.host.pid()) - cpu0;
                    break;
                }
                default: {
                    browserConnection& c = r.host.connection();
                    blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
                    ok[which] =
                        plainStream(c.fromHostFd(), c.toHostFd(), false, size, first, bytes, &s);
                    break;
                }
                }
                seconds[which] += s;
            }
            done += roundWrites;
        }
        const double count = static_cast<double>(writes);
        const double mib = static_cast<double>(writes) * static_cast<double>(size) / kMiB;
        auto rate = [&](int which) { return ok[which] ? mib / seconds[which] : NAN; };
        for (size_t t = 0; t < runs.size(); ++t) {
            const int side = static_cast<int>(t) * kRoles;
            const std::string tag = sizeTag + "." + runs[t]->name;
            report.setPair(tag + ".host_cpu_us",
                           ok[side + libraryRole] ? hostCpu[t] / count * 1e6 : NAN,
                           tag + ".baseline_cpu_us",
                           ok[side + baselineRole] ? baseCpu[t] / count * 1e6 : NAN,
                           tag + ".cpu_ratio");
            const double baseRate = rate(side + baselineRole);
            report.setPair(tag + ".host_mibs", rate(side + libraryRole), tag + ".baseline_mibs",
                           baseRate, tag + ".ratio");
            report.setPair(tag + ".host_plain_mibs", rate(side + plainRole),
                           tag + ".baseline_mibs", baseRate, tag + ".plain_ratio");
            report.setPair(tag + ".poll_baseline_mibs", rate(side + pollingRole),
                           tag + ".baseline_mibs", baseRate, tag + ".poll_ratio");
        }
        if (runs.size() > 1) {
            // The transports against each other: the first one's baseline
            // and library side in the host column, the second's baseline
            // as the measure.
            const std::string a = sizeTag + "." + runs[0]->name;
            const std::string b = sizeTag + "." + runs[1]->name;
            report.setPair(b + ".baseline_mibs", rate(kRoles + baselineRole),
                           a + ".baseline_mibs", rate(baselineRole), sizeTag + ".raw_ratio");
            report.setPair(b + ".host_mibs", rate(kRoles + libraryRole), a + ".baseline_mibs",
                           rate(baselineRole), sizeTag + ".cross_ratio");
        }
        // The first size runs alone from the start: its peak is the host's
        // peak while streaming in writes of that size.
        if (firstSize)
            report.set("mem.host_vmhwm_streaming_kib",
                       ok[libraryRole] ? procStatusKib(firstPid, "VmHWM") : NAN);
        firstSize = false;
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

void runRoundTrips(const benchConfig& config, benchReport& report,
                   std::vector<std::unique_ptr<transportRun>>& runs)
{
    const int n = config.roundTrips;
    const int warmUp = std::min(n / 10, 1000);
    const int rounds = std::max(1, std::min(config.rttRounds, n));
    const int sides = sideCount(runs);
    std::vector<std::vector<double>> samples(sides);
    for (std::vector<double>& s : samples)
        s.reserve(n);
    std::vector<double> unused;
    std::vector<bool> ok(sides, true);
    std::vector<double> hostCpu(runs.size(), 0.0), libraryCpu(runs.size(), 0.0),
        baseCpu(runs.size(), 0.0), plainCpu(runs.size(), 0.0);

    for (size_t t = 0; t < runs.size(); ++t) {
        transportRun& r = *runs[t];
        const int side = static_cast<int>(t) * kRoles;
        ok[side + libraryRole] = libraryRoundTrips(r.host.connection(), warmUp, &unused);
        ok[side + baselineRole] =
            plainRoundTrips(r.base.readFd, r.base.writeFd, false, warmUp, &unused);
        ok[side + pollingRole] =
            plainRoundTrips(r.pollBase.readFd, r.pollBase.writeFd, true, warmUp, &unused);
    }
    for (int round = 0; round < rounds; ++round) {
        const int count = n * (round + 1) / rounds - n * round / rounds;
        for (int turn = 0; turn < sides; ++turn) {
            const int which = sideOfTurn(round, turn, sides);
            if (!ok[which])
                continue;
            const size_t t = static_cast<size_t>(which / kRoles);
            transportRun& r = *runs[t];
            browserConnection& c = r.host.connection();
            std::vector<double>* some = &samples[which];
            switch (which % kRoles) {
            case libraryRole: {
                const double hostCpu0 = cpuSeconds(r.host.pid());
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = libraryRoundTrips(c, count, some);
                hostCpu[t] += cpuSeconds(r.host.pid()) - hostCpu0;
                libraryCpu[t] += cpuSeconds(0) - selfCpu0;
                break;
            }
            case baselineRole: {
                const double baseCpu0 = cpuSeconds(r.base.pid);
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = plainRoundTrips(r.base.readFd, r.base.writeFd, false, count, some);
                baseCpu[t] += cpuSeconds(r.base.pid) - baseCpu0;
                plainCpu[t] += cpuSeconds(0) - selfCpu0;
                break;
            }
            case pollingRole:
                ok[which] =
                    plainRoundTrips(r.pollBase.readFd, r.pollBase.writeFd, true, count, some);
                break;
            default: {
                blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
                ok[which] = plainRoundTrips(c.fromHostFd(), c.toHostFd(), false, count, some);
                break;
            }
            }
        }
    }

    for (size_t t = 0; t < runs.size(); ++t) {
        const int side = static_cast<int>(t) * kRoles;
        const std::string tag = "rtt." + runs[t]->name;
        const bool hostOk = ok[side + libraryRole];
        const bool baseOk = ok[side + baselineRole];
        report.setPair(tag + ".host_cpu_us", hostOk ? hostCpu[t] / n * 1e6 : NAN,
                       tag + ".baseline_cpu_us", baseOk ? baseCpu[t] / n * 1e6 : NAN,
                       tag + ".cpu_ratio");
        report.setPair(tag + ".browser_library_cpu_us", hostOk ? libraryCpu[t] / n * 1e6 : NAN,
                       tag + ".browser_plain_cpu_us", baseOk ? plainCpu[t] / n * 1e6 : NAN,
                       tag + ".browser_cpu_ratio");
        for (double fraction : {0.5, 0.99}) {
            const std::string which = fraction == 0.5 ? "median" : "p99";
            auto at = [&](int role) {
                return ok[side + role] ? percentile(samples[side + role], fraction) : NAN;
            };
            const double baseValue = at(baselineRole);
            report.setPair(tag + ".host_" + which + "_us", at(libraryRole),
                           tag + ".baseline_" + which + "_us", baseValue, tag + ".ratio_" + which);
            report.setPair(tag + ".host_plain_" + which + "_us", at(plainRole),
                           tag + ".baseline_" + which + "_us", baseValue,
                           tag + ".plain_ratio_" + which);
            report.setPair(tag + ".poll_baseline_" + which + "_us", at(pollingRole),
                           tag + ".baseline_" + which + "_us", baseValue,
                           tag + ".poll_ratio_" + which);
        }
    }
    if (runs.size() > 1) {
        const std::string a = "rtt." + runs[0]->name;
        const std::string b = "rtt." + runs[1]->name;
        auto median = [&](int side) {
            return ok[side] ? percentile(samples[side], 0.5) : NAN;
        };
        report.setPair(b + ".baseline_median_us", median(kRoles + baselineRole),
                       a + ".baseline_median_us", median(baselineRole), "rtt.raw_ratio_median");
        report.setPair(b + ".host_median_us", median(kRoles + libraryRole),
                       a + ".baseline_median_us", median(baselineRole), "rtt.cross_ratio_median");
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

void runPush(const benchConfig& config, benchReport& report, transportRun& run)
{
    hostRun& host = run.host;
    const plainHost& pushBase = run.pushBase;
    const std::string tag = "p2b." + run.name;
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
    report.setPair(tag + ".host_cpu_us", hostOk ? hostCpu / pieces * 1e6 : NAN, tag + ".baseline_cpu_us",
                   baseOk ? baseCpu / pieces * 1e6 : NAN, tag + ".cpu_ratio");
    report.setPair(tag + ".browser_library_cpu_us", hostOk ? libraryCpu / pieces * 1e6 : NAN,
                   tag + ".browser_plain_cpu_us", baseOk ? plainCpu / pieces * 1e6 : NAN,
                   tag + ".browser_cpu_ratio");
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
    report.setPair(tag + ".host_mibs", hostOk ? mib / hostSeconds : NAN, tag + ".baseline_mibs",
                   baseRate, tag + ".ratio");
    report.setPair(tag + ".host_plain_mibs", plainOk ? mib / plainSeconds : NAN,
                   tag + ".baseline_mibs", baseRate, tag + ".plain_ratio");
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
        const bool started =
            host.start(config, config.transports.front(), &toHandshake) && host.newInstance(1);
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
    // Under each client-library figure: the same exchange with the host,
    // driven by the plain browser side of the baseline instead, and the
    // baseline again, both ends waiting in poll.
    static const char kPlain[] = "    same, host driven without the client library";
    static const char kPoll[] = "    baseline waiting in poll (in the host column)";
    const std::string total = std::to_string(config.streamBytes >> 20) + " MiB";
    std::vector<std::string> names;
    for (hostLaunch::transport kind : config.transports)
        names.push_back(transportName(kind));
    const bool both = names.size() > 1;
    if (config.runs("stream")) {
        for (int kib : config.writeSizesKib) {
            const std::string sizeTag = "b2p." + std::to_string(kib) + "k";
            report.addRow("browser->plugin, " + std::to_string(kib) + " KiB writes (" + total + ")",
                          "", "");
            for (const std::string& name : names) {
                const std::string tag = sizeTag + "." + name;
                report.addRow("  through the library, " + name, "MiB/s", tag + ".host_mibs",
                              tag + ".baseline_mibs", tag + ".ratio");
                report.addRow(kPlain, "MiB/s", tag + ".host_plain_mibs", tag + ".baseline_mibs",
                              tag + ".plain_ratio");
                report.addRow(kPoll, "MiB/s", tag + ".poll_baseline_mibs", tag + ".baseline_mibs",
                              tag + ".poll_ratio");
                report.addRow("    host CPU per WriteReady+Write", "us", tag + ".host_cpu_us",
                              tag + ".baseline_cpu_us", tag + ".cpu_ratio");
            }
            if (both) {
                const std::string a = sizeTag + "." + names[0];
                const std::string b = sizeTag + "." + names[1];
                report.addRow("  raw " + names[1] + " against raw " + names[0], "MiB/s",
                              b + ".baseline_mibs", a + ".baseline_mibs", sizeTag + ".raw_ratio");
                report.addRow("  library on " + names[1] + " against raw " + names[0], "MiB/s",
                              b + ".host_mibs", a + ".baseline_mibs", sizeTag + ".cross_ratio");
            }
        }
    }
    if (config.runs("rtt")) {
        const std::string n = std::to_string(config.roundTrips);
        report.addRow("round trip msgNppWriteReady, median of " + n + " (lower is better)", "",
                      "");
        for (const std::string& name : names) {
            const std::string tag = "rtt." + name;
            report.addRow("  through the library, " + name, "us", tag + ".host_median_us",
                          tag + ".baseline_median_us", tag + ".ratio_median");
            report.addRow(kPlain, "us", tag + ".host_plain_median_us",
                          tag + ".baseline_median_us", tag + ".plain_ratio_median");
            report.addRow(kPoll, "us", tag + ".poll_baseline_median_us",
                          tag + ".baseline_median_us", tag + ".poll_ratio_median");
            report.addRow("    99th percentile", "us", tag + ".host_p99_us",
                          tag + ".baseline_p99_us", tag + ".ratio_p99");
            report.addRow("    same, host driven without the client library", "us",
                          tag + ".host_plain_p99_us", tag + ".baseline_p99_us",
                          tag + ".plain_ratio_p99");
            report.addRow("    baseline waiting in poll", "us", tag + ".poll_baseline_p99_us",
                          tag + ".baseline_p99_us", tag + ".poll_ratio_p99");
            report.addRow("    host CPU per request", "us", tag + ".host_cpu_us",
                          tag + ".baseline_cpu_us", tag + ".cpu_ratio");
            report.addRow("    browser CPU per round trip (library | plain)", "us",
                          tag + ".browser_library_cpu_us", tag + ".browser_plain_cpu_us",
                          tag + ".browser_cpu_ratio");
        }
        if (both) {
            const std::string a = "rtt." + names[0];
            const std::string b = "rtt." + names[1];
            report.addRow("  raw " + names[1] + " against raw " + names[0], "us",
                          b + ".baseline_median_us", a + ".baseline_median_us",
                          "rtt.raw_ratio_median");
            report.addRow("  library on " + names[1] + " against raw " + names[0], "us",
                          b + ".host_median_us", a + ".baseline_median_us",
                          "rtt.cross_ratio_median");
        }
    }
    if (config.runs("push")) {
        report.addRow("plugin->browser, NPN_Write 256 KiB (" +
                          std::to_string(config.pushBytes >> 20) + " MiB)",
                      "", "");
        for (const std::string& name : names) {
            const std::string tag = "p2b." + name;
            report.addRow("  through the library, " + name, "MiB/s", tag + ".host_mibs",
                          tag + ".baseline_mibs", tag + ".ratio");
            report.addRow(kPlain, "MiB/s", tag + ".host_plain_mibs", tag + ".baseline_mibs",
                          tag + ".plain_ratio");
            report.addRow("    host CPU per NPN_Write", "us", tag + ".host_cpu_us",
                          tag + ".baseline_cpu_us", tag + ".cpu_ratio");
            report.addRow("    browser CPU per NPN_Write (library | plain)", "us",
                          tag + ".browser_library_cpu_us", tag + ".browser_plain_cpu_us",
                          tag + ".browser_cpu_ratio");
        }
    }
    const std::string on = " (" + names.front() + ")";
    const std::string n = std::to_string(config.cycles);
    const std::string early = std::to_string(config.earlyCycles);
    if (config.runs("cycles")) {
        report.addRow("instance New+Destroy pairs, no window (" + n + ")" + on, "/s",
                      "cycles.nowindow_per_s");
        report.addRow("instance New+SetWindow+Destroy, X window (" + n + ")" + on, "/s",
                      "cycles.window_per_s");
    }
    if (config.runs("stream")) {
        report.addRow("host VmHWM before streaming" + on, "KiB",
                      "mem.host_vmhwm_before_streaming_kib");
        report.addRow("host VmHWM after " + total + " in " +
                          std::to_string(config.writeSizesKib.front()) + " KiB writes",
                      "KiB", "mem.host_vmhwm_streaming_kib");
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
        report.addRow("spawn -> handshake, median of " + runs + on, "ms", "startup.handshake_ms");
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
        } else if (a == "--socket-kib" && hasValue) {
            const long kib = strtol(argv[++i], nullptr, 10);
            if (kib < 0 || kib > 1 << 20)
                return false;
            config->socketBytes = static_cast<int>(kib * 1024);
        } else if (a == "--transports" && hasValue) {
            config->transports.clear();
            for (const std::string& item : splitList(argv[++i])) {
                if (item == "socketpair")
                    config->transports.push_back(hostLaunch::transport::socketPair);
                else if (item == "pipes")
                    config->transports.push_back(hostLaunch::transport::pipes);
                else
                    return false;
            }
            if (config->transports.empty() || config->transports.size() > 2 ||
                (config->transports.size() == 2 && config->transports[0] == config->transports[1]))
                return false;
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
                    "                  [--pipe-kib N] [--socket-kib N]\n"
                    "                  [--transports socketpair,pipes]\n");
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
    report.note("baseline", "two plain processes, same messages and chunking, same transport");
    report.note("pipes", config.pipeBytes > 0 ? std::to_string(config.pipeBytes / 1024) +
                                                    " KiB asked, host and baseline alike"
                                              : std::string("system default"));
    report.note("socket buffers", config.socketBytes > 0
                                      ? std::to_string(config.socketBytes / 1024) +
                                            " KiB asked, host and baseline alike"
                                      : std::string("system default"));
    report.note("cpus", config.browserCpu < 0 ? std::string("not pinned")
                                              : "browser on " + std::to_string(config.browserCpu) +
                                                    ", host and baseline on " +
                                                    std::to_string(config.peerCpu));

    // The plain processes are forked before any host or X connection exists.
    std::vector<std::unique_ptr<transportRun>> runs;
    bool baseOk = pinTo(0, config.browserCpu);
    for (hostLaunch::transport kind : config.transports) {
        runs.emplace_back(new transportRun);
        transportRun& r = *runs.back();
        r.kind = kind;
        r.name = transportName(kind);
        const hostLaunch launch = config.launchOn(kind);
        baseOk = baseOk && startPlainHost(0, launch, false, &r.base) &&
                 startPlainHost(0, launch, true, &r.pollBase) &&
                 startPlainHost(config.pushBytes, launch, false, &r.pushBase) &&
                 pinTo(r.base.pid, config.peerCpu) && pinTo(r.pollBase.pid, config.peerCpu) &&
                 pinTo(r.pushBase.pid, config.peerCpu);
    }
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
        bool hostsOk = true;
        for (auto& r : runs)
            hostsOk = hostsOk && r->host.start(pass, r->kind) && r->host.newInstance(1) &&
                      r->host.newStream(1, 1);
        if (hostsOk) {
            if (pass.runs("stream"))
                runStreaming(pass, report, runs);
            if (pass.runs("rtt"))
                runRoundTrips(pass, report, runs);
            if (pass.runs("push")) {
                for (auto& r : runs)
                    runPush(pass, report, *r);
            }
            if (pass.runs("cycles"))
                runCycles(pass, report, runs.front()->host);
        }
        for (auto& r : runs)
            r->host.stop();
    }
    for (auto& r : runs) {
        stopPlainHost(&r->base);
        stopPlainHost(&r->pollBase);
        stopPlainHost(&r->pushBase);
    }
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
