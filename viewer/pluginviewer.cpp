#include "viewer/pluginviewer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "browser/monotonicclock.h"
#include "kelvo/pluginfolders.h"
#include "kelvo/pluginprobe.h"
#include "kelvo/hostchooser.h"
#include "wire/protocol.h"
#include "viewer/hostactivity.h"
#include "viewer/installlayout.h"
#include "viewer/libraryimports.h"
#include "viewer/pluginlisting.h"
#include "viewer/pngimage.h"

namespace kelvo {

namespace {

const int kHostExitWaitMs = 5000;
const int kIdleWakeMs = 1000;
const int kCoveredRetryMs = 150;
const int kCoveredTries = 40;
// How often a screenshot looks again whether the host has done its drawing.
const int kDrawingRetryMs = 10;
// X round trips of ours during which a host that has done its drawing stays
// asleep: the server serves the requests of other clients that wait while
// it answers ours.
const int kDrawingSyncs = 3;
const size_t kStdinChunk = 65536;
const char kStdinUrl[] = "file:///dev/stdin";

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>* out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->insert(out->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// TYPE/SUBTYPE rather than a path: one slash, no library's name.
bool looksLikeMimeType(const std::string& s)
{
    const size_t slash = s.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == s.size() || s.find('/', slash + 1) != std::string::npos ||
        s[0] == '.' || endsWith(s, ".so"))
        return false;
    return s.find_first_of(" \t;:,") == std::string::npos;
}

// A verdict of the description that the host's load would meet as well:
// the library itself, its entry points or NP_Initialize, not the calls only
// a browser's scan makes.
bool stopsTheHost(const loadVerdict& v)
{
    switch (v.problem) {
    case loadProblem::crashed:
    case loadProblem::exited:
    case loadProblem::hung:
        return v.stage.empty() || v.stage == "load" || v.stage == "entry" || v.stage == "initialize";
    case loadProblem::none:
    case loadProblem::mimeTooLong:
    case loadProblem::badReport:
    case loadProblem::cannotCheck:
        return false;
    default:
        return true;
    }
}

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
    : mOptions(options), mReadingStdin(false), mOutput(options.pluginOutput()), mLastStreamId(0),
      mInstanceMade(false), mHostDown(false), mWindowGiven(false), mWindowGivenAt(-1), mShotAt(-1),
      mShotTries(0), mShotEarly(false), mShotWritten(false), mScanned(false), mTypeSniffed(false),
      mPluginSpoke(false), mDocumentFeeder(0)
{
    mFetcher.setUserAgent(options.userAgent());
    mLink.setTimeout(options.hangTimeoutMs());
    if (options.trace())
        mLink.setTrace(stderr);
}

pluginViewer::~pluginViewer() = default;

void pluginViewer::say(const std::string& line) const
{
    fprintf(stderr, "pluginviewer: %s\n", line.c_str());
}

// ---------------------------------------------------------------------------
// Start-up

bool pluginViewer::checkFiles()
{
    // Like --record and --screenshot, an output that cannot be written ends
    // the viewer before anything starts, not the plugin's first write.
    if (!mOutput.prepare()) {
        say("plugin output: " + mOutput.error());
        return false;
    }
    setUpPlugins();
    if (access(mHostPath.c_str(), X_OK) != 0) {
        say("plugin host " + mHostPath + ": " + strerror(errno));
        return false;
    }
    if (mOptions.singleArgument() && !namesPlugin(mOptions.pluginPath()))
        mOptions.takeArgumentAsDocument();
    return mOptions.pluginPath().empty() || resolvePlugin(mOptions.pluginPath());
}

void pluginViewer::setUpPlugins()
{
    // The native host (or the one given); the probe lies beside it.
    mHostPath = mOptions.hostPath().empty() ? installLayout::hostPath() : mOptions.hostPath();
    std::string probe = pluginProbe::besideHost(mHostPath);
    if (probe.empty())
        probe = installLayout::probePath();
    mProbe.reset(new pluginProbe(probe));
    // A plugin that takes longer is as good as hung.
    mProbe->setTimeout(std::min(mOptions.hangTimeoutMs(), pluginProbe::kDefaultTimeoutMs));
    const std::vector<std::string> folders = mOptions.pluginFolders().empty()
                                                 ? pluginFolders::standard(installLayout::pluginFolder())
                                                 : mOptions.pluginFolders();
    mRegistry.reset(new pluginRegistry(*mProbe, folders, pluginCache::defaultPath()));
}

bool pluginViewer::namesPlugin(const std::string& argument) const
{
    if (argument == "-" || !urlLocation::schemeOf(argument).empty())
        return false;
    struct stat st;
    if (stat(argument.c_str(), &st) == 0) {
        elfIdentity id;
        return endsWith(argument, ".so") || readElfIdentity(argument, &id, nullptr) != elfNotElf;
    }
    return endsWith(argument, ".so") || looksLikeMimeType(argument);
}

void pluginViewer::scanFolders()
{
    if (mScanned)
        return;
    mScanned = true;
    mRegistry->scan(mOptions.rescan());
    if (!mOptions.trace())
        return;
    say("plugin folders: " + folderList());
    const pluginRegistry::scanCounts& n = mRegistry->counts();
    say(std::to_string(n.found) + (n.found == 1 ? " plugin: " : " plugins: ") + std::to_string(n.cached) +
        " from the cache " +
        (mRegistry->cachePath().empty() ? std::string("(none)") : mRegistry->cachePath()) + ", " +
        std::to_string(n.probed) + " loaded by the probe");
    if (!mRegistry->cacheProblem().empty())
        say(mRegistry->cacheProblem());
}

std::string pluginViewer::folderList() const
{
    std::string list;
    for (const std::string& f : mRegistry->folders())
        list += (list.empty() ? "" : ", ") + f;
    return list.empty() ? std::string("none") : list;
}

const pluginInfo* pluginViewer::firstUsable(const std::vector<const pluginInfo*>& candidates,
                                            const std::string& what) const
{
    for (const pluginInfo* p : candidates) {
        if (p->usable())
            return p;
        say("passed over " + pluginListing::terminalText(p->path) + " for " + what +
            ", as it cannot be used: " + pluginListing::terminalText(p->verdict.describe()));
    }
    return nullptr;
}

void pluginViewer::sayPicked(const std::string& what, const pluginInfo& picked, const std::string& more) const
{
    if (!mOptions.trace() && !mOptions.verbose())
        return;
    say(what + ": " + pluginListing::terminalText(picked.path) + more + " (" +
        (picked.hasName ? pluginListing::terminalText(picked.name) : std::string("no name")) +
        ", from the plugin folder " + pluginListing::terminalText(mRegistry->folderOf(picked)) + ")");
}

bool pluginViewer::resolvePlugin(const std::string& given)
{
    struct stat st;
    if (stat(given.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || access(given.c_str(), R_OK) != 0) {
            say(given + ": not a readable plugin library");
            return false;
        }
        // A file is meant: without a slash the loader would search its
        // own folders for the name.
        mPluginPath = given.find('/') == std::string::npos ? "./" + given : given;
        mPluginShown = given;
        return true;
    }
    const int error = errno;
    const bool type = looksLikeMimeType(given);
    if (!type && given.find('/') != std::string::npos) {
        say(given + ": " + strerror(error));
        return false;
    }
    scanFolders();
    const pluginInfo* found = type ? firstUsable(mRegistry->candidatesForMimeType(given), given)
                                   : mRegistry->byFileName(given);
    if (!found) {
        say(type ? "no plugin in the plugin folders declares " + given + " (" + folderList() + ")"
                 : given + ": no such file, and no plugin of that name in the plugin folders (" + folderList() +
                       ")");
        return false;
    }
    mPluginPath = mPluginShown = found->path;
    sayPicked(std::string(type ? "the plugin for " : "the plugin named ") + given, *found);
    return true;
}

bool pluginViewer::pickPlugin()
{
    scanFolders();
    const std::string type = mMimeType.empty() ? std::string(mimeSniffer::kFallback) : mMimeType;
    const pluginInfo* found = firstUsable(mRegistry->candidatesForMimeType(type), type);
    std::string suffix;
    // A type that only the content suggested gives way to the file's
    // suffix, as in browsers; a type given or sent does not.
    if (!found && mTypeSniffed && !mReadingStdin) {
        const std::string name = urlLocation::ofDocument(mOptions.source()).path();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.find('/', dot) == std::string::npos && dot + 1 < name.size())
            suffix = name.substr(dot + 1);
        if (!suffix.empty())
            found = firstUsable(mRegistry->candidatesForSuffix(suffix), "the suffix ." + suffix);
    }
    if (!found) {
        say("no plugin in the plugin folders declares " + type + (suffix.empty() ? "" : " or the suffix ." + suffix) +
            " (" + folderList() + ")");
        return false;
    }
    mPluginPath = mPluginShown = found->path;
    if (const mimeEntry* bySuffix = suffix.empty() ? nullptr : found->forSuffix(suffix)) {
        // The document is of the type the plugin gives its suffix.
        mMimeType = bySuffix->type;
        if (mDocument)
            mDocument->setMimeType(mMimeType);
        sayPicked("the plugin for the suffix ." + suffix, *found, ", which calls it " + mMimeType);
    } else {
        sayPicked("the plugin for " + type, *found);
    }
    return true;
}

bool pluginViewer::checkPlugin()
{
    if (mOptions.trace())
        say("checking the library with " +
            (mProbe->nativeProbe().empty() ? std::string("no probe") : mProbe->nativeProbe()) +
            " (or the plugin cache)");
    const pluginInfo info = mRegistry->describe(mPluginPath, mOptions.rescan());
    if (!info.usable()) {
        if (stopsTheHost(info.verdict)) {
            say(mPluginShown + ": the plugin could not be loaded: " + info.verdict.describe());
            return false;
        }
        if (mOptions.trace())
            say("which types the plugin declares is not known: " + info.verdict.describe());
        return true;
    }
    // Only a type that was given or detected, not the viewer's fallback.
    if ((!mDocument && mOptions.mimeType().empty()) || mMimeType.empty() || info.mimeTypes.empty() ||
        info.declares(mMimeType))
        return true;
    const std::string text = mPluginShown + " does not declare " + mMimeType + "; it declares " + info.typeList();
    if (mOptions.strictType()) {
        say(text);
        return false;
    }
    say("warning: " + text + " (--type gives the document another type)");
    return true;
}

// The host built for the plugin's code (a 32-bit x86 plugin gets the 32-bit
// host), unless --host names one.
bool pluginViewer::chooseHost()
{
    if (!mOptions.hostPath().empty())
        return true;
    std::string why;
    if (hostChooser(installLayout::hostPath()).choose(mPluginPath, &mHostPath, &why))
        return true;
    const std::string prefix = mPluginPath + ": ";
    if (why.compare(0, prefix.size(), prefix) == 0)
        why = why.substr(prefix.size());
    say(mPluginShown + ": the plugin could not be loaded: " + why);
    return false;
}

int pluginViewer::list()
{
    setUpPlugins();
    scanFolders();
    const std::vector<pluginInfo>& plugins = mRegistry->plugins();
    if (mOptions.json()) {
        printf("%s\n", pluginListing::json(mRegistry->folders(), plugins).c_str());
    } else {
        for (const pluginInfo& p : plugins)
            printf("%s\n", pluginListing::line(p).c_str());
        if (plugins.empty())
            say("no plugins in the plugin folders (" + folderList() + ")");
    }
    return fflush(stdout) == 0 ? kExitDone : kExitStartFailed;
}

int pluginViewer::info()
{
    setUpPlugins();
    if (!resolvePlugin(mOptions.pluginPath()))
        return kExitStartFailed;
    const pluginInfo info = mRegistry->describe(mPluginPath, mOptions.rescan());
    if (mOptions.json())
        printf("%s\n", pluginListing::json(info).c_str());
    else if (info.usable())
        fputs(pluginListing::table(info).c_str(), stdout);
    fflush(stdout);
    if (!info.usable()) {
        say(mPluginShown + ": the plugin cannot be used: " + info.verdict.describe());
        return kExitStartFailed;
    }
    return kExitDone;
}

bool pluginViewer::openDocument()
{
    mBase = urlLocation::currentDirectory();
    mMimeType = mOptions.mimeType();
    if (!mOptions.hasSource())
        return true;
    mDocument = std::make_shared<dataSpool>();
    std::string why;
    if (mOptions.sourceIsStdin()) {
        if (!mDocument->createTemporary(&why)) {
            say(why);
            return false;
        }
        mDocumentUrl = kStdinUrl;
        mReadingStdin = true;
    } else {
        const urlLocation where = urlLocation::ofDocument(mOptions.source());
        if (!where.valid()) {
            say(mOptions.source() + ": " + where.error());
            return false;
        }
        mBase = where;
        mDocumentUrl = where.url();
        if (where.isLocal()) {
            if (!mDocument->openFile(where.path(), &why)) {
                say(mOptions.source() + ": " + why);
                return false;
            }
        } else {
            if (!mDocument->createTemporary(&why)) {
                say(why);
                return false;
            }
            if (mFetcher.start(where.url(), nullptr, mDocument) == 0) {
                say(where.url() + ": " + mDocument->failure());
                return false;
            }
        }
    }
    if (!mMimeType.empty())
        mDocument->setMimeType(mMimeType);
    return true;
}

// Data that comes from the network or standard input: wait for its first
// bytes, so that a server that cannot be reached ends the viewer before the
// plugin starts, and the instance gets the type the data turns out to have.
bool pluginViewer::waitForDocumentStart()
{
    if (!mDocument)
        return true;
    const bool remote = !mOptions.sourceIsStdin() && mDocument->temporary();
    // Enough to know the type: the one given or sent, else what content
    // sniffing wants to see. From the network, at least the first byte.
    auto enough = [&]() {
        if (mDocument->ended())
            return true;
        if (!mMimeType.empty() || !mDocument->mimeType().empty())
            return !remote || mDocument->size() > 0;
        return mDocument->size() >= mimeSniffer::kBytesLookedAt;
    };
    const long long start = nowMs();
    const long long deadline = start + mOptions.timeoutMs();
    std::string source = mOptions.sourceIsStdin() ? std::string("standard input") : mDocumentUrl;
    // Of a URL, the server: "example.org:8080".
    const size_t scheme = source.find("://");
    if (remote && scheme != std::string::npos)
        source = source.substr(scheme + 3, source.find('/', scheme + 3) - scheme - 3);
    while (!enough()) {
        if (remote && nowMs() > deadline) {
            showProgress("No data from " + source);
            say(mDocumentUrl + ": no data within " + std::to_string(mOptions.timeoutMs() / 1000) + " s");
            return false;
        }
        const long long waited = (nowMs() - start) / 1000;
        if (mDocument->size() > 0)
            showProgress(sizeText(mDocument->size()) + " from " + source);
        else if (!remote)
            showProgress("Reading " + source + "...");
        else
            showProgress("Connecting to " + source + "..." +
                         (waited >= 2 ? " no data yet (" + std::to_string(waited) + " s)" : std::string()));
        mWindow.handleEvents();
        if (mWindow.closeRequested())
            return false;
        waitAndDispatch(kIdleWakeMs);
    }
    if (mDocument->failed() && mDocument->size() == 0) {
        say(mDocumentUrl + ": " + mDocument->failure());
        return false;
    }
    if (mMimeType.empty()) {
        mMimeType = mDocument->mimeType();
        if (mMimeType.empty()) {
            mTypeSniffed = true;
            if (mDocument->temporary()) {
                std::vector<uint8_t> head;
                mDocument->read(0, mimeSniffer::kBytesLookedAt, &head);
                mMimeType = mSniffer.ofBytes(head.data(), head.size());
            } else {
                mMimeType = mSniffer.ofFile(mDocument->path());
            }
        }
        mDocument->setMimeType(mMimeType);
    }
    return true;
}

bool pluginViewer::startHost()
{
    hostLaunch launch;
    launch.hostPath = mHostPath;
    launch.pluginPath = mPluginPath;
    launch.toolkitArgs = mOptions.hostArguments();
    std::string why;
    // Before the host starts, so that the recording has its handshake.
    if (!mOptions.recordPath().empty() && !mLink.record(mOptions.recordPath(), &why)) {
        say("cannot record: " + why);
        return false;
    }
    if (mOptions.trace())
        say("starting " + mHostPath + " for " + mPluginShown);
    if (!mLink.start(launch, &why)) {
        say(why);
        return false;
    }
    if (mOptions.trace())
        say("the plugin host runs as process " + std::to_string(mLink.hostPid()));
    if (mOptions.trace())
        traceToolkitNegotiation();
    setHandlers();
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
    if (!imports.read(mPluginPath) || !imports.glib())
        return;
    say("the library takes " + std::string(imports.gtk2() ? "GTK2 and GLib" : "GLib") +
        " from the host, which loads " + (imports.gtk2() ? "them" : "it") +
        " first and runs GLib's main loop: the host answers NPNVSupportsXEmbedBool true and NPNVToolkit "
        "2 (GTK2), and asks NPPVpluginNeedsXEmbed after NPP_New");
}

bool pluginViewer::createInstance()
{
    nppNewRequest request;
    request.mode = mOptions.fullPage() ? NP_FULL : NP_EMBED;
    request.instanceId = kInstanceId;
    request.mimeType = mMimeType.empty() ? mimeSniffer::kFallback : mMimeType;
    // What a page's <embed src=... type=... width=... height=...> gives;
    // --param adds names and replaces these.
    std::vector<std::pair<std::string, std::string>> params;
    if (mOptions.hasSource())
        params.emplace_back("src", mOptions.sourceIsStdin() ? std::string("-") : mDocumentUrl);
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
        say(mPluginShown + ": the plugin refused to make an instance for " + request.mimeType);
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
    if (mLink.call([&](browserConnection& c) { return c.nppSetWindow(request, &result); }) ==
            callStatus::ok && !mWindowGiven) {
        mWindowGiven = true;
        mWindowGivenAt = nowMs();
    }
}

int pluginViewer::run()
{
    if (!checkFiles() || !openDocument())
        return kExitStartFailed;
    // The window comes at once, so that a slow or silent server shows as
    // such on its status line rather than as nothing at all.
    std::string why;
    std::string title = "pluginviewer: " + (mOptions.hasSource() ? mOptions.source() : mPluginShown);
    if (!mWindow.create(mOptions.width(), mOptions.height(), title, &why)) {
        say(why);
        return kExitStartFailed;
    }
    if (mOptions.printWindowId()) {
        printf("window 0x%lx\n", static_cast<unsigned long>(mWindow.window()));
        fflush(stdout);
    }
    mWindow.map();
    if (!waitForDocumentStart())
        return kExitStartFailed;
    if (mPluginPath.empty() && !pickPlugin())
        return kExitStartFailed;
    if (!checkPlugin() || !chooseHost())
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
    if (!mDocument) {
        // Nothing to load: the status line is the plugin's.
        showProgress("");
        return;
    }
    if (mLink.broken())
        return;
    streamOrigin origin;
    origin.instanceId = kInstanceId;
    origin.streamId = nextStreamId();
    origin.url = mDocumentUrl;
    origin.seekable = !mDocument->temporary();
    mDocumentFeeder = origin.streamId;
    addFeeder(origin, mDocument);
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
            snprintf(line, sizeof line, "input from the plugin: button %u state 0x%x at %d,%d",
                     in.detail, in.state, in.x, in.y);
        say(line);
    }
}

