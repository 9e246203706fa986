#include "motifwrapper/laterbrowserfuncs.h"

#include "motifwrapper/asynccallqueue.h"
#include "motifwrapper/hostexport.h"
#include "motifwrapper/plugintimers.h"

namespace kelvo {

namespace {

// The answers of laterbrowserfunctionlist.h that leave the caller's
// out-parameters in a state it may read or release.

// Plugins tend to release a result variant whatever the call returned.
bool noResult(NPVariant* result)
{
    if (result) {
        result->type = NPVariantType_Void;
        result->value.objectValue = nullptr;
    }
    return false;
}

void noIdentifiers(int32_t nameCount, NPIdentifier* identifiers)
{
    if (!identifiers)
        return;
    for (int32_t i = 0; i < nameCount; ++i)
        identifiers[i] = nullptr;
}

bool noEnumeration(NPIdentifier** identifiers, uint32_t* count)
{
    if (identifiers)
        *identifiers = nullptr;
    if (count)
        *count = 0;
    return false;
}

NPError noValue(char** value, uint32_t* len)
{
    if (value)
        *value = nullptr;
    if (len)
        *len = 0;
    return NPERR_GENERIC_ERROR;
}

NPError noCredentials(char** username, uint32_t* ulen, char** password, uint32_t* plen)
{
    noValue(username, ulen);
    return noValue(password, plen);
}

} // namespace

void laterBrowserFuncs::fill(NPNetscapeFuncs& t)
{
#define KELVO_LATER_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot, answer) t.slot = name;
#include "motifwrapper/laterbrowserfunctionlist.h"
    t.pluginthreadasynccall = asyncCallQueue::NPN_PluginThreadAsyncCall;
    t.scheduletimer = pluginTimers::NPN_ScheduleTimer;
    t.unscheduletimer = pluginTimers::NPN_UnscheduleTimer;
}

#define KELVO_LATER_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot, answer) \
    returnType laterBrowserFuncs::name parameters \
    { \
        return answer; \
    }
#include "motifwrapper/laterbrowserfunctionlist.h"

// The exported plain entry points, for libraries that bind the browser
// functions by name.
#define KELVO_LATER_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot, answer) \
    KELVO_EXPORT returnType name parameters \
    { \
        return laterBrowserFuncs::name arguments; \
    }
#include "motifwrapper/laterbrowserfunctionlist.h"

} // namespace kelvo
