#include "viewer/pluginviewer.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "clientbase/monotonicclock.h"
#include "libraryimports/libraryimports.h"
#include "npapi/npapi.h"
#include "viewer/viewersay.h"

namespace kelvo {

namespace {

const int kHostExitWaitMs = 5000;
const int kIdleWakeMs = 1000;

// The first line of what the viewer says when its host has gone.
std::string endHeadline(const hostEndReport& r)
{
    switch (r.reason) {
    case hostEndReason::hung: return "plugin not responding";
    case hostEndReason::broken: return "plugin host sent what cannot be read";
    default: break;
    }
    if (r.exit.known && !r.exit.exited && !r.killed)
        return "plugin crashed: " + r.signalName();
    if (r.killed)
        return r.reason == hostEndReason::closed ? "plugin host closed the connection and was killed"
                                                 : "plugin host broke the connection and was killed";
    if (r.exit.known)
        return "plugin host exited with status " + std::to_string(r.exit.code);
    return "plugin host closed the connection";
}

// The lines under it in the window.
std::string endDetail(const hostEndReport& r, int hangTimeoutMs)
{
    if (r.reason == hostEndReason::hung)
        return "kelvomotifwrapper did not answer for " + std::to_string(hangTimeoutMs / 1000) +
               " s\nand was killed.";
    if (!r.exit.known)
        return "kelvomotifwrapper " + r.describe() + ".";
    // "killed by signal 11 (Segmentation fault)": the name on a line of its own.
    std::string how = r.exit.describe();
    const size_t paren = how.find(" (");
    if (paren != std::string::npos)
        how.replace(paren, 1, "\n");
    return "kelvomotifwrapper " + std::string(r.exit.exited ? "" : "was ") + how + ".";
}

} // namespace

pluginViewer::pluginViewer(const viewerOptions& options)
    : mOptions(options), mChooser(mOptions), mDocument(mOptions, mFetcher, mSniffer),
      mRequests(mOptions, mLink, mFetcher, mSniffer, mWindow),
      mShot(options.screenshotPath(), options.screenshotDelayMs(), options.timeoutMs(), mWindow, mLink),
      mInstanceMade(false), mHostDown(false), mWindowGiven(false), mWindowGivenAt(-1), mDocumentFeeder(0)
{
    mFetcher.setUserAgent(options.userAgent());
    mLink.setTimeout(options.hangTimeoutMs());
    if (options.trace())
        mLink.setTrace(stderr);
}

pluginViewer::~pluginViewer() = default;

int pluginViewer::list()
{
    mChooser.setUpPlugins();
    return mChooser.list() ? kExitDone : kExitStartFailed;
}

int pluginViewer::info()
{
    mChooser.setUpPlugins();
    return mChooser.info() ? kExitDone : kExitStartFailed;
}

// ---------------------------------------------------------------------------
// Start-up

bool pluginViewer::checkFiles()
{
    // Like --record and --screenshot, an output that cannot be written ends
    // the viewer before anything starts, not the plugin's first write.
    if (!mRequests.output().prepare()) {
        viewerSay("plugin output: " + mRequests.output().error());
        return false;
    }
    mChooser.setUpPlugins();
    if (access(mChooser.hostPath().c_str(), X_OK) != 0) {
        viewerSay("plugin host " + mChooser.hostPath() + ": " + strerror(errno));
        return false;
    }
    if (mOptions.singleArgument() && !mChooser.namesPlugin(mOptions.pluginPath()))
        mOptions.takeArgumentAsDocument();
    return mOptions.pluginPath().empty() || mChooser.resolvePlugin(mOptions.pluginPath());
}

bool pluginViewer::waitForDocumentStart()
{
    return mDocument.waitForStart([this](const std::string& text) { showProgress(text); },
                                  [this]() {
                                      mWindow.handleEvents();
                                      if (mWindow.closeRequested())
                                          return false;
                                      waitAndDispatch(kIdleWakeMs);
                                      return true;
                                  });
}

bool pluginViewer::pickPlugin()
{
    std::string type = mDocument.mimeType();
    if (!mChooser.pickPlugin(&type, mDocument.typeSniffed() && !mDocument.readingStdin()))
        return false;
    if (type != mDocument.mimeType())
        mDocument.setMimeType(type);
    return true;
}

bool pluginViewer::startHost()
{
    hostLaunch launch;
    launch.hostPath = mChooser.hostPath();
    launch.pluginPath = mChooser.pluginPath();
    launch.toolkitArgs = mOptions.hostArguments();
    std::string why;
    // Before the host starts, so that the recording has its handshake.
    if (!mOptions.recordPath().empty() && !mLink.record(mOptions.recordPath(), &why)) {
        viewerSay("cannot record: " + why);
        return false;
    }
    if (mOptions.trace())
        viewerSay("starting " + mChooser.hostPath() + " for " + mChooser.pluginShown());
    if (!mLink.start(launch, &why)) {
        viewerSay(why);
        return false;
    }
    if (mOptions.trace())
        viewerSay("the plugin host runs as process " + std::to_string(mLink.hostPid()));
    if (mOptions.trace())
        traceToolkitNegotiation();
    mRequests.install();
    return true;
}

// What the host answers a plugin about XEmbed and the toolkit follows from
// what the library takes from it, which the viewer reads as the host does;
// those answers are given inside the host, without a message. Said for the
// plugins that take GLib or GTK2 only, so that an Xt plugin's trace is what
// it was.
void pluginViewer::traceToolkitNegotiation()
{
    libraryImports imports;
    if (!imports.read(mChooser.pluginPath()) || !imports.glib())
        return;
    viewerSay("the library takes " + std::string(imports.gtk2() ? "GTK2 and GLib" : "GLib") +
              " from the host, which loads " + (imports.gtk2() ? "them" : "it") +
              " first and runs GLib's main loop: the host answers NPNVSupportsXEmbedBool true and NPNVToolkit "
              "2 (GTK2), and asks NPPVpluginNeedsXEmbed after NPP_New");
}

bool pluginViewer::createInstance()
{
    nppNewRequest request;
    request.mode = mOptions.fullPage() ? NP_FULL : NP_EMBED;
    request.instanceId = kInstanceId;
    request.mimeType = mDocument.mimeType().empty() ? mimeSniffer::kFallback : mDocument.mimeType();
    // What a page's <embed src=... type=... width=... height=...> gives;
    // --param adds names and replaces these.
    std::vector<std::pair<std::string, std::string>> params;
    if (mOptions.hasSource())
        params.emplace_back("src", mOptions.sourceIsStdin() ? std::string("-") : mDocument.url());
    params.emplace_back("type", request.mimeType);
    params.emplace_back("width", std::to_string(mWindow.areaWidth()));
    params.emplace_back("height", std::to_string(mWindow.areaHeight()));
    for (const auto& p : mOptions.parameters()) {
        auto same = std::find_if(params.begin(), params.end(), [&](const auto& q) {
            return strcasecmp(q.first.c_str(), p.first.c_str()) == 0;
        });
        if (same != params.end())
            same->second = p.second;
        else
            params.push_back(p);
    }
    for (const auto& p : params)
        request.parameters.push_back(embedParameter{p.first, p.second});

    uint16_t result = 1;
    const callStatus status = mLink.call([&](browserConnection& c) { return c.nppNew(request, &result); });
    if (status != callStatus::ok)
        return false;
    if (result != 0) {
        viewerSay(mChooser.pluginShown() + ": the plugin refused to make an instance for " + request.mimeType);
        return false;
    }
    mInstanceMade = true;
    return true;
}

void pluginViewer::giveWindow(unsigned width, unsigned height)
{
    nppSetWindowRequest request;
    request.instanceId = kInstanceId;
    request.window = static_cast<uint32_t>(mWindow.pluginArea());
    request.width = width;
    request.height = height;
    NPError result = 0;
    if (mLink.call([&](browserConnection& c) { return c.nppSetWindow(request, &result); }) == callStatus::ok &&
        !mWindowGiven) {
        mWindowGiven = true;
        mWindowGivenAt = nowMs();
    }
}

int pluginViewer::run()
{
    if (!checkFiles() || !mDocument.open())
        return kExitStartFailed;
    mRequests.setBase(mDocument.base());
    // The window comes at once, so that a slow or silent server shows as
    // such on its status line rather than as nothing at all.
    std::string why;
    std::string title = "pluginviewer: " + (mOptions.hasSource() ? mOptions.source() : mChooser.pluginShown());
    if (!mWindow.create(mOptions.width(), mOptions.height(), title, &why)) {
        viewerSay(why);
        return kExitStartFailed;
    }
    if (mOptions.printWindowId()) {
        printf("window 0x%lx\n", static_cast<unsigned long>(mWindow.window()));
        fflush(stdout);
    }
    mWindow.map();
    if (!waitForDocumentStart())
        return kExitStartFailed;
    if (mChooser.pluginPath().empty() && !pickPlugin())
        return kExitStartFailed;
    // Only a type that was given or detected, not the viewer's fallback.
    const bool typeKnown = mDocument.spool() || !mOptions.mimeType().empty();
    if (!mChooser.checkPlugin(mDocument.mimeType(), typeKnown) || !mChooser.chooseHost())
        return kExitStartFailed;
    showProgress("Starting the plugin...");
    if (!startHost())
        return kExitStartFailed;
    if (!createInstance()) {
        if (!mLink.broken())
            return shutDown(kExitStartFailed);
        const int status = hostDown("while the instance was made", true);
        if (status >= 0)
            return status;
        return mainLoop();
    }
    showDocument();
    return mainLoop();
}

void pluginViewer::showDocument()
{
    unsigned width = mWindow.areaWidth(), height = mWindow.areaHeight();
    mWindow.takeResize(&width, &height); // the size is sent now
    // A restarted host has had the last window already.
    uint32_t sentWidth = 0, sentHeight = 0;
    if (mLink.windowSent(kInstanceId, &sentWidth, &sentHeight) && sentWidth == width && sentHeight == height) {
        mWindowGiven = true;
        mWindowGivenAt = nowMs();
    } else {
        giveWindow(width, height);
    }
    if (!mDocument.spool()) {
        // Nothing to load: the status line is the plugin's.
        showProgress("");
        return;
    }
    if (mLink.broken())
        return;
    streamOrigin origin;
    origin.instanceId = kInstanceId;
    origin.streamId = mRequests.nextStreamId();
    origin.url = mDocument.url();
    origin.seekable = !mDocument.spool()->temporary();
    mDocumentFeeder = origin.streamId;
    mRequests.addFeeder(origin, mDocument.spool());
}

// ---------------------------------------------------------------------------
// The loop

void pluginViewer::traceForwardedInput()
{
    for (const viewerWindow::forwardedInput& in : mWindow.takeForwardedInput()) {
        if (!mOptions.trace())
            continue;
        char line[160];
        if (in.type == KeyPress)
            snprintf(line, sizeof line, "input from the plugin: key %s (keycode %u) state 0x%x at %d,%d",
                     in.keysym.empty() ? "?" : in.keysym.c_str(), in.detail, in.state, in.x, in.y);
        else
            snprintf(line, sizeof line, "input from the plugin: button %u state 0x%x at %d,%d", in.detail,
                     in.state, in.x, in.y);
        viewerSay(line);
    }
}

void pluginViewer::showProgress(const std::string& text)
{
    // The plugin's own status texts win once it has said something.
    if (mRequests.pluginSpoke() || text == mProgress)
        return;
    mProgress = text;
    mWindow.setStatus(text);
    if (mOptions.trace())
        viewerSay("status: " + text);
}

void pluginViewer::updateProgress()
{
    // Called on every pass of the loop: nothing to do once the plugin has
    // the status line or the document is in.
    const std::shared_ptr<dataSpool>& document = mDocument.spool();
    if (mRequests.pluginSpoke() || !document || !mDocumentFeeder)
        return;
    const streamFeeder* feeder = mRequests.findFeeder(mDocumentFeeder);
    if (!feeder) {
        showProgress("Done");
        mDocumentFeeder = 0;
        return;
    }
    const uint64_t total = document->complete() ? document->size() : document->endField();
    std::string text = viewerDocument::sizeText(feeder->delivered());
    if (total > 0)
        text += " of " + viewerDocument::sizeText(total);
    showProgress(text);
}

int pluginViewer::mainLoop()
{
    for (;;) {
        mWindow.handleEvents();
        traceForwardedInput();
        updateProgress();
        if (mWindow.closeRequested())
            return shutDown(mHostDown ? kExitHostFailed : kExitDone);
        if (mHostDown) {
            if (mWindow.takeUserInput()) {
                const int status = restartHost();
                if (status >= 0)
                    return status;
            }
            if (mHostDown) {
                waitAndDispatch(kIdleWakeMs);
                continue;
            }
        }
        if (mLink.broken()) {
            const int status = hostDown("", true);
            if (status >= 0)
                return status;
            continue;
        }
        unsigned width = 0, height = 0;
        if (mWindow.takeResize(&width, &height))
            giveWindow(width, height);

        const long long now = nowMs();
        mRequests.sendQueuedNotifies();
        const bool worked = mRequests.runFeeders(now);
        if (mLink.broken())
            continue;

        if (mShot.wanted()) {
            const screenshotTaker::outcome shot =
                mShot.step(now, mWindowGivenAt, [this]() { return settled(); });
            if (shot != screenshotTaker::outcome::pending)
                return shutDown(shot == screenshotTaker::outcome::written        ? kExitDone
                                : shot == screenshotTaker::outcome::writtenEarly ? kExitIncomplete
                                                                                 : kExitStartFailed);
        }
        if (mLink.broken())
            continue;

        int timeout = mRequests.waitMs(worked ? 0 : kIdleWakeMs);
        if (mShot.dueAt() >= 0)
            timeout = static_cast<int>(std::min<long long>(timeout, std::max(0LL, mShot.dueAt() - nowMs())));
        waitAndDispatch(timeout);
        // A host whose pipe stays open (a child of it holds it) may still
        // have ended: the connection notices when there is nothing to read.
        if (!mLink.broken())
            mLink.servePending();
    }
}

void pluginViewer::waitAndDispatch(int timeoutMs)
{
    std::vector<pollfd> fds;
    const int xFd = mWindow.fd();
    const int hostFd = mLink.started() && !mLink.broken() ? mLink.fd() : -1;
    if (xFd >= 0) {
        mWindow.flush();
        // Events that Xlib has already read would not wake poll, nor would
        // host messages that the connection has read ahead.
        if (XEventsQueued(mWindow.display(), QueuedAlready) > 0 || mLink.hasBufferedMessage())
            timeoutMs = 0;
        fds.push_back(pollfd{xFd, POLLIN, 0});
    }
    if (hostFd >= 0)
        fds.push_back(pollfd{hostFd, POLLIN, 0});
    if (mDocument.readingStdin())
        fds.push_back(pollfd{0, POLLIN, 0});
    const size_t fixed = fds.size();
    mFetcher.pollFds(&fds, &timeoutMs);

    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR)
        return;
    if (mLink.hasBufferedMessage())
        mLink.servePending();
    for (size_t i = 0; i < fixed && n > 0; ++i) {
        if (!fds[i].revents)
            continue;
        if (fds[i].fd == hostFd) {
            mLink.servePending();
        } else if (fds[i].fd == 0) {
            mDocument.readStdin();
        }
    }
    mFetcher.perform();
}

