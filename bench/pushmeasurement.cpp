/*
 * Times a transfer from the plugin's side to the browser's in three ways: from the plain child,
 * from the real host through the client library, and from the real host with the bare message loop
 * in place of the library. Each starts with a one-byte write request, and the data arrives as
 * requests that must be answered before that write gets its own reply. A transfer counts only when
 * its bytes, its pattern samples and one opening and one closing of the stream add up. Otherwise
 * its figures become NaN. CPU time is read just before and after the first two.
 */
#include "bench/pushmeasurement.h"

#include <math.h>

#include "bench/blockingdescriptors.h"
#include "bench/measurement.h"
#include "wire/protocol.h"

namespace kelvo {

namespace {

// The sink plugin's fill pattern, checked on a sample of every piece.
bool piecePatternOk(const uint8_t* data, size_t n)
{
    // For 256 KiB the samples are 3, 10, 3 and 252 at the indexes 0, 1, 131072 and 262143. With n
    // = 0 the last index wraps to a huge value, and k < n then skips every sample.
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
    // The lambda refers to local variables of this function, so it has to be taken out again
    // before the function returns.
    c.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
        if (r.type == msgNpnNewStream)
            ++opened;
        if (r.type == msgNpnDestroyStream)
            ++closed;
        // Opening and closing the stream are only counted here; the library's own handlers answer
        // them.
        if (r.type != msgNpnWrite)
            return interceptAction::useHandler;
        // The library keeps a copy of every host request; these would add
        // up to the whole transfer.
        c.clearSeen();
        // The data follows an 8-byte prefix whose last four bytes give its length. A payload too
        // short for the prefix gives -1 and is refused below.
        const int32_t n = r.payload.size() >= 8 ? static_cast<int32_t>(readLe32(&r.payload[4])) : -1;
        if (n < 0 || r.payload.size() != 8 + static_cast<size_t>(n) ||
            !piecePatternOk(r.payload.data() + 8, static_cast<size_t>(n))) {
            // Stays false for the rest of the transfer, so one bad piece fails the whole run even
            // if later ones match.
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
    // The whole transfer has to take place within this call, since the counts are compared right
    // after it. Creating and destroying the instance stays outside the measured seconds.
    const callStatus status = c.nppWrite(trigger, &consumed);
    *seconds = now() - t0;
    c.handlers().intercept = nullptr;
    c.clearSeen();
    if (status != callStatus::ok || consumed != 1 || !intact || received != total || opened != 1 ||
        closed != 1) {
        fail(std::string("plugin -> browser transfer: ") + callStatusName(status) + ", reply " +
             std::to_string(consumed) + ", " + std::to_string(received) + " of " + std::to_string(total) +
             " bytes, streams opened " + std::to_string(opened) + " closed " + std::to_string(closed) +
             (intact ? "" : ", data damaged"));
        return false;
    }
    return host.destroyInstance(instanceId);
}

// The browser side of the transfer without the client library: answers the
// stream requests and the writes itself.
bool plainPush(int readFd, int writeFd, uint16_t instanceId, long long total, double* seconds)
{
    plainPeer peer(readFd, writeFd);
    // Twelve bytes of fields and one byte of data; the field at offset 8 holds that data's length,
    // 1, which the child sends back as its answer.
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
        // Both the type and the id have to match: the child numbers its own requests from 0 as
        // well, so an id alone does not tell a reply from a request.
        if (type == msgReturnValue && id == triggerId)
            break;
        uint8_t answer[4] = {0, 0, 0, 0};
        // Closing the stream is answered with two zero bytes. Opening it takes four, a zero result
        // and stream id 1, and a write takes four for the count accepted.
        size_t answerLength = 2;
        const uint8_t* p = peer.payload();
        const size_t length = peer.payloadLength();
        if (type == msgNpnNewStream) {
            ++opened;
            writeLe16(answer + 2, 1);
            answerLength = 4;
        } else if (type == msgNpnWrite && length >= 8) {
            const int32_t n = static_cast<int32_t>(readLe32(p + 4));
            if (n < 0 || length != 8 + static_cast<size_t>(n) || !piecePatternOk(p + 8, static_cast<size_t>(n)))
                return false;
            received += n;
            writeLe32(answer, static_cast<uint32_t>(n));
            answerLength = 4;
        } else if (type == msgNpnDestroyStream) {
            ++closed;
        } else {
            return false;
        }
        // The answer carries the id of the request, which call() in bench/plainpeer.cpp compares
        // with the one it sent.
        if (!peer.send(id, msgReturnValue, answer, answerLength, nullptr, 0))
            return false;
    }
    *seconds = now() - t0;
    // The peer's buffer still holds the last message received, the reply to the trigger. A child
    // whose push failed answers -1 here, not 1.
    if (peer.payloadLength() != 4 || readLe32(peer.payload()) != 1 || received != total || opened != 1 ||
        closed != 1) {
        fail("plain plugin -> browser transfer incomplete");
        return false;
    }
    return true;
}

} // namespace

pushMeasurement::pushMeasurement(const benchConfig& config, benchReport& report)
{
    const benchReport::part where = benchReport::part::push;
    report.addHeading(where, "plugin->browser, NPN_Write 256 KiB (" + std::to_string(config.pushBytes >> 20) +
                                 " MiB)");
    for (hostLaunch::transport kind : config.transports) {
        const std::string name = transportName(kind);
        const std::string tag = "p2b." + name;
        mTransports.push_back({
            report.addRow(where, "  through the library, " + name, "MiB/s", tag + ".host_mibs",
                          tag + ".baseline_mibs", tag + ".ratio"),
            report.addRow(where, kPlainRowLabel, "MiB/s", tag + ".host_plain_mibs", tag + ".baseline_mibs",
                          tag + ".plain_ratio"),
            report.addRow(where, "    host CPU per NPN_Write", "us", tag + ".host_cpu_us",
                          tag + ".baseline_cpu_us", tag + ".cpu_ratio"),
            report.addRow(where, "    browser CPU per NPN_Write (library | plain)", "us",
                          tag + ".browser_library_cpu_us", tag + ".browser_plain_cpu_us",
                          tag + ".browser_cpu_ratio"),
        });
    }
}

void pushMeasurement::run(const benchConfig& config, std::vector<std::unique_ptr<transportRun>>& runs) const
{
    // Rows and runs are matched by index alone, so both must follow the order of
    // config.transports, as the constructor here and main do.
    for (size_t t = 0; t < runs.size(); ++t)
        measure(config, *runs[t], mTransports[t]);
}

void pushMeasurement::measure(const benchConfig& config, transportRun& run, const transportRows& rows)
{
    hostRun& host = run.host;
    const plainHost& pushBase = run.pushBase;
    const long long total = config.pushBytes;
    double baseSeconds = NAN;
    double hostSeconds = NAN;
    double plainSeconds = NAN;
    // Rounded up so that a short last piece counts as a write; 64 MiB make 256 pieces.
    const double pieces = std::ceil(static_cast<double>(total) / (256 * 1024));
    const double baseCpu0 = cpuSeconds(pushBase.pid);
    const double plainCpu0 = cpuSeconds(0);
    const bool baseOk = plainPush(pushBase.readFd, pushBase.writeFd, 2, total, &baseSeconds);
    const double baseCpu = cpuSeconds(pushBase.pid) - baseCpu0;
    const double plainCpu = cpuSeconds(0) - plainCpu0;
    const double hostCpu0 = cpuSeconds(host.pid());
    const double libraryCpu0 = cpuSeconds(0);
    // The CPU readings around this call also take in creating the instance and its stream and
    // destroying the instance, which hostSeconds leaves out.
    const bool hostOk = hostPush(host, 2, total, &hostSeconds);
    const double hostCpu = cpuSeconds(host.pid()) - hostCpu0;
    const double libraryCpu = cpuSeconds(0) - libraryCpu0;
    // Seconds per piece turned into microseconds: 0.0128 s over 256 pieces gives 50.
    rows.cpu.set(hostOk ? hostCpu / pieces * 1e6 : NAN, baseOk ? baseCpu / pieces * 1e6 : NAN);
    rows.browserCpu.set(hostOk ? libraryCpu / pieces * 1e6 : NAN, baseOk ? plainCpu / pieces * 1e6 : NAN);
    browserConnection& c = host.connection();
    bool plainOk =
        host.newInstance(3, {{std::string("npnwrite"), std::to_string(total)}}) && host.newStream(3, 1);
    if (plainOk) {
        // The block ends this object's life before destroyInstance uses the same connection
        // through the library again.
        blockingDescriptors blocking(c.fromHostFd(), c.toHostFd());
        plainOk = plainPush(c.fromHostFd(), c.toHostFd(), 3, total, &plainSeconds);
    }
    plainOk = plainOk && host.destroyInstance(3);
    const double mib = static_cast<double>(total) / kMiB;
    // Both rate rows share this baseline, so a failed plain transfer leaves NaN in each of them.
    const double baseRate = baseOk ? mib / baseSeconds : NAN;
    rows.library.set(hostOk ? mib / hostSeconds : NAN, baseRate);
    rows.plain.set(plainOk ? mib / plainSeconds : NAN, baseRate);
}

} // namespace kelvo
