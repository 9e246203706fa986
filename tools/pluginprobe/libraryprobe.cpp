#include "tools/pluginprobe/libraryprobe.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "kelvo/probereport.h"

namespace kelvo {

namespace {

typedef const char* (*getMimeDescriptionFunc)();
typedef NPError (*getValueFunc)(void* future, NPPVariable variable, void* value);

std::string loaderMessage()
{
    const char* e = dlerror();
    return e ? e : "the loader gives no reason";
}

} // namespace

libraryProbe::libraryProbe(int reportFd)
    : mReport(reportFd), mLibrary(nullptr), mInitialize(nullptr), mHaveMime(false), mHaveName(false),
      mHaveDescription(false)
{
    browserStubs::fillBrowserFuncs(&mBrowser);
    browserStubs::clearPluginFuncs(&mPlugin);
}

void libraryProbe::say(const std::string& key, const std::string& value)
{
    // One write per line: a probe that dies leaves whole lines behind.
    const std::string text = probeReport::line(key, value);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(mReport, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(3);
        done += static_cast<size_t>(n);
    }
}

bool libraryProbe::load(const char* path)
{
    say("stage", "load");
    // As the host loads it.
    mLibrary = dlopen(path, RTLD_LAZY);
    if (!mLibrary) {
        say("result", "load-failed " + loaderMessage());
        return false;
    }
    say("stage", "entry");
    dlerror();
    mInitialize = dlsym(mLibrary, "NP_Initialize");
    if (!mInitialize) {
        say("result", "no-entry " + loaderMessage());
        return false;
    }
    return true;
}

bool libraryProbe::initialize()
{
    say("stage", "initialize");
    browserStubs::clearPluginFuncs(&mPlugin);
    const NP_InitializeFunc init = reinterpret_cast<NP_InitializeFunc>(mInitialize);
    const NPError result = init(reinterpret_cast<NPNetscapeFuncs*>(&mBrowser), &mPlugin.funcs.classic);
    if (result != NPERR_NO_ERROR) {
        say("result", "initialize-failed " + std::to_string(result));
        return false;
    }
    if (!mPlugin.funcs.classic.newp) {
        // The host refuses such a library: no instance could ever be made.
        shutdown();
        say("result", "no-newp");
        return false;
    }
    return true;
}

void libraryProbe::shutdown()
{
    say("stage", "shutdown");
    const NP_ShutdownFunc down = reinterpret_cast<NP_ShutdownFunc>(dlsym(mLibrary, "NP_Shutdown"));
    if (down)
        down();
}

int libraryProbe::finish()
{
    say("end");
    // The library's destructors and atexit handlers are its business at the
    // host's exit, not the report's.
    _exit(0);
}

int libraryProbe::check(const char* path)
{
    say("mode", "check");
    if (!load(path) || !initialize())
        return finish();
    shutdown();
    say("result", "ok");
    return finish();
}

void libraryProbe::askMime()
{
    const getMimeDescriptionFunc get =
        reinterpret_cast<getMimeDescriptionFunc>(dlsym(mLibrary, "NP_GetMIMEDescription"));
    if (!get) {
        say("mime-absent");
        mHaveMime = true; // asking again would not change that
        return;
    }
    say("stage", "mime");
    const char* text = get();
    if (!text) {
        say("mime-null");
        return;
    }
    const size_t length = strnlen(text, kMimeLimit + 1);
    if (length > kMimeLimit) {
        say("mime-too-long", std::to_string(length + strlen(text + length)));
        mHaveMime = true;
        return;
    }
    say("mime", std::string(text, length));
    mHaveMime = true;
}

void libraryProbe::askText(int variable, const char* key, bool* have)
{
    const getValueFunc get = reinterpret_cast<getValueFunc>(dlsym(mLibrary, "NP_GetValue"));
    const std::string absent = std::string(key) + "-absent";
    if (!get) {
        say(absent, "-1");
        *have = true;
        return;
    }
    say("stage", key);
    const char* text = nullptr;
    const NPError result = get(nullptr, static_cast<NPPVariable>(variable), &text);
    if (result != NPERR_NO_ERROR || !text) {
        say(absent, std::to_string(result));
        return;
    }
    say(key, std::string(text, strnlen(text, kTextLimit)));
    *have = true;
}

int libraryProbe::info(const char* path)
{
    say("mode", "info");
    if (!load(path))
        return finish();
    // Asked first without NP_Initialize, as browsers scanned plugins: some
    // answer differently once initialised, and the answers are kept even
    // when NP_Initialize then fails.
    askMime();
    askText(NPPVpluginNameString, "name", &mHaveName);
    askText(NPPVpluginDescriptionString, "description", &mHaveDescription);
    const bool answered = mHaveMime && mHaveName;
    say("initialized", answered ? "no" : "yes");
    // Then NP_Initialize, as the host will call it: a plugin that answers
    // but cannot be initialised is of no use, and the list must say so.
    if (!initialize())
        return finish();
    if (!answered) {
        // Some plugins answer only once they are initialised.
        if (!mHaveMime)
            askMime();
        if (!mHaveName)
            askText(NPPVpluginNameString, "name", &mHaveName);
        if (!mHaveDescription)
            askText(NPPVpluginDescriptionString, "description", &mHaveDescription);
    }
    shutdown();
    say("result", "ok");
    return finish();
}

} // namespace kelvo
