/*
 * Times a small request and its reply over several paths and reports how the host compares with
 * the baseline. The constructor declares the rows; run() warms the paths up, lets them take turns
 * over several rounds, then fills the rows in. A side is one role on one transport, numbered t *
 * kRoles + role, and that number indexes both its samples and its ok flag. A side that fails is
 * left out of later rounds and its figures are set to NaN, which the report counts as unmeasured.
 */
#include "bench/roundtripmeasurement.h"

#include <math.h>

#include <algorithm>

#include "bench/blockingdescriptors.h"
#include "bench/measurement.h"
#include "wire/protocol.h"

namespace kelvo {

namespace {

// Sends one request at a time and waits for its reply, so each sample is a full round trip with
// nothing else queued by this loop. On failure the samples already added stay in the vector, and
// the caller must discard them by the result.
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
        // The order matters: the payload is looked at only after a reply has arrived, carries the
        // id just sent and is four bytes long.
        const bool ok = peer.send(id, msgNppWriteReady, request, sizeof request, nullptr, 0) &&
                        peer.receive(&replyId, &type) && replyId == id && peer.payloadLength() == 4 &&
                        readLe32(peer.payload()) == 204800;
        const double t1 = now();
        if (!ok) {
            fail("plain round trip failed");
            return false;
        }
        // Seconds to microseconds: 0.00005 s is stored as 50.
        samples->push_back((t1 - t0) * 1e6);
    }
    return true;
}

