// Plugin libraries that cannot be loaded or described, one way each, for the
// load check and the plugin scanner. One source; the build picks the fault
// with one of these definitions (BROKEN_KIND names it):
//   BROKEN_NO_ENTRY          exports no NP_Initialize
//   BROKEN_INIT_ERROR        NP_Initialize returns NPERR_INVALID_FUNCTABLE_ERROR
//   BROKEN_NO_NEWP           NP_Initialize succeeds and leaves NPP_New empty
//   BROKEN_NEEDS_GONE        needs libkelvogone.so, which the loader cannot find
//   BROKEN_CONSTRUCTOR_CRASH SIGSEGV in the library's initialiser
//   BROKEN_CONSTRUCTOR_HANG  the library's initialiser never returns
//   BROKEN_CONSTRUCTOR_EXIT  the library's initialiser calls exit(7)
//   BROKEN_UNLESS_FULL_TABLES NP_Initialize refuses (NPERR_INVALID_FUNCTABLE_ERROR)
//                            browser tables smaller than the later API's
//                            (58 slots) and plugin tables smaller than its
//                            20 slots, and gives NPERR_INCOMPATIBLE_VERSION_ERROR
//                            when a browser slot is empty or a later one does
//                            not give its documented failure result
//   BROKEN_MIME_CRASH        SIGSEGV in NP_GetMIMEDescription
//   BROKEN_VALUE_HANG        NP_GetValue never returns
//   BROKEN_MIME_MALFORMED    a MIME description with every variation real
//                            plugins write, and entries that are no type
//   BROKEN_MIME_HUGE         a MIME description of 4 MiB
//   BROKEN_GARBAGE_OUTPUT    prints a fake probe report on standard output
//                            when loaded and when asked for its types
//   BROKEN_NEEDS_INIT        no MIME description and no name before
//                            NP_Initialize
//   BROKEN_ANY_TYPE          declares the wildcard type "*" (not broken)
//   BROKEN_INIT_CRASH        SIGSEGV in NP_Initialize (it answers before)
//   BROKEN_CONTROL_NAME      a name and a description with an escape
//                            sequence, a newline and a tab in them
//   BROKEN_SLOW_VALUE        NP_GetValue takes $KELVO_SLOW_PLUGIN_MS ms
//                            (1000 when unset), then answers
//   BROKEN_WAITS_FOR_PEER    NP_GetValue leaves a file in $KELVO_PEER_DIR
//                            and answers only once another process has
//                            left one there too (at most 60 s): two copies
//                            answer only when they are asked at once
// Unless their fault says otherwise they declare text/plain and
// application/x-kelvo-broken, and are named "Broken test plugin (KIND)".
#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "npapi/npapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(BROKEN_NEEDS_GONE)
extern "C" int kelvoGoneValue();
#endif

namespace {

#if defined(BROKEN_CONSTRUCTOR_CRASH)
__attribute__((constructor)) void crashWhenLoaded()
{
    raise(SIGSEGV);
}
#elif defined(BROKEN_CONSTRUCTOR_HANG)
__attribute__((constructor)) void hangWhenLoaded()
{
    for (;;)
        pause();
}
#elif defined(BROKEN_CONSTRUCTOR_EXIT)
__attribute__((constructor)) void exitWhenLoaded()
{
    exit(7);
}
#elif defined(BROKEN_GARBAGE_OUTPUT)
const char kFakeReport[] = "kelvo-plugin-probe 1\nmode info\nmime application/x-fake::Fake\nresult ok\nend\n";

__attribute__((constructor)) void printWhenLoaded()
{
    fputs(kFakeReport, stdout);
    fflush(stdout);
}
#endif

bool gInitialized = false;

#if defined(BROKEN_SLOW_VALUE)
void waitMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {}
}
#elif defined(BROKEN_WAITS_FOR_PEER)
int filesIn(const char* folder)
{
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

void waitForPeer()
{
    const char* folder = getenv("KELVO_PEER_DIR");
    if (!folder)
        return;
    const std::string mine = std::string(folder) + "/" + std::to_string(getpid());
    if (FILE* f = fopen(mine.c_str(), "w"))
        fclose(f);
    for (int i = 0; i < 6000 && filesIn(folder) < 2; ++i) {
        struct timespec t = {0, 10000000L};
        nanosleep(&t, nullptr);
    }
}
#endif

NPError newInstance(NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    return NPERR_NO_ERROR;
}

#if defined(BROKEN_UNLESS_FULL_TABLES)
// The later tables' sizes on this ABI.
const size_t kBrowserSize = offsetof(NPNetscapeFuncs, geturl) + 58 * sizeof(void*);
const size_t kPluginSize = offsetof(NPPluginFuncs, newp) + 20 * sizeof(void*);

typedef void (*anyFunction)();

template <typename F>
F slotAt(NPNetscapeFuncs* browser, size_t index)
{
    anyFunction f;
    memcpy(&f, reinterpret_cast<char*>(browser) + offsetof(NPNetscapeFuncs, geturl) + index * sizeof(void*),
           sizeof f);
    return reinterpret_cast<F>(f);
}

// What a plugin of the later API calls first: identifiers, a timer, a URL
// value, a point conversion. No browser without instances has any of them.
bool laterSlotsFail(NPNetscapeFuncs* browser)
{
    for (size_t i = 0; i < 58; ++i) {
        if (!slotAt<anyFunction>(browser, i))
            return false;
    }
    const NPP none = nullptr;
    const bool noIdentifier = slotAt<void* (*)(const char*)>(browser, 21)("x") == nullptr;
    const bool noTimer = slotAt<uint32_t (*)(NPP, uint32_t, NPBool, void (*)(NPP, uint32_t))>(browser, 48)(
                             none, 10, 0, nullptr) == 0;
    char* value = nullptr;
    uint32_t length = 0;
    const bool noUrlValue = slotAt<NPError (*)(NPP, int, const char*, char**, uint32_t*)>(browser, 45)(
                                none, 1, "http://x/", &value, &length) == NPERR_GENERIC_ERROR;
    double x = 0, y = 0;
    const bool noPoint = slotAt<NPBool (*)(NPP, double, double, int, double*, double*, int)>(browser, 51)(
                             none, 1.0, 2.0, 1, &x, &y, 2) == 0;
    return noIdentifier && noTimer && noUrlValue && noPoint;
}
#endif

} // namespace