bool pluginViewer::settled() const
{
    return mWindowGiven && mWindow.mapped() && !mDocument.readingStdin() && !mRequests.busy();
}

// ---------------------------------------------------------------------------
// Endings

std::string pluginViewer::showStopped(const std::string& headline, const std::string& detail, bool offerRestart)
{
    std::string message = headline + "\n\n";
    if (!detail.empty())
        message += detail + "\n\n";
    if (offerRestart)
        message += "Click or press a key to restart it.\n\n";
    message += mChooser.pluginShown();
    mWindow.setStatus(headline);
    mWindow.showMessage(message);
    return message;
}

int pluginViewer::hostDown(const std::string& during, bool offerRestart)
{
    mLink.settleEnd();
    const hostEndReport& report = mLink.endReport();
    if (!mInstanceMade && mChooser.explainLoadFailure(report))
        return kExitStartFailed;
    mRequests.drop();
    mWindowGiven = false;
    // The host's windows in ours go with its X connection; the message
    // goes where they were.
    mWindow.waitForEmptyPluginArea(kHostExitWaitMs);
    const std::string headline = endHeadline(report);
    const bool waitForUser = offerRestart && mOptions.screenshotPath().empty();
    const std::string message = showStopped(headline, endDetail(report, mOptions.hangTimeoutMs()), waitForUser);
    if (waitForUser) {
        // Clicks and keys from before are not a request to restart.
        mWindow.handleEvents();
        mWindow.takeUserInput();
    }
    // Said once the window shows it: from here a click restarts.
    viewerSay(headline + (during.empty() ? "" : " " + during) + "; " + report.describe() +
              (mShot.written() ? "; the screenshot was taken before" : ""));
    if (waitForUser) {
        mHostDown = true;
        return -1;
    }
    // A host that dies after the picture was taken (while the viewer tears
    // down) leaves the picture of what the plugin drew.
    if (mShot.wanted() && !mShot.written())
        mShot.takeAfterHostEnd(message);
    return kExitHostFailed;
}