std::string pluginViewer::sizeText(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024)
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
    else
        snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

void pluginViewer::showProgress(const std::string& text)
{
    // The plugin's own status texts win once it has said something.
    if (mPluginSpoke || text == mProgress)
        return;
    mProgress = text;
    mWindow.setStatus(text);
    if (mOptions.trace())
        say("status: " + text);
}

void pluginViewer::updateProgress()
{
    // Called on every pass of the loop: nothing to do once the plugin has
    // the status line or the document is in.
    if (mPluginSpoke || !mDocument || !mDocumentFeeder)
        return;
    const streamFeeder* feeder = findFeeder(mDocumentFeeder);
    if (!feeder) {
        showProgress("Done");
        mDocumentFeeder = 0;
        return;
    }
    const uint64_t total = mDocument->complete() ? mDocument->size() : mDocument->endField();
    std::string text = sizeText(feeder->delivered());
    if (total > 0)
        text += " of " + sizeText(total);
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
        sendQueuedNotifies();
        const bool worked = runFeeders(now);
        if (mLink.broken())
            continue;

        int status = 0;
        if (!mOptions.screenshotPath().empty() && screenshotStep(now, &status))
            return shutDown(status);
        if (mLink.broken())
            continue;

        int timeout = worked ? 0 : kIdleWakeMs;
        for (const auto& f : mFeeders) {
            const long long at = f->wakeAt();
            if (at < 0)
                continue;
            const long long wait = std::max(0LL, at - nowMs());
            timeout = static_cast<int>(std::min<long long>(timeout, wait));
        }
        if (!mQueuedNotifies.empty())
            timeout = 0;
        if (mShotAt >= 0)
            timeout = static_cast<int>(std::min<long long>(timeout, std::max(0LL, mShotAt - nowMs())));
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
    if (mReadingStdin)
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
            readStdin();
        }
    }
    mFetcher.perform();
}