#if !defined(BROKEN_NO_ENTRY)
EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    (void)browser;
#if defined(BROKEN_UNLESS_FULL_TABLES)
    if (browser->size < kBrowserSize || plugin->size < kPluginSize)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (!laterSlotsFail(browser))
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
#endif
#if defined(BROKEN_INIT_ERROR)
    (void)plugin;
    return NPERR_INVALID_FUNCTABLE_ERROR;
#elif defined(BROKEN_INIT_CRASH)
    (void)plugin;
    raise(SIGSEGV);
    return NPERR_GENERIC_ERROR;
#else
#if defined(BROKEN_NEEDS_GONE)
    if (kelvoGoneValue() != 42)
        return NPERR_GENERIC_ERROR;
#endif
#if !defined(BROKEN_NO_NEWP)
    plugin->newp = newInstance;
#endif
    gInitialized = true;
    return NPERR_NO_ERROR;
#endif
}
#endif

EXPORT NPError NP_Shutdown()
{
    return NPERR_NO_ERROR;
}

EXPORT const char* NP_GetMIMEDescription()
{
    (void)newInstance;
    (void)gInitialized;
#if defined(BROKEN_MIME_CRASH)
    raise(SIGSEGV);
#elif defined(BROKEN_MIME_HUGE)
    static std::string huge;
    while (huge.size() < (4u << 20))
        huge += "application/x-kelvo-huge-" + std::to_string(huge.size()) + ":huge:Huge;";
    return huge.c_str();
#elif defined(BROKEN_MIME_MALFORMED)
    return "  Application/X-Kelvo-A : a, .B ,, : First one ;; no-slash-here:x:y; /x:; "
           "application/x-kelvo-b;application/x-kelvo-c:c:Third: with a colon;  ;";
#elif defined(BROKEN_GARBAGE_OUTPUT)
    fputs(kFakeReport, stdout);
    fflush(stdout);
#elif defined(BROKEN_NEEDS_INIT)
    if (!gInitialized)
        return nullptr;
    return "application/x-kelvo-late:late:Known after NP_Initialize";
#elif defined(BROKEN_ANY_TYPE)
    return "*:*:Any type";
#endif
    return "text/plain:txt:Broken test plugin;application/x-kelvo-broken:broken:Broken test plugin";
}

EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
#if defined(BROKEN_VALUE_HANG)
    for (;;)
        pause();
#elif defined(BROKEN_NEEDS_INIT)
    if (!gInitialized)
        return NPERR_GENERIC_ERROR;
#elif defined(BROKEN_SLOW_VALUE)
    static bool waited = false;
    if (!waited) {
        const char* ms = getenv("KELVO_SLOW_PLUGIN_MS");
        waitMs(ms ? atol(ms) : 1000);
        waited = true;
    }
#elif defined(BROKEN_WAITS_FOR_PEER)
    waitForPeer();
#endif
    switch (variable) {
    case NPPVpluginNameString:
#if defined(BROKEN_CONTROL_NAME)
        *static_cast<const char**>(value) = "\033[31mRed\033[0m name\nsecond line";
#else
        *static_cast<const char**>(value) = "Broken test plugin (" BROKEN_KIND ")";
#endif
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
#if defined(BROKEN_CONTROL_NAME)
        *static_cast<const char**>(value) = "Tab\there, bell\a, \xc2\x9b C1 and caf\xc3\xa9";
#else
        *static_cast<const char**>(value) = "Fails in one way, for the tests.";
#endif
        return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
    }
}
