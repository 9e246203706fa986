// The viewer itself: plays the browser for one plugin instance shown in its
// own window. It starts the host, creates the instance with the embed
// parameters a page would give, hands it the window, streams the document
// to it, serves its URL requests and its other calls, and multiplexes the X
// connection, the host pipe, standard input and the network in one poll
// loop.
//
// The parts: pluginChooser picks the plugin and its host, viewerDocument
// opens the document, pluginRequests serves what the plugin asks for and
// feeds its streams, screenshotTaker takes the picture; this class starts
// the host and the instance, runs the loop and ends it all.
//
// When the host dies or stops responding, the window says so where the
// plugin was; a click or a key starts a fresh host, which gets the instance,
// its window and the document again. In screenshot mode the viewer takes
// the picture of the message and ends instead.
#ifndef KELVO_VIEWER_PLUGINVIEWER_H
#define KELVO_VIEWER_PLUGINVIEWER_H

#include <stdint.h>

#include <string>

#include "viewer/hostlink.h"
#include "viewer/mimesniffer.h"
#include "viewer/pluginchooser.h"
#include "viewer/pluginrequests.h"
#include "viewer/screenshottaker.h"
#include "viewer/urlfetcher.h"
#include "viewer/viewerdocument.h"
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
    // The host, the plugin output; a single argument taken as the plugin or
    // the document; the plugin given, found.
    bool checkFiles();
    bool waitForDocumentStart();
    // No plugin given: the one for the document.
    bool pickPlugin();
    bool startHost();
    void traceToolkitNegotiation();
    bool createInstance();
    // The window and the document's stream for the instance just made.
    void showDocument();
    void giveWindow(unsigned width, unsigned height);

    int mainLoop();
    // One wait on every descriptor in use, then the work each one is ready for.
    void waitAndDispatch(int timeoutMs);
    // Everything is delivered, fetched and told, the window given and shown.
    bool settled() const;
    // The status line while the document loads: "Connecting to host...",
    // "120 KB of 4.2 MB", "Done"; with --trace also on stderr.
    void showProgress(const std::string& text);
    void updateProgress();
    // With --trace: one line for each key or click the host sent on.
    void traceForwardedInput();

    // The host has ended or broken the link: says so on stderr and in the
    // window. Returns the exit status when the viewer is to end, or -1 when
    // it waits (with offerRestart) for the user to ask for a restart.
    int hostDown(const std::string& during, bool offerRestart);
    // What hostDown shows in the window; returns the message.
    std::string showStopped(const std::string& headline, const std::string& detail, bool offerRestart);
    // A fresh host on the user's request; -1, or the exit status when the
    // viewer is to end.
    int restartHost();
    int shutDown(int status);

    viewerOptions mOptions;
    pluginChooser mChooser;
    viewerWindow mWindow;
    hostLink mLink;
    mimeSniffer mSniffer;
    urlFetcher mFetcher;
    viewerDocument mDocument;
    pluginRequests mRequests;
    screenshotTaker mShot;
    bool mInstanceMade;
    bool mHostDown; // waiting for the user to restart the host
    bool mWindowGiven;
    long long mWindowGivenAt;
    uint16_t mDocumentFeeder;
    std::string mProgress;
};

} // namespace kelvo

#endif
