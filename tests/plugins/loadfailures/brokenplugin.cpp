// Plugin libraries that cannot be loaded, one way each, for the load check.
// One source; the build picks the fault with one of these definitions:
//   BROKEN_NO_ENTRY          exports no NP_Initialize
//   BROKEN_INIT_ERROR        NP_Initialize returns NPERR_INVALID_FUNCTABLE_ERROR
//   BROKEN_NO_NEWP           NP_Initialize succeeds and leaves NPP_New empty
//   BROKEN_NEEDS_GONE        needs libkelvogone.so, which the loader cannot find
//   BROKEN_CONSTRUCTOR_CRASH SIGSEGV in the library's initialiser
//   BROKEN_CONSTRUCTOR_HANG  the library's initialiser never returns
//   BROKEN_CONSTRUCTOR_EXIT  the library's initialiser calls exit(7)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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
#endif

NPError newInstance(NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    return NPERR_NO_ERROR;
}

} // namespace

#if !defined(BROKEN_NO_ENTRY)
EXPORT NPError NP_Initialize(NPNetscapeFuncs*, NPPluginFuncs* plugin)
{
#if defined(BROKEN_INIT_ERROR)
    (void)plugin;
    return NPERR_INVALID_FUNCTABLE_ERROR;
#else
#if defined(BROKEN_NEEDS_GONE)
    if (kelvoGoneValue() != 42)
        return NPERR_GENERIC_ERROR;
#endif
#if !defined(BROKEN_NO_NEWP)
    plugin->newp = newInstance;
#endif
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
    return "application/x-kelvo-broken:broken:Broken test plugin";
}
