/*
 * Decides which plugin library and which host program a run uses, and prints plugin lists and
 * descriptions. setUpPlugins() has to run first, as it creates the probe and the registry the
 * other steps dereference. resolvePlugin() or pickPlugin() then sets mPluginPath and mPluginShown,
 * which checkPlugin(), chooseHost() and explainLoadFailure() read. Those two choosing methods,
 * checkPlugin() and chooseHost() say the reason themselves before they return false.
 */
#include "viewer/pluginchooser.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kelvo/hostchooser.h"
#include "kelvo/pluginfolders.h"
#include "viewer/installlayout.h"
#include "viewer/mimesniffer.h"
#include "viewer/pluginlisting.h"
#include "viewer/urllocation.h"
#include "viewer/viewersay.h"

namespace kelvo {

namespace {

bool endsWith(const std::string& s, const std::string& end)
{
    // The size test comes first, since the subtraction would wrap for a string shorter than the
    // ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// TYPE/SUBTYPE rather than a path: one slash, no library's name.
bool looksLikeMimeType(const std::string& s)
{
    // application/pdf passes; /usr/lib, a/b/c, ./plugin and dir/plugin.so do not, nor does a type
    // with parameters. A relative path such as lib/foo has the same shape and passes too, which is
    // why both callers try stat() before they ask here.
    const size_t slash = s.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == s.size() ||
        s.find('/', slash + 1) != std::string::npos || s[0] == '.' || endsWith(s, ".so"))
        return false;
    return s.find_first_of(" \t;:,") == std::string::npos;
}

// A verdict of the description that the host's load would meet as well:
// the library itself, its entry points or NP_Initialize, not the calls only
// a browser's scan makes.
bool stopsTheHost(const loadVerdict& v)
{
    // A crash, an exit or a hang counts only in a stage the host goes through as well; an empty
    // stage is taken as one of those. Problems not listed here count as the library's own and stop
    // the host.
    switch (v.problem) {
    case loadProblem::crashed:
    case loadProblem::exited:
    case loadProblem::hung:
        return v.stage.empty() || v.stage == "load" || v.stage == "entry" || v.stage == "initialize";
    case loadProblem::none:
    case loadProblem::mimeTooLong:
    case loadProblem::badReport:
    case loadProblem::cannotCheck: return false;
    default: return true;
    }
}

} // namespace

pluginChooser::pluginChooser(const viewerOptions& options) : mOptions(options), mScanned(false) {}

pluginChooser::~pluginChooser() = default;

void pluginChooser::setUpPlugins()
{
    // The native host (or the one given); the probe lies beside it.
    mHostPath = mOptions.hostPath().empty() ? installLayout::hostPath() : mOptions.hostPath();
    // A probe beside the host in use is preferred, so a host given by option brings its own; the
    // installation's probe is the fallback.
    std::string probe = pluginProbe::besideHost(mHostPath);
    if (probe.empty())
        probe = installLayout::probePath();
    mProbe.reset(new pluginProbe(probe));
    // A plugin that takes longer is as good as hung.
    mProbe->setTimeout(std::min(mOptions.hangTimeoutMs(), pluginProbe::kDefaultTimeoutMs));
    // Folders given in the options replace the standard ones and are not added to them.
    const std::vector<std::string> folders = mOptions.pluginFolders().empty()
                                                 ? pluginFolders::standard(installLayout::pluginFolder())
                                                 : mOptions.pluginFolders();
    // The registry is built on *mProbe, so the probe has to be created before it.
    mRegistry.reset(new pluginRegistry(*mProbe, folders, pluginCache::defaultPath()));
}

bool pluginChooser::namesPlugin(const std::string& argument) const
{
    // A dash or anything with a URL scheme names a document, not a plugin.
    if (argument == "-" || !urlLocation::schemeOf(argument).empty())
        return false;
    struct stat st;
    if (stat(argument.c_str(), &st) == 0) {
        elfIdentity id;
        // An existing file needs no .so suffix: any answer of the ELF check but elfNotElf is
        // enough.
        return endsWith(argument, ".so") || readElfIdentity(argument, &id, nullptr) != elfNotElf;
    }
    // Nothing of that name exists here, but a library name or a MIME type can still be looked up
    // in the plugin folders by resolvePlugin().
    return endsWith(argument, ".so") || looksLikeMimeType(argument);
}

void pluginChooser::scanFolders()
{
    if (mScanned)
        return;
    // Set once for the life of the object, so neither the scan nor its trace lines are repeated
    // when another method asks again.
    mScanned = true;
    mRegistry->scan(mOptions.rescan());
    if (!mOptions.trace())
        return;
    viewerSay("plugin folders: " + folderList());
    const pluginRegistry::scanCounts& n = mRegistry->counts();
    viewerSay(std::to_string(n.found) + (n.found == 1 ? " plugin: " : " plugins: ") + std::to_string(n.cached) +
              " from the cache " +
              (mRegistry->cachePath().empty() ? std::string("(none)") : mRegistry->cachePath()) + ", " +
              std::to_string(n.probed) + " loaded by the probe");
    if (!mRegistry->cacheProblem().empty())
        viewerSay(mRegistry->cacheProblem());
}

std::string pluginChooser::folderList() const
{
    std::string list;
    for (const std::string& f : mRegistry->folders())
        list += (list.empty() ? "" : ", ") + f;
    return list.empty() ? std::string("none") : list;
}

// Keeps the registry's order and reports each plugin it skips, so the user can see why a later one
// was taken. Null when the list is empty or holds nothing usable.
const pluginInfo* pluginChooser::firstUsable(const std::vector<const pluginInfo*>& candidates,
                                             const std::string& what) const
{
    for (const pluginInfo* p : candidates) {
        if (p->usable())
            return p;
        viewerSay("passed over " + pluginListing::terminalText(p->path) + " for " + what +
                  ", as it cannot be used: " + pluginListing::terminalText(p->verdict.describe()));
    }
    return nullptr;
}

void pluginChooser::sayPicked(const std::string& what, const pluginInfo& picked, const std::string& more) const
{
    if (!mOptions.trace() && !mOptions.verbose())
        return;
    viewerSay(what + ": " + pluginListing::terminalText(picked.path) + more + " (" +
              (picked.hasName ? pluginListing::terminalText(picked.name) : std::string("no name")) +
              ", from the plugin folder " + pluginListing::terminalText(mRegistry->folderOf(picked)) + ")");
}

// Reads the argument in up to three ways: as an existing file, as a MIME type, and as the file
// name of a library in the plugin folders. An existing file is accepted here if it is regular and
// readable; whether it is a plugin at all is left to checkPlugin() or info().
bool pluginChooser::resolvePlugin(const std::string& given)
{
    struct stat st;
    if (stat(given.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || access(given.c_str(), R_OK) != 0) {
            viewerSay(given + ": not a readable plugin library");
            return false;
        }
        // A file is meant: without a slash the loader would search its
        // own folders for the name.
        mPluginPath = given.find('/') == std::string::npos ? "./" + given : given;
        // Messages keep the name as it was typed: npfoo.so is loaded as ./npfoo.so but shown as
        // npfoo.so.
        mPluginShown = given;
        return true;
    }
    // Saved at once, because the calls that follow may change errno before the message is made.
    const int error = errno;
    const bool type = looksLikeMimeType(given);
    // A name with a slash that is no type can only be a path, so the error from stat() is the
    // answer. A bare name goes on to the folders.
    if (!type && given.find('/') != std::string::npos) {
        viewerSay(given + ": " + strerror(error));
        return false;
    }
    scanFolders();
    // Only the lookup by type passes over unusable plugins. One asked for by name is taken as it
    // is, and its verdict is told when it is described later.
    const pluginInfo* found =
        type ? firstUsable(mRegistry->candidatesForMimeType(given), given) : mRegistry->byFileName(given);
    if (!found) {
        viewerSay(type ? "no plugin in the plugin folders declares " + given + " (" + folderList() + ")"
                       : given + ": no such file, and no plugin of that name in the plugin folders (" +
                             folderList() + ")");
        return false;
    }
    mPluginPath = mPluginShown = found->path;
    sayPicked(std::string(type ? "the plugin for " : "the plugin named ") + given, *found);
    return true;
}

// Looks for the type first and turns to the suffix only when no usable plugin has the type and the
// caller allows it. *mimeType changes only when the suffix decides; an empty one is looked up as
// kFallback but stays empty.
bool pluginChooser::pickPlugin(std::string* mimeType, bool suffixMayDecide)
{
    scanFolders();
    const std::string type = mimeType->empty() ? std::string(mimeSniffer::kFallback) : *mimeType;
    const pluginInfo* found = firstUsable(mRegistry->candidatesForMimeType(type), type);
    std::string suffix;
    // A type that only the content suggested gives way to the file's
    // suffix, as in browsers; a type given or sent does not.
    if (!found && suffixMayDecide) {
        const std::string name = urlLocation::ofDocument(mOptions.source()).path();
        const size_t dot = name.rfind('.');
        // The dot has to be in the last part of the path with something after it: /doc.tar.gz
        // gives gz, while /a.b/file and /file. give no suffix.
        if (dot != std::string::npos && name.find('/', dot) == std::string::npos && dot + 1 < name.size())
            suffix = name.substr(dot + 1);
        if (!suffix.empty())
            found = firstUsable(mRegistry->candidatesForSuffix(suffix), "the suffix ." + suffix);
    }
    if (!found) {
        viewerSay("no plugin in the plugin folders declares " + type +
                  (suffix.empty() ? "" : " or the suffix ." + suffix) + " (" + folderList() + ")");
        return false;
    }
    mPluginPath = mPluginShown = found->path;
    // suffix is filled only after the lookup by type has failed, so when it is set the plugin was
    // found through it.
    if (const mimeEntry* bySuffix = suffix.empty() ? nullptr : found->forSuffix(suffix)) {
        // The document is of the type the plugin gives its suffix.
        *mimeType = bySuffix->type;
        sayPicked("the plugin for the suffix ." + suffix, *found, ", which calls it " + *mimeType);
    } else {
        sayPicked("the plugin for " + type, *found);
    }
    return true;
}

// Compares the document's type with what the plugin declares, and stops the run early when the
// host could not load the library anyway. A verdict that stopsTheHost() does not count lets the
// run go on, with the declared types unknown.
bool pluginChooser::checkPlugin(const std::string& mimeType, bool typeKnown)
{
    if (mOptions.trace())
        viewerSay("checking the library with " +
                  (mProbe->nativeProbe().empty() ? std::string("no probe") : mProbe->nativeProbe()) +
                  " (or the plugin cache)");
    const pluginInfo info = mRegistry->describe(mPluginPath, mOptions.rescan());
    if (!info.usable()) {
        if (stopsTheHost(info.verdict)) {
            viewerSay(mPluginShown + ": the plugin could not be loaded: " + info.verdict.describe());
            return false;
        }
        if (mOptions.trace())
            viewerSay("which types the plugin declares is not known: " + info.verdict.describe());
        return true;
    }
    // Only a type that was given or detected, not the viewer's fallback.
    if (!typeKnown || mimeType.empty() || info.mimeTypes.empty() || info.declares(mimeType))
        return true;
    const std::string text =
        mPluginShown + " does not declare " + mimeType + "; it declares " + info.typeList();
    // A mismatch ends the run only under the strict option; otherwise the plugin is used in spite
    // of it.
    if (mOptions.strictType()) {
        viewerSay(text);
        return false;
    }
    viewerSay("warning: " + text + " (--type gives the document another type)");
    return true;
}

// The host built for the plugin's code (a 32-bit x86 plugin gets the 32-bit
// host), unless --host names one.
bool pluginChooser::chooseHost()
{
    // setUpPlugins() has already put the given path in mHostPath.
    if (!mOptions.hostPath().empty())
        return true;
    std::string why;
    if (hostChooser(installLayout::hostPath()).choose(mPluginPath, &mHostPath, &why))
        return true;
    // The reason may begin with the plugin's path, which is cut off so that the message does not
    // name the plugin twice.
    const std::string prefix = mPluginPath + ": ";
    if (why.compare(0, prefix.size(), prefix) == 0)
        why = why.substr(prefix.size());
    viewerSay(mPluginShown + ": the plugin could not be loaded: " + why);
    return false;
}

bool pluginChooser::list()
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
            viewerSay("no plugins in the plugin folders (" + folderList() + ")");
    }
    // Flushing here brings out a write error, such as a closed pipe or a full disk, while it can
    // still be returned as a failure.
    return fflush(stdout) == 0;
}

