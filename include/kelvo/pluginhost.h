// One plugin host as a browser runs it: the process, the connection to it
// with strict checks of everything the host sends, and a way back when the
// host has ended: restart() starts a fresh host for the same plugin and makes
// every instance again from the parameters it was made with, re-sending its
// last window.
//
//   pluginHost host;
//   host.launch().hostPath = ...; host.launch().pluginPath = ...;
//   host.setEndObserver([](const hostEndReport& r) { show(r.describe()); });
//   if (!host.start(&error)) ...
//   host.connection().nppNew(...);          // the same object for good
//   ...                                      // the host crashes or hangs
//   host.restart();                          // on the user's click
//
// The connection object stays the same across restarts (its handlers and
// settings too); only the descriptors and the process under it change.
#ifndef KELVO_PLUGINHOST_H
#define KELVO_PLUGINHOST_H

#include <functional>
#include <memory>
#include <string>

#include "kelvo/browserconnection.h"
#include "kelvo/export.h"
#include "kelvo/hostprocess.h"
#include "kelvo/messagerecorder.h"

namespace kelvo {

class KELVO_API pluginHost {
public:
    pluginHost();
    // Closes the connection, gives the host kExitGraceMs to go, then kills
    // it. Use stop() for an orderly quit.
    ~pluginHost();
    pluginHost(const pluginHost&) = delete;
    pluginHost& operator=(const pluginHost&) = delete;

    // What to start; set before start().
    hostLaunch& launch() { return mLaunch; }

    // Spawns the host and checks its handshake. False with the reason.
    bool start(std::string* error = nullptr);
    bool started() const { return mConnection != nullptr; }
    // Valid after start().
    browserConnection& connection() { return *mConnection; }
    hostProcess& process() { return *mProcess; }

    // The hang deadline (browserConnection::setTimeout), also the longest
    // wait for the handshake.
    void setTimeout(int ms);
    // Called once for every host that ends, the restarted ones included.
    void setEndObserver(std::function<void(const hostEndReport&)> observer);
    bool ended() const { return mConnection && mConnection->ended(); }
    const hostEndReport& endReport() const;

    // Records every host this object runs into one file.
    bool startRecording(const std::string& path, std::string* error = nullptr);

    // Sends msgQuit and serves the host's requests until it has gone; kills
    // it when that takes longer than timeoutMs. True when it ended by itself.
    bool stop(int timeoutMs);

    enum class restartResult {
        restarted,      // a fresh host runs and every instance is back
        notEnded,       // the host is still running: nothing done
        tooSoon,        // the last attempt was less than the interval ago
        busy,           // called from inside a wait of the connection
        startFailed,    // no fresh host (see the error); may be tried again
        instanceFailed, // the host runs, but an instance could not be made
        loadFailed      // the fresh host could not load the plugin (see the error)
    };
    static const char* restartResultName(restartResult result);
    // At most one attempt per restartInterval() (1000 ms unless set), so
    // that it can be called on every click or key of the user.
    restartResult restart(std::string* error = nullptr);
    void setRestartInterval(int ms) { mRestartIntervalMs = ms; }
    int restartInterval() const { return mRestartIntervalMs; }
    int restarts() const { return mRestarts; }
    // Milliseconds of a monotonic clock; tests put in their own.
    void setClock(std::function<long long()> clock) { mClock = std::move(clock); }

    // --- Logging and the host that cannot load its plugin

    // Gets what this object and its connection would log (see
    // browserConnection::setLogHandler): every end, a restart and how it
    // went, a refused request, a stray reply. Nothing is logged unless set.
    void setLogHandler(logHandler handler);
    // A host that ends with exit status 1 without a quit could not load its
    // plugin: its end report then says why, in the words of the load check
    // (the probe program beside the host), at the first call that meets the
    // end. On by default; a browser that checks its plugins itself turns it
    // off.
    void setExplainLoadFailures(bool on) { mExplainLoadFailures = on; }

private:
    // The words added to an end's report, "" for none.
    KELVO_LOCAL std::string explainEnd(const hostEndReport& end) const;
    // restart() without its last checks and its log line.
    KELVO_LOCAL restartResult restartAttempt(std::string* error);
    KELVO_LOCAL void log(logLevel level, const std::string& text) const;

    logHandler mLog;
    bool mExplainLoadFailures = true;

private:
    bool spawn(std::string* error);

    hostLaunch mLaunch;
    std::unique_ptr<hostProcess> mProcess;
    std::unique_ptr<browserConnection> mConnection;
    messageRecorder mRecorder;
    std::function<void(const hostEndReport&)> mEndObserver;
    std::function<long long()> mClock;
    int mTimeoutMs;
    int mRestartIntervalMs;
    long long mLastRestartMs;
    bool mRestartTried;
    int mRestarts;
    // The instances to make again, kept across attempts whose host did not
    // start.
    struct restoreList;
    std::unique_ptr<restoreList> mToRestore;
    bool mRestorePending;
};

} // namespace kelvo

#endif