void pluginViewer::readStdin()
{
    uint8_t buffer[kStdinChunk];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n < 0) {
        mDocument->fail(std::string("standard input: ") + strerror(errno));
        mReadingStdin = false;
    } else if (n == 0) {
        mDocument->finish();
        mReadingStdin = false;
    } else if (!mDocument->append(buffer, static_cast<size_t>(n))) {
        mReadingStdin = false;
    }
}

bool pluginViewer::runFeeders(long long now)
{
    bool worked = false;
    // Index loop: a step may serve host requests that add feeders.
    for (size_t i = 0; i < mFeeders.size() && !mLink.broken(); ++i)
        worked |= mFeeders[i]->step(now);
    for (auto it = mFeeders.begin(); it != mFeeders.end();) {
        streamFeeder& f = **it;
        if (!f.done()) {
            ++it;
            continue;
        }
        const dataSpool& spool = f.spool();
        if (spool.failed() && spool.failure() != "cancelled" && !mLink.broken())
            say(f.origin().url + ": " + spool.failure());
        for (auto fetch = mFetches.begin(); fetch != mFetches.end(); ++fetch) {
            if (fetch->first == f.streamId()) {
                mFetcher.cancel(fetch->second);
                mFetches.erase(fetch);
                break;
            }
        }
        it = mFeeders.erase(it);
    }
    return worked;
}

