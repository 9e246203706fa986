/*
 * Carries one host through its life: start() launches and pins the process, connects to it and
 * waits for the handshake, the instance and stream calls then go over that connection, and stop()
 * asks the host to quit and checks how it ended. The calls use the connection without a check, so
 * start() must have succeeded before them.
 */
#include "bench/hostrun.h"

#include "bench/measurement.h"
#include "wire/protocol.h"

namespace kelvo {

namespace {

const char kMime[] = "application/x-kelvo-sink";
const int kHandshakeTimeoutMs = 20000;
// Far above any wait of a measurement, also on a loaded machine: a run that
// slows down must give slow figures, not a dead connection.
const int kCallTimeoutMs = 600000;

} // namespace

bool hostRun::start(const benchConfig& config, hostLaunch::transport kind, double* toHandshake, double* inStart)
{
    const hostLaunch launch = config.launchOn(kind);
    // Both times count from here, so the time to the handshake includes the time in start() and
    // the pinning.
    const double t0 = now();
    // A fresh process each time: one object serves a host per pass.
    mProcess.reset(new hostProcess);
    if (!mProcess->start(launch)) {
        fail("the host could not be started: " + config.hostPath);
        return false;
    }
    if (inStart)
        *inStart = now() - t0;
    if (!pinTo(mProcess->pid(), config.peerCpu))
        return false;
    int fromHost = -1;
    int toHost = -1;
    // The descriptors pass from the process object to the connection, which does the talking from
    // here on.
    mProcess->releaseDescriptors(&fromHost, &toHost);
    mConnection.reset(new browserConnection(fromHost, toHost));
    if (!mConnection->readHandshake(kHandshakeTimeoutMs)) {
        fail("no handshake from the host (is DISPLAY set?)");
        return false;
    }
    if (toHandshake)
        *toHandshake = now() - t0;
    // Set only after the handshake, which has its own, much shorter limit of 20 seconds.
    mConnection->setTimeout(kCallTimeoutMs);
    return true;
}

bool hostRun::newInstance(uint16_t id, const std::vector<embedParameter>& parameters)
{
    nppNewRequest request;
    request.instanceId = id;
    request.mimeType = kMime;
    request.parameters = parameters;
    // Not zero, so a result that was never filled in cannot pass for success.
    uint16_t result = 1;
    const callStatus status = mConnection->nppNew(request, &result);
    if (status != callStatus::ok || result != 0) {
        fail(std::string("msgNppNew: ") + callStatusName(status) + ", result " + std::to_string(result));
        return false;
    }
    return true;
}

bool hostRun::destroyInstance(uint16_t id)
{
    // The call hands back the instance's saved data, which the benchmark drops.
    byteVector saved;
    const callStatus status = mConnection->nppDestroy(id, &saved);
    if (status != callStatus::ok) {
        fail(std::string("msgNppDestroy: ") + callStatusName(status));
        return false;
    }
    return true;
}

bool hostRun::newStream(uint16_t instanceId, uint16_t streamId)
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

bool hostRun::stop()
{
    // Without a connection there is nothing to quit; this is the one failure here that reports no
    // line.
    if (!mConnection)
        return false;
    mConnection->quit();
    hostExit exit;
    const bool ended = mProcess->waitForExit(20000, &exit);
    // Three things must hold: the host ended within 20 seconds, it exited by itself and its exit
    // code was 0.
    if (!ended || !exit.exited || exit.code != 0) {
        fail("the host did not end cleanly on msgQuit: " + exit.describe());
        return false;
    }
    return true;
}

} // namespace kelvo
