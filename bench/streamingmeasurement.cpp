/*
 * Times the write-ready and write exchange of browser-to-plugin streaming for each write size and
 * transport, with four sides taking turns. The constructor adds the report rows in the order of
 * the config's sizes and transports, and run() finds them again by index, so it needs the same
 * config and the runs in the same order. run() splits the writes of a size into rounds and hands
 * each side its share through hostStream() or plainStream(), which return the elapsed seconds. A
 * side that fails sits out the rest of that size and its figures become NAN.
 */
#include "bench/streamingmeasurement.h"

#include <math.h>

#include <algorithm>

#include "bench/blockingdescriptors.h"
#include "bench/measurement.h"
#include "wire/protocol.h"

namespace kelvo {

namespace {

// The bytes of every run, as the labels give them.
std::string totalText(const benchConfig& config)
{
    // Whole MiB, rounded down: 67108864 bytes give "64 MiB".
    return std::to_string(config.streamBytes >> 20) + " MiB";
}

// msgNppWriteReady, then msgNppWrite, each with its reply, until `total`
// bytes are delivered in writes of `size`.
bool hostStream(hostRun& host, uint16_t instanceId, uint16_t streamId, size_t size, long long first,
                long long total, double* seconds)
{
    browserConnection& c = host.connection();
    nppWriteRequest request;
    request.instanceId = instanceId;
    request.streamId = streamId;
    request.data = patternBytes(size);
    // Built once; only the stream offset changes from write to write.
    byteVector payload = buildNppWrite(request).payload;
    // Rounded up, since every write has the full size: 100 bytes in writes of 64 would take 2
    // writes and deliver 128. run() passes multiples of the size, so there the division is exact.
    const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);

