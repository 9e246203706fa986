#include "testing/hostsession.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace kelvo {

hostSession::hostSession(hostLaunch::transport channel)
{
    mLaunch.channel = channel;
    mLaunch.hostPath = KELVO_HOST_PATH;
    mLaunch.pluginPath = KELVO_RECORDING_PLUGIN;
    mLaunch.environment = {"KELVO_RECORD_LOG=" + path("record.log")};
    mLog.setPath(path("record.log"));
}

hostSession::~hostSession()
{
    mConnection.reset();
    if (mProcess.isRunning()) {
        mProcess.kill(SIGKILL);
        mProcess.waitForExit(kStartTimeoutMs);
    }
}

bool hostSession::start(bool handshake)
{
    if (!mDirectory.made()) {
        mFailure = "no scratch directory";
        return false;
    }
    if (!mProcess.start(mLaunch)) {
        mFailure = "the host could not be started";
        return false;
    }
    int fromHost = -1;
    int toHost = -1;
    mProcess.releaseDescriptors(&fromHost, &toHost);
    mConnection.reset(new browserConnection(fromHost, toHost));
    if (handshake && !mConnection->readHandshake(kStartTimeoutMs)) {
        mFailure = "no handshake; got " + std::to_string(mConnection->handshakeBytes().size()) + " bytes";
        return false;
    }
    return true;
}

recordingLog& hostSession::log()
{
    mLog.reload();
    return mLog;
}

} // namespace kelvo
