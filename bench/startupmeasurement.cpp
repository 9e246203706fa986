#include "bench/startupmeasurement.h"

#include <X11/Xlib.h>
#include <math.h>
#include <signal.h>

#include "bench/hostrun.h"
#include "bench/measurement.h"
#include "bench/touchedmemory.h"

namespace kelvo {

namespace {

const benchReport::part kPart = benchReport::part::startup;

// Starts config.startupRuns hosts one after the other: how long
// hostProcess::start() held this process, and the time to the handshake
// and to the first msgNppNew's reply, in ms.
bool startHosts(const benchConfig& config, std::vector<double>* launch, std::vector<double>* handshake,
                std::vector<double>* firstNew)
{
    for (int i = 0; i < config.startupRuns; ++i) {
        hostRun host;
        const double t0 = now();
        double inStart = NAN;
        double toHandshake = NAN;
        const bool started =
            host.start(config, config.transports.front(), &toHandshake, &inStart) && host.newInstance(1);
        const double toNew = now() - t0;
        if (!started || !host.stop())
            return false;
        launch->push_back(inStart * 1e3);
        handshake->push_back(toHandshake * 1e3);
        firstNew->push_back(toNew * 1e3);
    }
    return true;
}

} // namespace

startupMeasurement::startupMeasurement(const benchConfig& config, benchReport& report)
    : mHandshake(report.addRow(kPart,
                               "spawn -> handshake, median of " + std::to_string(config.startupRuns) + " (" +
                                   transportName(config.transports.front()) + ")",
                               "ms", "startup.handshake_ms")),
      mHandshakeMax(report.addRow(kPart, "spawn -> handshake, slowest", "ms", "startup.handshake_max_ms")),
      mFirstNew(report.addRow(kPart, "spawn -> first msgNppNew reply, median", "ms", "startup.first_new_ms")),
      mFirstNewMax(
          report.addRow(kPart, "spawn -> first msgNppNew reply, slowest", "ms", "startup.first_new_max_ms")),
      mLaunch(report.addRow(kPart, "  in hostProcess::start(), median", "ms", "startup.launch_ms")),
      mLaunchMax(report.addRow(kPart, "  in hostProcess::start(), slowest", "ms", "startup.launch_max_ms")),
      mLargeLaunch(report.addRow(kPart,
                                 "embedder with " + std::to_string(config.embedderMib) +
                                     " MiB touched: in hostProcess::start(), median",
                                 "ms", "startup.large.launch_ms")),
      mLargeLaunchMax(
          report.addRow(kPart, "  in hostProcess::start(), slowest", "ms", "startup.large.launch_max_ms")),
      mLargeHandshake(report.addRow(kPart, "  spawn -> handshake, median", "ms", "startup.large.handshake_ms")),
      mLargeFirstNew(
          report.addRow(kPart, "  spawn -> first msgNppNew reply, median", "ms", "startup.large.first_new_ms")),
      mLargeLaunchPipeDefault(report.addRow(kPart,
                                            "  SIGPIPE at its default here: in hostProcess::start(), median",
                                            "ms", "startup.large.launch_sigpipe_default_ms"))
{
}

void startupMeasurement::run(const benchConfig& config) const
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
    std::vector<double> launch, handshake, firstNew;
    std::vector<double> largeLaunch, largeHandshake, largeFirstNew, largeLaunchPipeDefault;
    bool ok = startHosts(config, &launch, &handshake, &firstNew);
    if (ok) {
        touchedMemory large(config.embedderMib);
        if (!large.made())
            fail("cannot allocate " + std::to_string(config.embedderMib) + " MiB");
        ok = large.made() && startHosts(config, &largeLaunch, &largeHandshake, &largeFirstNew);
        // A process that does not ignore SIGPIPE starts a host that must
        // ignore it another way (vfork): measured too. The client library's
        // own writes never raise SIGPIPE (a socket is sent to with
        // MSG_NOSIGNAL, a pipe written with SIGPIPE held off).
        signal(SIGPIPE, SIG_DFL);
        std::vector<double> unusedHandshake, unusedFirstNew;
        ok = ok && startHosts(config, &largeLaunchPipeDefault, &unusedHandshake, &unusedFirstNew);
        signal(SIGPIPE, SIG_IGN);
    }
    XCloseDisplay(display);
    if (!ok)
        return;
    mHandshake.set(percentile(handshake, 0.5));
    mHandshakeMax.set(percentile(handshake, 1.0));
    mFirstNew.set(percentile(firstNew, 0.5));
    mFirstNewMax.set(percentile(firstNew, 1.0));
    mLaunch.set(percentile(launch, 0.5));
    mLaunchMax.set(percentile(launch, 1.0));
    mLargeLaunch.set(percentile(largeLaunch, 0.5));
    mLargeLaunchMax.set(percentile(largeLaunch, 1.0));
    mLargeHandshake.set(percentile(largeHandshake, 0.5));
    mLargeFirstNew.set(percentile(largeFirstNew, 0.5));
    mLargeLaunchPipeDefault.set(percentile(largeLaunchPipeDefault, 0.5));
}

} // namespace kelvo