    // The clock starts once the payload is built, so building the pattern does not count.
    const double t0 = now();
    for (long long i = 0; i < writes; ++i) {
        int32_t ready = 0;
        callStatus status = c.nppWriteReady(instanceId, streamId, &ready);
        // A write is never split here, so a plugin ready for less than a whole write ends the run
        // of this side.
        if (status != callStatus::ok || ready < static_cast<int32_t>(size)) {
            fail(std::string("msgNppWriteReady: ") + callStatusName(status) + ", ready " +
                 std::to_string(ready));
            return false;
        }
        // The offset follows the two 16-bit ids, hence byte 4; plainStream() fills the same place
        // in its prefix.
        writeLe32(&payload[4], static_cast<uint32_t>(first + i * static_cast<long long>(size)));
        int id = -1;
        if (c.sendRaw(msgNppWrite, payload, -1, &id) != 0) {
            fail("msgNppWrite could not be sent");
            return false;
        }
        // One write is in flight at a time: the next write-ready goes out only after this reply,
        // so the rate includes two round trips per write.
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
bool plainStream(int readFd, int writeFd, bool pollFirst, size_t size, long long first, long long total,
                 double* seconds)
{
    plainPeer peer(readFd, writeFd, pollFirst);
    // The ids are fixed at instance 1 and stream 1, the pair that run() also gives to
    // hostStream().
    uint8_t ready[4];
    writeLe16(ready, 1);
    writeLe16(ready + 2, 1);
    // Instance id, stream id, offset and data length, 12 bytes in all. The offset at byte 4 is
    // filled in before each write; the rest stays.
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
        // The reply must carry the id just sent and a payload of 4 bytes. The count is compared as
        // signed, so a negative one fails instead of passing as a huge number.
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

} // namespace

// Both front() calls need a config with at least one transport and one write size. The two memory
// rows belong to those first entries alone.
streamingMeasurement::streamingMeasurement(const benchConfig& config, benchReport& report)
    : mPeakBefore(report.addRow(benchReport::part::memory,
                                "host VmHWM before streaming (" +
                                    std::string(transportName(config.transports.front())) + ")",
                                "KiB", "mem.host_vmhwm_before_streaming_kib")),
      mPeak(report.addRow(benchReport::part::memory,
                          "host VmHWM after " + totalText(config) + " in " +
                              std::to_string(config.writeSizesKib.front()) + " KiB writes",
                          "KiB", "mem.host_vmhwm_streaming_kib"))
{
    const benchReport::part where = benchReport::part::streaming;
    std::vector<std::string> names;
    for (hostLaunch::transport kind : config.transports)
        names.push_back(transportName(kind));
    for (int kib : config.writeSizesKib) {
        // The stem of the report keys: 64 KiB writes give "b2p.64k", and a transport's name and
        // the figure's name are appended to it.
        const std::string sizeTag = "b2p." + std::to_string(kib) + "k";
        report.addHeading(where, "browser->plugin, " + std::to_string(kib) + " KiB writes (" +
                                     totalText(config) + ")");
        sizeRows rows;
        for (const std::string& name : names) {
            const std::string tag = sizeTag + "." + name;
            // The order must follow the members of transportRows (library, plain, poll, cpu), or
            // run() would set figures in the wrong rows. It is also the order in which the rows
            // are added to the report.
            rows.transports.push_back({
                report.addRow(where, "  through the library, " + name, "MiB/s", tag + ".host_mibs",
                              tag + ".baseline_mibs", tag + ".ratio"),
                report.addRow(where, kPlainRowLabel, "MiB/s", tag + ".host_plain_mibs", tag + ".baseline_mibs",
                              tag + ".plain_ratio"),
                report.addRow(where, kPollRowLabel, "MiB/s", tag + ".poll_baseline_mibs",
                              tag + ".baseline_mibs", tag + ".poll_ratio"),
                report.addRow(where, "    host CPU per WriteReady+Write", "us", tag + ".host_cpu_us",
                              tag + ".baseline_cpu_us", tag + ".cpu_ratio"),
            });
        }
        // Compares the first two transports; a third would get rows of its own above but no part
        // in this comparison.
        if (names.size() > 1) {
            const std::string a = sizeTag + "." + names[0];
            const std::string b = sizeTag + "." + names[1];
            rows.cross = crossRows{
                report.addRow(where, "  raw " + names[1] + " against raw " + names[0], "MiB/s",
                              b + ".baseline_mibs", a + ".baseline_mibs", sizeTag + ".raw_ratio"),
                report.addRow(where, "  library on " + names[1] + " against raw " + names[0], "MiB/s",
                              b + ".host_mibs", a + ".baseline_mibs", sizeTag + ".cross_ratio"),
            };
        }
        mSizes.push_back(rows);
    }
}

void streamingMeasurement::run(const benchConfig& config,
                               std::vector<std::unique_ptr<transportRun>>& runs) const
{
    const long long total = config.streamBytes;
    const int sides = sideCount(runs);
    const pid_t firstPid = runs.front()->host.pid();
    // VmHWM is a high-water mark that does not fall by itself, so it has to be read before the
    // first write.
    mPeakBefore.set(procStatusKib(firstPid, "VmHWM"));
    for (size_t sizeIndex = 0; sizeIndex < config.writeSizesKib.size(); ++sizeIndex) {
        const size_t size = static_cast<size_t>(config.writeSizesKib[sizeIndex]) * 1024;
        const sizeRows& rows = mSizes[sizeIndex];
        const long long writes = (total + static_cast<long long>(size) - 1) / static_cast<long long>(size);
        // No more rounds than writes, so that no round is left without a write.
        const long long rounds = std::min<long long>(config.streamRounds, writes);
        std::vector<double> seconds(sides, 0.0);
        std::vector<bool> ok(sides, true);
        std::vector<double> baseCpu(runs.size(), 0.0);
        std::vector<double> hostCpu(runs.size(), 0.0);
        long long done = 0;
        for (long long round = 0; round < rounds; ++round) {
            // Spreads the writes so that the shares add up exactly: 10 writes in 4 rounds go as 2,
            // 3, 2 and 3.
            const long long roundWrites = writes * (round + 1) / rounds - writes * round / rounds;
            const long long first = done * static_cast<long long>(size);
            const long long bytes = roundWrites * static_cast<long long>(size);
            for (int turn = 0; turn < sides; ++turn) {
                // A side's number holds both the transport and the role: with 4 roles, 5 is the
                // library side of the second transport. The order shifts by one each round; four
                // sides run 0, 1, 2, 3 and then 1, 2, 3, 0.
                const int which = sideOfTurn(static_cast<int>(round), turn, sides);
                if (!ok[which])
                    continue;
                transportRun& r = *runs[which / kRoles];
                const size_t t = static_cast<size_t>(which / kRoles);
                double s = 0;
                switch (which % kRoles) {
                case baselineRole: {
                    // The CPU time of the other process is read outside the stretch that
                    // plainStream() times, so reading it does not lower the rate.
                    const double cpu0 = cpuSeconds(r.base.pid);
                    ok[which] = plainStream(r.base.readFd, r.base.writeFd, false, size, first, bytes, &s);
                    baseCpu[t] += cpuSeconds(r.base.pid) - cpu0;
                    break;
                }
                case pollingRole:
                    ok[which] =
                        plainStream(r.pollBase.readFd, r.pollBase.writeFd, true, size, first, bytes, &s);
                    break;
                case libraryRole: {
                    const double cpu0 = cpuSeconds(r.host.pid());
                    ok[which] = hostStream(r.host, 1, 1, size, first, bytes, &s);
                    hostCpu[t] += cpuSeconds(r.host.pid()) - cpu0;
                    break;
                }
                default: {
                    browserConnection& c = r.host.connection();
                    // The plain side borrows the descriptors of the library's connection. It can
                    // do so between turns because hostStream() collects the reply to each request
                    // before it returns successfully.
                    blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
                    ok[which] = plainStream(c.fromHostFd(), c.toHostFd(), false, size, first, bytes, &s);
                    break;
                }
                }
                // A failed exchange leaves s at 0; the sum is then not used, since rate() looks at
                // ok first.
                seconds[which] += s;
            }
            // Moved on only after all sides had their turn, so that in one round they all write at
            // the same offsets.
            done += roundWrites;
        }
        const double count = static_cast<double>(writes);
        // Counts what was really sent, the rounded-up number of writes, rather than
        // config.streamBytes.
        const double mib = static_cast<double>(writes) * static_cast<double>(size) / kMiB;
        auto rate = [&](int which) { return ok[which] ? mib / seconds[which] : NAN; };
        for (size_t t = 0; t < runs.size(); ++t) {
            const int side = static_cast<int>(t) * kRoles;
            const transportRows& r = rows.transports[t];
            // Microseconds per write: 0.5 s of CPU over 1000 writes is 500. The two columns fail
            // separately, so a lost baseline still leaves the host's figure.
            r.cpu.set(ok[side + libraryRole] ? hostCpu[t] / count * 1e6 : NAN,
                      ok[side + baselineRole] ? baseCpu[t] / count * 1e6 : NAN);
            const double baseRate = rate(side + baselineRole);
            r.library.set(rate(side + libraryRole), baseRate);
            r.plain.set(rate(side + plainRole), baseRate);
            r.poll.set(rate(side + pollingRole), baseRate);
        }
        // Set by the constructor when the config names at least two transports; the sides from
        // kRoles on then belong to the second one.
        if (rows.cross) {
            // The transports against each other: the first one's baseline
            // and library side in the host column, the second's baseline
            // as the measure.
            rows.cross->raw.set(rate(kRoles + baselineRole), rate(baselineRole));
            rows.cross->library.set(rate(kRoles + libraryRole), rate(baselineRole));
        }
        // The first size runs alone from the start: its peak is the host's
        // peak while streaming in writes of that size.
        if (sizeIndex == 0)
            mPeak.set(ok[libraryRole] ? procStatusKib(firstPid, "VmHWM") : NAN);
    }
}

} // namespace kelvo