int pluginViewer::restartHost()
{
    using restartResult = pluginHost::restartResult;
    std::string why;
    const restartResult result = mLink.restart(&why);
    if (result == restartResult::tooSoon || result == restartResult::busy || result == restartResult::notEnded)
        return -1;
    if (result == restartResult::startFailed) {
        viewerSay("the plugin host could not be started again: " + why);
        showStopped("plugin host could not be started again", why, true);
        return -1;
    }
    if (mOptions.trace())
        viewerSay("a fresh plugin host runs as process " + std::to_string(mLink.hostPid()) +
                  "; the instance and its window went to it again");
    // An instance that the last host refused is not made again by the
    // restart: it is asked for here.
    if (!mLink.broken() && !mLink.hasInstance(kInstanceId) && !createInstance() && !mLink.broken()) {
        mLink.quitAndWait(kHostExitWaitMs);
        showStopped("plugin refused to make the instance again", "", true);
        return -1;
    }
    if (mLink.broken())
        return hostDown("while it was started again", true);
    mInstanceMade = true;
    mHostDown = false;
    mWindow.clearMessage();
    mWindow.setStatus("");
    showDocument();
    return -1;
}

int pluginViewer::shutDown(int status)
{
    // As when a page goes away: its streams end as a user break, then the
    // instance goes, then the host.
    mRequests.abortAll();
    // A host that has gone has been reported.
    if (!mLink.started() || mHostDown)
        return status;
    if (mInstanceMade && !mLink.broken())
        // Sent at once: the viewer does not tear down from inside a handler
        // of the instance, and the reply's saved data is not kept.
        mLink.call([](browserConnection& c) { return c.nppDestroy(kInstanceId, nullptr); });
    if (mLink.broken())
        return hostDown("while the instance was destroyed", false);
    if (!mLink.quitAndWait(kHostExitWaitMs)) {
        viewerSay("the plugin host did not end after msgQuit and was killed");
        return kExitHostFailed;
    }
    const hostExit& exit = mLink.endReport().exit;
    if (!exit.exited || exit.code != 0) {
        viewerSay("the plugin host " + exit.describe());
        return status == kExitDone ? kExitHostFailed : status;
    }
    // Quiet when all went well; after an error of its own the viewer has
    // said enough.
    if (status == kExitDone && mOptions.verbose())
        viewerSay("the plugin host " + exit.describe());
    return status;
}

} // namespace kelvo