bool pluginChooser::info()
{
    setUpPlugins();
    if (!resolvePlugin(mOptions.pluginPath()))
        return false;
    const pluginInfo info = mRegistry->describe(mPluginPath, mOptions.rescan());
    // JSON is printed for an unusable plugin as well, though the result is still false; the table
    // appears only for a usable one.
    if (mOptions.json())
        printf("%s\n", pluginListing::json(info).c_str());
    else if (info.usable())
        fputs(pluginListing::table(info).c_str(), stdout);
    fflush(stdout);
    if (!info.usable()) {
        viewerSay(mPluginShown + ": the plugin cannot be used: " + info.verdict.describe());
        return false;
    }
    return true;
}

// The first host ended before it made the instance. The host says nothing
// about why, so the load check finds out: when the library itself cannot be
// loaded, that is the one thing to say. Run only now, not before every start:
// a plugin that loads is then loaded once, not twice.
bool pluginChooser::explainLoadFailure(const hostEndReport& report)
{
    // Exit status 1 is taken as the host's refusal of the library. Other ends, such as death by a
    // signal, need a failed load check before the library is blamed.
    const bool refused = report.exit.known && report.exit.exited && report.exit.code == 1;
    if (mOptions.trace())
        viewerSay("the plugin host ended before the instance was made; checking the library with " +
                  (mProbe->nativeProbe().empty() ? std::string("no probe") : mProbe->nativeProbe()));
    const loadVerdict verdict = mProbe->check(mPluginPath);
    const std::string cannot = mPluginShown + ": the plugin could not be loaded";
    if (mOptions.trace() && !mProbe->lastErrors().empty())
        viewerSay("the load check's standard error: " + probeReport::escape(mProbe->lastErrors()));
    // With these two verdicts the check itself gave no answer, so they say nothing against the
    // library.
    const bool unknown =
        verdict.problem == loadProblem::cannotCheck || verdict.problem == loadProblem::badReport;
    if (!verdict.ok() && !unknown) {
        viewerSay(cannot + ": " + verdict.describe());
        return true;
    }
    if (!refused)
        return false; // it loads: the plugin failed later, in NPP_New
    if (unknown)
        viewerSay(cannot + " (the plugin host exited with status 1); " + verdict.describe());
    else
        viewerSay(cannot + " (the plugin host exited with status 1), though it loads in a separate check");
    return true;
}

} // namespace kelvo
