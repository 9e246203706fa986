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
//              [--embedder-mib N]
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
// figures. --embedder-mib sets how much memory this process touches before
// it starts hosts again for the start-up figures of a large embedder (a
// browser with gigabytes in use; 2048 unless given, 256 with --quick).
//
// The exit status is 0 only when every figure of the sections that ran was
// measured (present, finite, above zero) and every transfer was checked
// complete; timings themselves never decide it.
//
// Each section is a class of its own (bench/*measurement.h) that declares
// its rows of the table (benchReport) and sets its figures through them;
// the command line is bench/benchconfig.h.
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/benchconfig.h"
#include "bench/cyclemeasurement.h"
#include "bench/measurement.h"
#include "bench/pushmeasurement.h"
#include "bench/report.h"
#include "bench/roundtripmeasurement.h"
#include "bench/startupmeasurement.h"
#include "bench/streamingmeasurement.h"
#include "bench/transportrun.h"
#include "kelvo/hostchooser.h"

using namespace kelvo;

#ifndef KELVO_BENCH_HOST
#define KELVO_BENCH_HOST ""
#endif

namespace {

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
    if (!config.parse(argc, argv) || !chooseHosts(config, &hosts))
        return 2;
    // A peer that dies must show up as a failed figure, not end the bench.
    signal(SIGPIPE, SIG_IGN);

    // Each measurement declares its rows, which it then sets, in the order
    // of the table's parts.
    benchReport report;
    std::optional<streamingMeasurement> streaming;
    std::optional<roundTripMeasurement> roundTrips;
    std::optional<pushMeasurement> push;
    std::optional<cycleMeasurement> cycles;
    std::optional<startupMeasurement> startup;
    if (config.runs("stream"))
        streaming.emplace(config, report);
    if (config.runs("rtt"))
        roundTrips.emplace(config, report);
    if (config.runs("push"))
        push.emplace(config, report);
    if (config.runs("cycles"))
        cycles.emplace(config, report);
    if (config.runs("startup"))
        startup.emplace(config, report);
    report.note("mode", config.quick ? "quick" : "full");
    for (const benchedHost& h : hosts) {
        report.addHost(h.name, h.keyPrefix);
        report.note(h.keyPrefix + "host", h.hostPath);
        report.note(h.keyPrefix + "plugin", h.pluginPath);
    }
    report.note("baseline", "two plain processes, same messages and chunking, same transport");
    report.note("pipes", config.pipeBytes > 0
                             ? std::to_string(config.pipeBytes / 1024) + " KiB asked, host and baseline alike"
                             : std::string("system default"));
    report.note("socket buffers", config.socketBytes > 0 ? std::to_string(config.socketBytes / 1024) +
                                                               " KiB asked, host and baseline alike"
                                                         : std::string("system default"));
    report.note("cpus", config.browserCpu < 0 ? std::string("not pinned")
                                              : "browser on " + std::to_string(config.browserCpu) +
                                                    ", host and baseline on " + std::to_string(config.peerCpu));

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

    const bool needHost = streaming || roundTrips || push || cycles;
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
            hostsOk =
                hostsOk && r->host.start(pass, r->kind) && r->host.newInstance(1) && r->host.newStream(1, 1);
        if (hostsOk) {
            if (streaming)
                streaming->run(pass, runs);
            if (roundTrips)
                roundTrips->run(pass, runs);
            if (push)
                push->run(pass, runs);
            if (cycles)
                cycles->run(pass, runs.front()->host);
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
        if (startup)
            startup->run(passFor(h));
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