void pluginViewer::sendQueuedNotifies()
{
    std::vector<nppUrlNotifyRequest> queued;
    queued.swap(mQueuedNotifies);
    for (const auto& n : queued) {
        if (!mLink.send([&](browserConnection& c) { return c.nppUrlNotify(n); }))
            break;
    }
}

bool pluginViewer::settled() const
{
    if (!mWindowGiven || !mWindow.mapped() || mReadingStdin || mFetcher.busy() || !mQueuedNotifies.empty())
        return false;
    return std::none_of(mFeeders.begin(), mFeeders.end(), [](const auto& f) { return f->busy(); });
}

bool pluginViewer::screenshotStep(long long now, int* status)
{
    if (mShotAt < 0) {
        // A plugin that is never done (one that takes no data, say) gets
        // its picture all the same, once a reply would have timed out.
        if (mWindowGivenAt >= 0 && now - mWindowGivenAt > mOptions.timeoutMs()) {
            say("screenshot: taken before everything was delivered");
            mShotEarly = true;
            mShotAt = now;
            return false;
        }
        if (!settled())
            return false;
        // Everything sent so far has reached the plugin, and whatever it
        // asked for meanwhile has been answered.
        if (mLink.call([](browserConnection& c) { return c.roundTrip(); }) != callStatus::ok || !settled())
            return false;
        mShotAt = nowMs() + mOptions.screenshotDelayMs();
        return false;
    }
    if (now < mShotAt)
        return false;
    if (!mShotEarly && !hostDoneDrawing()) {
        if (now - mWindowGivenAt <= mOptions.timeoutMs()) {
            mShotAt = now + kDrawingRetryMs;
            return false;
        }
        say("screenshot: taken before the plugin host had done its drawing");
        mShotEarly = true;
    }
    pngImage picture;
    std::string why;
    const viewerWindow::captureResult result = mWindow.capture(&picture, &why);
    if (result == viewerWindow::captureResult::covered && ++mShotTries < kCoveredTries) {
        mShotAt = now + kCoveredRetryMs;
        return false;
    }
    if (result != viewerWindow::captureResult::captured) {
        say("screenshot: " + (why.empty() ? std::string("other windows keep covering the window") : why));
        *status = kExitStartFailed;
        return true;
    }
    if (!picture.save(mOptions.screenshotPath(), &why)) {
        say("screenshot: " + why);
        *status = kExitStartFailed;
        return true;
    }
    mShotWritten = true;
    *status = mShotEarly ? kExitIncomplete : kExitDone;
    return true;
}

