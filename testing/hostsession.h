// One host under test: a scratch directory, the recording plugin's log in
// it, the host process and the browser connection to it.
//
//   hostSession s;                               // or s(hostLaunch::transport::pipes)
//   s.launch().toolkitArgs = {"-xrm", "x: y"};   // optional changes
//   ASSERT_TRUE(s.start());                      // spawn and handshake
//   s.connection().nppNew(...);
//   s.log().reload();
#ifndef KELVO_TESTING_HOSTSESSION_H
#define KELVO_TESTING_HOSTSESSION_H

#include <memory>
#include <string>

#include "kelvo/browserconnection.h"
#include "kelvo/hostprocess.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"

namespace kelvo {

class hostSession {
public:
    // Prepares a launch of the host with the recording plugin, logging into
    // the scratch directory, on the given kind of connection.
    explicit hostSession(hostLaunch::transport channel = hostLaunch::transport::socketPair);
    // Kills a host still running and removes the scratch directory.
    ~hostSession();
    hostSession(const hostSession&) = delete;
    hostSession& operator=(const hostSession&) = delete;

    hostLaunch& launch() { return mLaunch; }
    // Spawns the host and connects; with `handshake`, also reads and checks
    // the handshake. False (with the reason in failure()) on any failure.
    bool start(bool handshake = true);
    const std::string& failure() const { return mFailure; }

    hostProcess& process() { return mProcess; }
    browserConnection& connection() { return *mConnection; }
    // The plugin's log, read anew.
    recordingLog& log();

    // A path inside the scratch directory.
    std::string path(const std::string& name) const { return mDirectory.path(name); }

    static const int kStartTimeoutMs = 20000;

private:
    scratchDirectory mDirectory;
    hostLaunch mLaunch;
    hostProcess mProcess;
    std::unique_ptr<browserConnection> mConnection;
    recordingLog mLog;
    std::string mFailure;
};

} // namespace kelvo

#endif