// The counterpart of plainRoundTrips() through the client library, with the same expected answer,
// so that the two differ in the browser side and not in the work asked for.
bool libraryRoundTrips(browserConnection& c, int n, std::vector<double>* samples)
{
    for (int i = 0; i < n; ++i) {
        // Starting from 0 makes a call that reports ok without filling in an answer fail the check
        // below.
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

} // namespace

roundTripMeasurement::roundTripMeasurement(const benchConfig& config, benchReport& report)
{
    const benchReport::part where = benchReport::part::roundTrips;
    std::vector<std::string> names;
    for (hostLaunch::transport kind : config.transports)
        names.push_back(transportName(kind));
    const std::string n = std::to_string(config.roundTrips);
    report.addHeading(where, "round trip msgNppWriteReady, median of " + n + " (lower is better)");
    // One entry per configured transport, in that order; run() pairs entry t with runs[t]. The
    // braces fill the structs by position and are evaluated left to right, so the order here is
    // also the order of the printed rows. The three median rows share one baseline key, as do the
    // three 99th percentile rows.
    for (const std::string& name : names) {
        const std::string tag = "rtt." + name;
        mTransports.push_back({
            {
                report.addRow(where, "  through the library, " + name, "us", tag + ".host_median_us",
                              tag + ".baseline_median_us", tag + ".ratio_median"),
                report.addRow(where, kPlainRowLabel, "us", tag + ".host_plain_median_us",
                              tag + ".baseline_median_us", tag + ".plain_ratio_median"),
                report.addRow(where, kPollRowLabel, "us", tag + ".poll_baseline_median_us",
                              tag + ".baseline_median_us", tag + ".poll_ratio_median"),
            },
            {
                report.addRow(where, "    99th percentile", "us", tag + ".host_p99_us",
                              tag + ".baseline_p99_us", tag + ".ratio_p99"),
                report.addRow(where, "    same, host driven without the client library", "us",
                              tag + ".host_plain_p99_us", tag + ".baseline_p99_us", tag + ".plain_ratio_p99"),
                report.addRow(where, "    baseline waiting in poll", "us", tag + ".poll_baseline_p99_us",
                              tag + ".baseline_p99_us", tag + ".poll_ratio_p99"),
            },
            report.addRow(where, "    host CPU per request", "us", tag + ".host_cpu_us",
                          tag + ".baseline_cpu_us", tag + ".cpu_ratio"),
            report.addRow(where, "    browser CPU per round trip (library | plain)", "us",
                          tag + ".browser_library_cpu_us", tag + ".browser_plain_cpu_us",
                          tag + ".browser_cpu_ratio"),
        });
    }
    // Compares just the first two transports. The figures are ones declared above; only the ratio
    // keys are new.
    if (names.size() > 1) {
        const std::string a = "rtt." + names[0];
        const std::string b = "rtt." + names[1];
        mCross = crossRows{
            report.addRow(where, "  raw " + names[1] + " against raw " + names[0], "us",
                          b + ".baseline_median_us", a + ".baseline_median_us", "rtt.raw_ratio_median"),
            report.addRow(where, "  library on " + names[1] + " against raw " + names[0], "us",
                          b + ".host_median_us", a + ".baseline_median_us", "rtt.cross_ratio_median"),
        };
    }
}

void roundTripMeasurement::run(const benchConfig& config,
                               std::vector<std::unique_ptr<transportRun>>& runs) const
{
    // Must be the count the constructor saw, since the heading quotes it, and runs must follow the
    // order of config.transports.
    const int n = config.roundTrips;
    // A tenth of the run, at most 1000: 5000 round trips get 500, 50000 get 1000, and fewer than
    // 10 get none.
    const int warmUp = std::min(n / 10, 1000);
    // No more rounds than round trips, so that no round is left without work.
    const int rounds = std::max(1, std::min(config.rttRounds, n));
    const int sides = sideCount(runs);
    std::vector<std::vector<double>> samples(sides);
    // Reserved up front because growing a vector during a turn would be charged to the browser's
    // CPU time.
    for (std::vector<double>& s : samples)
        s.reserve(n);
    std::vector<double> unused;
    std::vector<bool> ok(sides, true);
    std::vector<double> hostCpu(runs.size(), 0.0), libraryCpu(runs.size(), 0.0), baseCpu(runs.size(), 0.0),
        plainCpu(runs.size(), 0.0);

    // Warm-up latencies go to a vector that is not reported. The plain role on the host has no
    // warm-up of its own: it uses the connection the library has just exercised.
    for (size_t t = 0; t < runs.size(); ++t) {
        transportRun& r = *runs[t];
        const int side = static_cast<int>(t) * kRoles;
        ok[side + libraryRole] = libraryRoundTrips(r.host.connection(), warmUp, &unused);
        ok[side + baselineRole] = plainRoundTrips(r.base.readFd, r.base.writeFd, false, warmUp, &unused);
        ok[side + pollingRole] = plainRoundTrips(r.pollBase.readFd, r.pollBase.writeFd, true, warmUp, &unused);
    }
    for (int round = 0; round < rounds; ++round) {
        // Splits n without losing a remainder: 10 round trips in 3 rounds give 3, 3 and 4. The
        // counts add up to n, which the division by n at the end relies on.
        const int count = n * (round + 1) / rounds - n * round / rounds;
        // Taking turns in short pieces, rather than finishing one side before the next, spreads a
        // slow spell of the machine over the sides.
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
                // CPU time is read around the whole turn, not around each round trip, and added up
                // over the rounds. Host CPU spent in the plain role's turns falls outside these
                // readings.
                const double hostCpu0 = cpuSeconds(r.host.pid());
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = libraryRoundTrips(c, count, some);
                hostCpu[t] += cpuSeconds(r.host.pid()) - hostCpu0;
                libraryCpu[t] += cpuSeconds(0) - selfCpu0;
                break;
            }
            case baselineRole: {
                const double baseCpu0 = cpuSeconds(r.base.pid);
                // The plain figure for browser CPU comes from these turns against the baseline,
                // not from driving the host without the library.
                const double selfCpu0 = cpuSeconds(0);
                ok[which] = plainRoundTrips(r.base.readFd, r.base.writeFd, false, count, some);
                baseCpu[t] += cpuSeconds(r.base.pid) - baseCpu0;
                plainCpu[t] += cpuSeconds(0) - selfCpu0;
                break;
            }
            case pollingRole:
                ok[which] = plainRoundTrips(r.pollBase.readFd, r.pollBase.writeFd, true, count, some);
                break;
            default: {
                // The plain side reads here without polling first, on the descriptors the library
                // uses too, so they are made blocking by an object that lasts for this turn.
                blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
                ok[which] = plainRoundTrips(c.fromHostFd(), c.toHostFd(), false, count, some);
                break;
            }
            }
        }
    }

    for (size_t t = 0; t < runs.size(); ++t) {
        const int side = static_cast<int>(t) * kRoles;
        const transportRows& rows = mTransports[t];
        const bool hostOk = ok[side + libraryRole];
        const bool baseOk = ok[side + baselineRole];
        // A side still ok has done all n round trips, so the total divides by n: 0.5 s over 20000
        // is 25 us each.
        rows.cpu.set(hostOk ? hostCpu[t] / n * 1e6 : NAN, baseOk ? baseCpu[t] / n * 1e6 : NAN);
        rows.browserCpu.set(hostOk ? libraryCpu[t] / n * 1e6 : NAN, baseOk ? plainCpu[t] / n * 1e6 : NAN);
        for (const percentileRows* p : {&rows.median, &rows.p99}) {
            const double fraction = p == &rows.median ? 0.5 : 0.99;
            // Samples of a failed side are incomplete, so they are not turned into a percentile.
            auto at = [&](int role) {
                return ok[side + role] ? percentile(samples[side + role], fraction) : NAN;
            };
            const double baseValue = at(baselineRole);
            p->library.set(at(libraryRole), baseValue);
            p->plain.set(at(plainRole), baseValue);
            p->poll.set(at(pollingRole), baseValue);
        }
    }
    // Adding kRoles selects the second transport; a bare role is a side of the first. Both rows
    // divide by the first transport's baseline. The medians stored again here are the same ones
    // the loop above stored.
    if (mCross) {
        auto median = [&](int side) { return ok[side] ? percentile(samples[side], 0.5) : NAN; };
        mCross->raw.set(median(kRoles + baselineRole), median(baselineRole));
        mCross->library.set(median(kRoles + libraryRole), median(baselineRole));
    }
}

} // namespace kelvo