bool pluginViewer::hostDoneDrawing()
{
    // The host's toolkit loop sleeps only once it has dispatched what it
    // had (the Expose of the plugin's window among it) and flushed its
    // drawing. While the server then serves that drawing, which may bring
    // the host more events (an Expose of a window the plugin mapped), the
    // host is to sleep on, with no message for us: whatever it does then
    // wakes it. A host that cannot be looked at is not waited for.
    hostActivity::sample before, after;
    if (!hostActivity::read(mLink.hostPid(), &before))
        return true;
    if (!before.asleep || hostHasSpoken())
        return false;
    for (int i = 0; i < kDrawingSyncs; ++i)
        XSync(mWindow.display(), False);
    if (!hostActivity::read(mLink.hostPid(), &after))
        return true;
    return hostActivity::sleptThrough(before, after) && !hostHasSpoken();
}

bool pluginViewer::hostHasSpoken()
{
    if (mLink.hasBufferedMessage())
        return true;
    pollfd p = {mLink.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// ---------------------------------------------------------------------------
// Requests of the plugin

uint16_t pluginViewer::nextStreamId()
{
    for (;;) {
        mLastStreamId = static_cast<uint16_t>(mLastStreamId + 1);
        if (mLastStreamId != 0 && !findFeeder(mLastStreamId) && !mOutput.has(mLastStreamId))
            return mLastStreamId;
    }
}

streamFeeder* pluginViewer::findFeeder(uint16_t streamId)
{
    for (const auto& f : mFeeders) {
        if (f->streamId() == streamId && !f->done())
            return f.get();
    }
    return nullptr;
}

void pluginViewer::addFeeder(const streamOrigin& origin, std::shared_ptr<dataSpool> spool)
{
    mFeeders.emplace_back(new streamFeeder(mLink, mSniffer, origin, std::move(spool)));
}

void pluginViewer::queueNotify(uint16_t instanceId, const std::string& url, uint32_t notifyData,
                               uint16_t code)
{
    nppUrlNotifyRequest n;
    n.instanceId = instanceId;
    n.reasonCode = code;
    n.notifyData = notifyData;
    n.url = url;
    mQueuedNotifies.push_back(n);
}

NPError pluginViewer::requestUrl(uint16_t instanceId, const std::string& url,
                                 const std::optional<std::string>& target, bool notify,
                                 uint32_t notifyData, const std::vector<uint8_t>* postData)
{
    if (target) {
        // Other windows and frames are the page's business; the viewer has
        // only the plugin's.
        say("not opening " + url + " in window \"" + *target + "\"");
        if (notify)
            queueNotify(instanceId, url, notifyData, urlNotifyCode(NPRES_USER_BREAK));
        return NPERR_NO_ERROR;
    }
    const urlLocation where = urlLocation::resolve(mBase, url);
    if (!where.valid()) {
        say(url + ": " + where.error());
        return NPERR_INVALID_URL;
    }
    auto spool = std::make_shared<dataSpool>();
    streamOrigin origin;
    origin.instanceId = instanceId;
    origin.url = where.url();
    origin.notify = notify;
    origin.notifyData = notifyData;
    origin.notifyUrl = url;
    std::string why;
    if (where.isLocal()) {
        if (postData) {
            say(url + ": a local file cannot take posted data");
            return NPERR_GENERIC_ERROR;
        }
        // A file that cannot be read is a failed request, told to the
        // plugin through its notification.
        if (spool->openFile(where.path(), &why))
            origin.seekable = true;
        else
            spool->fail(why);
    } else if (!spool->createTemporary(&why)) {
        say(why);
        return NPERR_GENERIC_ERROR;
    }
    origin.streamId = nextStreamId();
    if (where.isRemote()) {
        const int transfer = mFetcher.start(where.url(), postData, spool);
        if (transfer > 0)
            mFetches.emplace_back(origin.streamId, transfer);
    }
    addFeeder(origin, spool);
    return NPERR_NO_ERROR;
}

void pluginViewer::setHandlers()
{
    hostRequestHandlers h;
    h.getUrl = [this](const npnGetUrl& r) {
        return requestUrl(r.instanceId, r.url, r.target, false, 0, nullptr);
    };
    h.getUrlNotify = [this](const npnGetUrlNotify& r) {
        return requestUrl(r.instanceId, r.url, r.target, true, r.notifyData, nullptr);
    };
    auto post = [this](uint16_t instance, const std::string& url, const std::optional<std::string>& target,
                       uint8_t fileFlag, const std::vector<uint8_t>& data, bool notify, uint32_t notifyData) {
        std::vector<uint8_t> body;
        if (fileFlag == 1) {
            // The data is the name of the file to send.
            std::string name(data.begin(), std::find(data.begin(), data.end(), 0));
            if (urlLocation::schemeOf(name) == "file")
                name = urlLocation::resolve(mBase, name).path();
            if (!readWholeFile(name, &body)) {
                say("cannot post " + name + ": " + strerror(errno));
                return static_cast<NPError>(NPERR_FILE_NOT_FOUND);
            }
        } else {
            body = data;
        }
        return requestUrl(instance, url, target, notify, notifyData, &body);
    };
    h.postUrl = [post](const npnPostUrl& r) {
        return post(r.instanceId, r.url, r.target, r.fileFlag, r.data, false, 0);
    };
    h.postUrlNotify = [post](const npnPostUrlNotify& r) {
        return post(r.instanceId, r.url, r.target, r.fileFlag, r.data, true, r.notifyData);
    };
    h.newStream = [this](const npnNewStream&) {
        newStreamAnswer answer;
        const uint16_t id = nextStreamId();
        if (!mOutput.open(id)) {
            say("plugin output: " + mOutput.error());
            answer.error = NPERR_GENERIC_ERROR;
            return answer;
        }
        answer.error = NPERR_NO_ERROR;
        answer.streamId = id;
        return answer;
    };
    h.write = [this](const npnWrite& r) {
        const int32_t taken = mOutput.write(r.streamId, r.data.data(), r.data.size());
        if (taken < 0 && mOutput.has(r.streamId))
            say("plugin output: " + mOutput.error());
        return taken;
    };
    h.destroyStream = [this](const npnDestroyStream& r) {
        if (mOutput.close(r.streamId))
            return static_cast<NPError>(NPERR_NO_ERROR);
        if (streamFeeder* f = findFeeder(r.streamId)) {
            f->closedByPlugin(r.reason);
            return static_cast<NPError>(NPERR_NO_ERROR);
        }
        return static_cast<NPError>(NPERR_GENERIC_ERROR);
    };
    h.requestRead = [this](const npnRequestRead& r) {
        streamFeeder* f = findFeeder(r.streamId);
        if (!f)
            return static_cast<NPError>(NPERR_GENERIC_ERROR);
        if (f->offered() && f->streamType() != NP_SEEK)
            return static_cast<NPError>(NPERR_STREAM_NOT_SEEKABLE);
        for (const npnByteRange& range : r.ranges)
            f->requestRange(range.offset, range.length);
        return static_cast<NPError>(NPERR_NO_ERROR);
    };
    h.status = [this](const npnStatus& r) {
        mPluginSpoke = true;
        mWindow.setStatus(r.message);
    };
    h.userAgent = [this](const npnUserAgent&) { return mOptions.userAgent(); };
    h.getValue = [this](const npnGetValue& r) {
        getValueAnswer answer;
        switch (r.variable) {
        case NPNVjavascriptEnabledBool: answer.value = {mOptions.javascriptEnabled() ? uint8_t(1) : uint8_t(0)}; break;
        case NPNVasdEnabledBool: answer.value = {mOptions.asdEnabled() ? uint8_t(1) : uint8_t(0)}; break;
        case NPNVisOfflineBool: answer.value = {mOptions.offline() ? uint8_t(1) : uint8_t(0)}; break;
        default: answer.error = NPERR_GENERIC_ERROR; break;
        }
        return answer;
    };
    h.reloadPlugins = [](const npnReloadPlugins&) {};
    mLink.setHandlers(h);
}

// ---------------------------------------------------------------------------
// Endings

void pluginViewer::dropSession()
{
    // Their host has gone: there is no one to end them with.
    mFeeders.clear();
    for (const auto& fetch : mFetches)
        mFetcher.cancel(fetch.second);
    mFetches.clear();
    mQueuedNotifies.clear();
    mOutput.closeAll();
    mWindowGiven = false;
}

std::string pluginViewer::showStopped(const std::string& headline, const std::string& detail,
                                      bool offerRestart)
{
    std::string message = headline + "\n\n";
    if (!detail.empty())
        message += detail + "\n\n";
    if (offerRestart)
        message += "Click or press a key to restart it.\n\n";
    message += mPluginShown;
    mWindow.setStatus(headline);
    mWindow.showMessage(message);
    return message;
}

int pluginViewer::hostDown(const std::string& during, bool offerRestart)
{
    mLink.settleEnd();
    const hostEndReport& report = mLink.endReport();
    if (!mInstanceMade) {
        const int status = explainLoadFailure(report);
        if (status >= 0)
            return status;
    }
    dropSession();
    // The host's windows in ours go with its X connection; the message
    // goes where they were.
    mWindow.waitForEmptyPluginArea(kHostExitWaitMs);
    const std::string headline = endHeadline(report);
    const bool waitForUser = offerRestart && mOptions.screenshotPath().empty();
    const std::string message =
        showStopped(headline, endDetail(report, mOptions.hangTimeoutMs()), waitForUser);
    if (waitForUser) {
        // Clicks and keys from before are not a request to restart.
        mWindow.handleEvents();
        mWindow.takeUserInput();
    }
    // Said once the window shows it: from here a click restarts.
    say(headline + (during.empty() ? "" : " " + during) + "; " + report.describe() +
        (mShotWritten ? "; the screenshot was taken before" : ""));
    if (waitForUser) {
        mHostDown = true;
        return -1;
    }
    // A host that dies after the picture was taken (while the viewer tears
    // down) leaves the picture of what the plugin drew.
    if (!mOptions.screenshotPath().empty() && !mShotWritten) {
        pngImage picture;
        std::string why;
        for (int i = 0; i < kCoveredTries; ++i) {
            mWindow.handleEvents();
            const viewerWindow::captureResult r = mWindow.capture(&picture, &why);
            if (r == viewerWindow::captureResult::covered) {
                sleepMs(kCoveredRetryMs);
                mWindow.showMessage(message);
                continue;
            }
            if (r == viewerWindow::captureResult::captured && !picture.save(mOptions.screenshotPath(), &why))
                say("screenshot: " + why);
            break;
        }
    }
    return kExitHostFailed;
}

// The first host ended before it made the instance. The host says nothing
// about why, so the load check finds out: when the library itself cannot be
// loaded, that is the one thing to say. Run only now, not before every start:
// a plugin that loads is then loaded once, not twice.
int pluginViewer::explainLoadFailure(const hostEndReport& report)
{
    const bool refused = report.exit.known && report.exit.exited && report.exit.code == 1;
    if (mOptions.trace())
        say("the plugin host ended before the instance was made; checking the library with " +
            (mProbe->nativeProbe().empty() ? std::string("no probe") : mProbe->nativeProbe()));
    const loadVerdict verdict = mProbe->check(mPluginPath);
    const std::string cannot = mPluginShown + ": the plugin could not be loaded";
    if (mOptions.trace() && !mProbe->lastErrors().empty())
        say("the load check's standard error: " + probeReport::escape(mProbe->lastErrors()));
    const bool unknown = verdict.problem == loadProblem::cannotCheck || verdict.problem == loadProblem::badReport;
    if (!verdict.ok() && !unknown) {
        say(cannot + ": " + verdict.describe());
        return kExitStartFailed;
    }
    if (!refused)
        return -1; // it loads: the plugin failed later, in NPP_New
    if (unknown)
        say(cannot + " (the plugin host exited with status 1); " + verdict.describe());
    else
        say(cannot + " (the plugin host exited with status 1), though it loads in a separate check");
    return kExitStartFailed;
}

int pluginViewer::restartHost()
{
    using restartResult = pluginHost::restartResult;
    std::string why;
    const restartResult result = mLink.restart(&why);
    if (result == restartResult::tooSoon || result == restartResult::busy || result == restartResult::notEnded)
        return -1;
    if (result == restartResult::startFailed) {
        say("the plugin host could not be started again: " + why);
        showStopped("plugin host could not be started again", why, true);
        return -1;
    }
    if (mOptions.trace())
        say("a fresh plugin host runs as process " + std::to_string(mLink.hostPid()) +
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
    for (const auto& f : mFeeders) {
        if (mLink.broken())
            break;
        f->abort();
    }
    mFeeders.clear();
    for (const auto& fetch : mFetches)
        mFetcher.cancel(fetch.second);
    mFetches.clear();
    // A host that has gone has been reported.
    if (!mLink.started() || mHostDown)
        return status;
    if (mInstanceMade && !mLink.broken())
        // Sent at once: the viewer does not tear down from inside a handler
        // of the instance, and the reply's saved data is not kept.
        mLink.call([](browserConnection& c) {
            byteVector reply;
            return c.call(buildNppDestroy(kInstanceId), &reply);
        });
    if (mLink.broken())
        return hostDown("while the instance was destroyed", false);
    if (!mLink.quitAndWait(kHostExitWaitMs)) {
        say("the plugin host did not end after msgQuit and was killed");
        return kExitHostFailed;
    }
    const hostExit& exit = mLink.endReport().exit;
    if (!exit.exited || exit.code != 0) {
        say("the plugin host " + exit.describe());
        return status == kExitDone ? kExitHostFailed : status;
    }
    // Quiet when all went well; after an error of its own the viewer has
    // said enough.
    if (status == kExitDone && mOptions.verbose())
        say("the plugin host " + exit.describe());
    return status;
}

}  // namespace kelvo
