#include "testing/hostsession.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

hostSession::hostSession(hostLaunch::transport channel)
{
    mLaunch.channel = channel;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-test-XXXXXX";
    if (mkdtemp(&pattern[0]))
        mDirectory = pattern;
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
    if (mDirectory.empty())
        return;
    if (DIR* dir = opendir(mDirectory.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink(path(name).c_str());
        }
        closedir(dir);
    }
    rmdir(mDirectory.c_str());
}

bool hostSession::start(bool handshake)
{
    if (mDirectory.empty()) {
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
        mFailure = "no handshake; got " + std::to_string(mConnection->handshakeBytes().size()) +
                   " bytes";
        return false;
    }
    return true;
}

recordingLog& hostSession::log()
{
    mLog.reload();
    return mLog;
}
