// The viewer itself: plays the browser for one plugin instance shown in its
// own window. It starts the host, creates the instance with the embed
// parameters a page would give, hands it the window, streams the document
// to it, serves its URL requests and its other calls, and multiplexes the X
// connection, the host pipe, standard input and the network in one poll
// loop.
//
// When the host dies or stops responding, the window says so where the
// plugin was; a click or a key starts a fresh host, which gets the instance,
// its window and the document again. In screenshot mode the viewer takes
// the picture of the message and ends instead.
#ifndef KELVO_VIEWER_PLUGINVIEWER_H
#define KELVO_VIEWER_PLUGINVIEWER_H

#include <poll.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/pluginprobe.h"
#include "kelvo/pluginregistry.h"
#include "viewer/hostlink.h"
#include "viewer/mimesniffer.h"
#include "viewer/pluginoutput.h"
#include "viewer/streamfeeder.h"
#include "viewer/urlfetcher.h"
#include "viewer/urllocation.h"
#include "viewer/vieweroptions.h"
#include "viewer/viewerwindow.h"

namespace kelvo {

class pluginViewer {
public:
    explicit pluginViewer(const viewerOptions& options);
    ~pluginViewer();
    pluginViewer(const pluginViewer&) = delete;
    pluginViewer& operator=(const pluginViewer&) = delete;

    // Runs until the window is closed, the screenshot is written or the
    // host is gone; returns the process exit status (kExit*).
    int run();
    // --list and --info: print, and the exit status.
    int list();
    int info();

    static constexpr int kExitDone = 0;
    static constexpr int kExitUsage = 1;
    static constexpr int kExitStartFailed = 2;
    static constexpr int kExitHostFailed = 3;
    // --screenshot: the picture was taken while the plugin still had data
    // coming (it took none, or the document never ended).
    static constexpr int kExitIncomplete = 4;

    static constexpr uint16_t kInstanceId = 1;

private:
    // Start-up steps; each prints its one-line error and returns false.
    // The host; a single argument taken as the plugin or the document; the
    // plugin given, found.
    bool checkFiles();
    void setUpPlugins();
    bool namesPlugin(const std::string& argument) const;
    // A path, a file name in the plugin folders, or a MIME type one of
    // them declares.
    bool resolvePlugin(const std::string& given);
    // No plugin given: the first in the folders for the document's type or
    // suffix.
    bool pickPlugin();
    // What the plugin is: a library that cannot be loaded stops here; a
    // type it does not declare is a warning (--strict-type: an error).
    bool checkPlugin();
    bool chooseHost();
    void scanFolders();
    std::string folderList() const;
    // The first usable plugin of `candidates`; those before it are said to
    // be passed over, each with its reason. Null when none is usable.
    const pluginInfo* firstUsable(const std::vector<const pluginInfo*>& candidates, const std::string& what) const;
    // With --verbose or --trace: which plugin was picked, from which folder.
    void sayPicked(const std::string& what, const pluginInfo& picked, const std::string& more = "") const;
    bool openDocument();
    bool waitForDocumentStart();
    bool startHost();
    void traceToolkitNegotiation();
    bool createInstance();
    // The window and the document's stream for the instance just made.
    void showDocument();
    int mainLoop();
    // The status line while the document loads: "Connecting to host...",
    // "120 KB of 4.2 MB", "Done"; with --trace also on stderr.
    void showProgress(const std::string& text);
    void updateProgress();
    static std::string sizeText(uint64_t bytes);
    // With --trace: one line for each key or click the host sent on.
    void traceForwardedInput();

    void setHandlers();
    NPError requestUrl(uint16_t instanceId, const std::string& url, const std::optional<std::string>& target,
                       bool notify, uint32_t notifyData, const std::vector<uint8_t>* postData);
    void queueNotify(uint16_t instanceId, const std::string& url, uint32_t notifyData, uint16_t code);
    uint16_t nextStreamId();
    streamFeeder* findFeeder(uint16_t streamId);
    void addFeeder(const streamOrigin& origin, std::shared_ptr<dataSpool> spool);
    void giveWindow(unsigned width, unsigned height);

    // One wait on every descriptor in use, then the work each one is ready for.
    void waitAndDispatch(int timeoutMs);
    void readStdin();
    bool runFeeders(long long now);
    void sendQueuedNotifies();
    bool settled() const;
    // Screenshot mode: true once the picture is written or failed (*status).
    bool screenshotStep(long long now, int* status);
    // The host has handled everything it was given and its drawing has
    // reached the X server: its main thread sleeps through X round trips
    // of ours. True when that cannot be seen.
    bool hostDoneDrawing();
    // Bytes from the host wait to be read.
    bool hostHasSpoken();

    // The host has ended or broken the link: says so on stderr and in the
    // window. Returns the exit status when the viewer is to end, or -1 when
    // it waits (with offerRestart) for the user to ask for a restart.
    int hostDown(const std::string& during, bool offerRestart);
    // Before the first instance was made: the exit status when the library
    // cannot be loaded (said on stderr), else -1.
    int explainLoadFailure(const hostEndReport& report);
    // What hostDown shows in the window; returns the message.
    std::string showStopped(const std::string& headline, const std::string& detail, bool offerRestart);
    // Forgets every stream and request of the host that has gone.
    void dropSession();
    // A fresh host on the user's request; -1, or the exit status when the
    // viewer is to end.
    int restartHost();
    int shutDown(int status);
    // One line on stderr.
    void say(const std::string& line) const;

    viewerOptions mOptions;
    std::string mHostPath;
    // The library for the host and the probe, and as the user knows it.
    std::string mPluginPath;
    std::string mPluginShown;
    std::unique_ptr<pluginProbe> mProbe;
    std::unique_ptr<pluginRegistry> mRegistry;
    std::string mMimeType;
    urlLocation mBase;
    std::string mDocumentUrl;
    std::shared_ptr<dataSpool> mDocument;
    bool mReadingStdin;

    viewerWindow mWindow;
    hostLink mLink;
    mimeSniffer mSniffer;
    urlFetcher mFetcher;
    pluginOutput mOutput;
    std::vector<std::unique_ptr<streamFeeder>> mFeeders;
    std::vector<std::pair<uint16_t, int>> mFetches; // stream id, transfer id
    std::vector<nppUrlNotifyRequest> mQueuedNotifies;
    uint16_t mLastStreamId;
    bool mInstanceMade;
    bool mHostDown; // waiting for the user to restart the host
    bool mWindowGiven;
    long long mWindowGivenAt;

    // Screenshot timing.
    long long mShotAt;
    int mShotTries;
    bool mShotEarly;
    bool mShotWritten;
    // The plugin folders have been scanned.
    bool mScanned;
    // The document's type is what its content looks like: neither given
    // nor sent by the server.
    bool mTypeSniffed;
    // Progress on the status line: until the plugin sets a status text.
    bool mPluginSpoke;
    uint16_t mDocumentFeeder;
    std::string mProgress;
};

}  // namespace kelvo

#endif
