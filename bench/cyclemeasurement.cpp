/*
 * Times creating and destroying plugin instances one after another on a host that is already
 * running, and reads the host's resident memory on the way. The constructor declares the rows for
 * both variants, and run() then fills them, first without a window and then with one. A variant
 * that fails leaves its own rows unset; a failure without a window does not keep the windowed
 * cycles from being tried.
 */
#include "bench/cyclemeasurement.h"

#include <X11/Xlib.h>
#include <math.h>

#include "bench/measurement.h"
#include "wire/protocol.h"

namespace kelvo {

namespace {

// One instance lives at a time, so the same id serves every cycle. The first failing call ends the
// run with false, and *perSecond and *rssAll are then not written.
bool cycles(hostRun& host, int count, int early, unsigned long window, double* perSecond, double* rssEarly,
            double* rssAll)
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
            // Starts as an error, so that only a reply that says otherwise counts as success.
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

} // namespace

// Members are initialised in the order the class declares them, so the rows without a window come
// first in the report, as they do in the measuring.
cycleMeasurement::cycleMeasurement(const benchConfig& config, benchReport& report)
    : mNoWindow(declare(config, report, false)), mWindow(declare(config, report, true))
{
}

cycleMeasurement::rows cycleMeasurement::declare(const benchConfig& config, benchReport& report, bool window)
{
    const std::string on = " (" + std::string(transportName(config.transports.front())) + ")";
    const std::string n = std::to_string(config.cycles);
    const std::string early = std::to_string(config.earlyCycles);
    const benchReport::part memory = benchReport::part::memory;
    const std::string key = window ? "window" : "nowindow";
    // The window's cycles come after those without, on the same host.
    const std::string cycles =
        std::string(window ? " more" : "") + " cycles, " + (window ? "with" : "no") + " window";
    // The braces are evaluated from left to right, so the rows are added in this order, which must
    // also match the fields of rows: rate, early, all, growth.
    return {
        report.addRow(benchReport::part::cycles,
                      (window ? "instance New+SetWindow+Destroy, X window ("
                              : "instance New+Destroy pairs, no window (") +
                          n + ")" + on,
                      "/s", "cycles." + key + "_per_s"),
        report.addRow(memory, "host VmRSS after " + early + cycles, "KiB", "mem.rss_" + key + "_early_kib"),
        report.addRow(memory, "host VmRSS after " + n + cycles, "KiB", "mem.rss_" + key + "_all_kib"),
        report.addRow(memory,
                      "  VmRSS " + n + " / " + early + " cycles, " + (window ? "with" : "no") + " window", "x",
                      "mem.rss_" + key + "_growth"),
    };
}

void cycleMeasurement::record(const rows& r, double rate, double early, double all)
{
    r.rate.set(rate);
    r.early.set(early);
    r.all.set(all);
    // With 40000 KiB early and 50000 KiB at the end the growth is 1.25; a figure near 1 means that
    // the later cycles kept little memory.
    r.growth.set(all / early);
}

void cycleMeasurement::run(const benchConfig& config, hostRun& host) const
{
    double rate = NAN, early = NAN, all = NAN;
    if (cycles(host, config.cycles, config.earlyCycles, 0, &rate, &early, &all)) {
        record(mNoWindow, rate, early, all);
    }

    // Opened only now, so that a missing display costs the windowed rows alone.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fail("cannot open the X display (DISPLAY is not set or not reachable)");
        return;
    }
    // The browser-side window the host's forms are reparented into.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display, window);
    // The host is another X client, so the server must have handled the window's creation before
    // the host is given its id.
    XSync(display, False);
    // Cleared so that no figure of the first variant can pass into the second one's rows.
    rate = early = all = NAN;
    if (cycles(host, config.cycles, config.earlyCycles, window, &rate, &early, &all)) {
        record(mWindow, rate, early, all);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

} // namespace kelvo
