#include "kelvo/pluginhost.h"

#include "browser/sessionstate.h"
#include "clientbase/monotonicclock.h"
#include "kelvo/pluginprobe.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"

namespace kelvo {

struct pluginHost::restoreList {
    std::vector<sessionState::instanceRecord> instances;
};

pluginHost::pluginHost()
    : mClock(nowMs), mTimeoutMs(browserConnection::kDefaultTimeoutMs), mRestartIntervalMs(1000),
      mLastRestartMs(0), mRestartTried(false), mRestarts(0), mToRestore(std::make_unique<restoreList>()),
      mRestorePending(false)
{
}

pluginHost::~pluginHost()
{
    // End of file tells the host to quit; it gets a moment for that.
    const bool running = mConnection && !mConnection->ended();
    mConnection.reset();
    if (running && mProcess)
        mProcess->waitForExit(browserConnection::kExitGraceMs);
    mProcess.reset();
}

const char* pluginHost::restartResultName(restartResult result)
{
    switch (result) {
    case restartResult::restarted: return "restarted";
    case restartResult::notEnded: return "notEnded";
    case restartResult::tooSoon: return "tooSoon";
    case restartResult::busy: return "busy";
    case restartResult::startFailed: return "startFailed";
    case restartResult::instanceFailed: return "instanceFailed";
    case restartResult::loadFailed: return "loadFailed";
    }
    return "?";
}

void pluginHost::setTimeout(int ms)
{
    mTimeoutMs = ms;
    if (mConnection)
        mConnection->setTimeout(ms);
}

void pluginHost::setEndObserver(std::function<void(const hostEndReport&)> observer)
{
    mEndObserver = std::move(observer);
    if (mConnection)
        mConnection->setEndObserver(mEndObserver);
}

const hostEndReport& pluginHost::endReport() const
{
    static const hostEndReport none;
    return mConnection ? mConnection->endReport() : none;
}

bool pluginHost::startRecording(const std::string& path, std::string* error)
{
    if (!mRecorder.open(path, error))
        return false;
    if (mConnection)
        mConnection->setRecorder(&mRecorder);
    return true;
}

bool pluginHost::spawn(std::string* error)
{
    std::unique_ptr<hostProcess> process(new hostProcess);
    if (!process->start(mLaunch)) {
        if (error)
            *error = "the plugin host " + mLaunch.hostPath + " could not be started";
        return false;
    }
    int fromHost = -1, toHost = -1;
    process->releaseDescriptors(&fromHost, &toHost);
    if (mConnection) {
        mConnection->attachProcess(nullptr);
        mConnection->reconnect(fromHost, toHost);
    } else {
        mConnection.reset(new browserConnection(fromHost, toHost));
        mConnection->setStrictChecks(true);
        mConnection->setKeepSeen(false);
        mConnection->setEndObserver(mEndObserver);
        mConnection->setTimeout(mTimeoutMs);
        mConnection->setLogHandler(mLog);
        mConnection->setEndExplainer([this](const hostEndReport& end) { return explainEnd(end); });
    }
    // The old process object has been reaped; it goes only now, after the
    // connection has let go of it.
    mProcess = std::move(process);
    mConnection->attachProcess(mProcess.get());
    if (mRecorder.isOpen()) {
        mConnection->setRecorder(&mRecorder);
        mRecorder.recordEvent("start", mLaunch.pluginPath);
    }
    if (!mConnection->readHandshake(mTimeoutMs)) {
        const std::string got = std::to_string(mConnection->handshakeBytes().size());
        mConnection->terminate("no handshake (" + got + " bytes)");
        if (error)
            *error = "the plugin host did not greet: " + mConnection->endReport().describe();
        return false;
    }
    return true;
}

bool pluginHost::start(std::string* error)
{
    if (mConnection) {
        if (error)
            *error = "already started";
        return false;
    }
    return spawn(error);
}

bool pluginHost::stop(int timeoutMs)
{
    if (!mConnection)
        return false;
    if (!mConnection->ended()) {
        mConnection->quit();
        const int saved = mConnection->timeout();
        mConnection->setTimeout(timeoutMs);
        mConnection->serveUntil([this] { return mConnection->ended(); });
        mConnection->setTimeout(saved);
        if (!mConnection->ended())
            mConnection->terminate("did not quit within " + std::to_string(timeoutMs) + " ms");
    }
    return !mConnection->endReport().killed;
}

pluginHost::restartResult pluginHost::restartAttempt(std::string* error)
{
    if (!mConnection) {
        if (error)
            *error = "never started";
        return restartResult::startFailed;
    }
    if (!mConnection->ended())
        return restartResult::notEnded;
    if (mConnection->waiting())
        return restartResult::busy;
    const long long now = mClock();
    if (mRestartTried && now - mLastRestartMs < mRestartIntervalMs)
        return restartResult::tooSoon;
    mRestartTried = true;
    mLastRestartMs = now;

    if (!mRestorePending) {
        mToRestore->instances = mConnection->session().instances();
        mRestorePending = true;
    }
    if (mRecorder.isOpen())
        mRecorder.recordEvent("restart");
    if (!spawn(error))
        return restartResult::startFailed;
    ++mRestarts;
    const std::vector<sessionState::instanceRecord> instances = std::move(mToRestore->instances);
    mToRestore->instances.clear();
    mRestorePending = false;

    restartResult result = restartResult::restarted;
    for (const auto& instance : instances) {
        if (instance.destroying)
            continue;
        byteVector reply;
        callStatus status = mConnection->callRaw(msgNppNew, instance.newPayload, &reply);
        uint16_t made = 1;
        if (status != callStatus::ok || !parseNppNewReply(reply, &made) || made != 0) {
            if (error)
                *error = "instance " + std::to_string(instance.id) + " was not made again: " +
                         (status != callStatus::ok ? callStatusName(status) : "NPP_New refused");
            result = restartResult::instanceFailed;
            if (mConnection->ended())
                return result;
            continue;
        }
        // A window of 0 means it had been taken away.
        nppSetWindowRequest sent;
        if (!instance.lastWindow(&sent))
            continue;
        status = mConnection->callRaw(msgNppSetWindow, instance.windowPayload, &reply);
        NPError windowError = NPERR_GENERIC_ERROR;
        if (status != callStatus::ok || !parseNppSetWindowReply(reply, &windowError) ||
            windowError != NPERR_NO_ERROR) {
            if (error)
                *error = "the window of instance " + std::to_string(instance.id) + " was not set again: " +
                         (status != callStatus::ok ? callStatusName(status) : "NPP_SetWindow error");
            result = restartResult::instanceFailed;
            if (mConnection->ended())
                return result;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Logging and the host that cannot load its plugin

namespace {

// The host ends with status 1 only at start-up, and once it has greeted
// only because it could not load or initialise the plugin.
bool isLoadFailure(const hostEndReport& end)
{
    return end.exit.known && end.exit.exited && end.exit.code == 1 && !end.quitRequested;
}

} // namespace

void pluginHost::setLogHandler(logHandler handler)
{
    mLog = std::move(handler);
    if (mConnection)
        mConnection->setLogHandler(mLog);
}

void pluginHost::log(logLevel level, const std::string& text) const
{
    if (mLog)
        mLog(level, text);
}

std::string pluginHost::explainEnd(const hostEndReport& end) const
{
    if (!mExplainLoadFailures || !isLoadFailure(end))
        return "";
    const std::string probe = pluginProbe::besideHost(mLaunch.hostPath);
    if (probe.empty())
        return "the host could not load the plugin " + mLaunch.pluginPath;
    const loadVerdict verdict = pluginProbe(probe).check(mLaunch.pluginPath);
    if (verdict.ok())
        return "the host could not load the plugin " + mLaunch.pluginPath + ", which the load check loads";
    return "the plugin " + mLaunch.pluginPath + " cannot be loaded: " + verdict.describe();
}

pluginHost::restartResult pluginHost::restart(std::string* error)
{
    std::string why;
    restartResult result = restartAttempt(&why);
    // A host that cannot load its plugin greets and then ends: the calls
    // that made the instances again found that out; without instances a
    // round trip does (it is answered once the plugin is loaded).
    if (result == restartResult::restarted && mConnection->session().instances().empty())
        mConnection->roundTrip();
    if ((result == restartResult::restarted || result == restartResult::instanceFailed) &&
        mConnection->ended()) {
        if (isLoadFailure(mConnection->endReport())) {
            result = restartResult::loadFailed;
            why = "the fresh host could not load its plugin: " + mConnection->endReport().describe();
        } else if (result == restartResult::restarted) {
            result = restartResult::startFailed;
            why = "the fresh host ended at once: " + mConnection->endReport().describe();
        }
    }
    switch (result) {
    case restartResult::notEnded:
    case restartResult::tooSoon:
    case restartResult::busy: break;
    case restartResult::restarted:
        log(logLevel::info,
            "restarted the host for " + mLaunch.pluginPath + " (restart " + std::to_string(mRestarts) + ")");
        break;
    default:
        log(logLevel::error, std::string("restart of the host for ") + mLaunch.pluginPath + ": " +
                                 restartResultName(result) + ": " + why);
        break;
    }
    if (error)
        *error = why;
    return result;
}

} // namespace kelvo
