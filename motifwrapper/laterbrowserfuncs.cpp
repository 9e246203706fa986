#include "laterbrowserfuncs.h"

#include "asynccallqueue.h"
#include "hostexport.h"
#include "plugintimers.h"

namespace kelvo {

namespace {

// Plugins tend to release a result variant whatever the call returned.
void clearVariant(NPVariant* variant)
{
    if (variant) {
        variant->type = NPVariantType_Void;
        variant->value.objectValue = nullptr;
    }
}

} // namespace

void laterBrowserFuncs::fill(NPNetscapeFuncs& t)
{
    t.getstringidentifier = NPN_GetStringIdentifier;
    t.getstringidentifiers = NPN_GetStringIdentifiers;
    t.getintidentifier = NPN_GetIntIdentifier;
    t.identifierisstring = NPN_IdentifierIsString;
    t.utf8fromidentifier = NPN_UTF8FromIdentifier;
    t.intfromidentifier = NPN_IntFromIdentifier;
    t.createobject = NPN_CreateObject;
    t.retainobject = NPN_RetainObject;
    t.releaseobject = NPN_ReleaseObject;
    t.invoke = NPN_Invoke;
    t.invokeDefault = NPN_InvokeDefault;
    t.evaluate = NPN_Evaluate;
    t.getproperty = NPN_GetProperty;
    t.setproperty = NPN_SetProperty;
    t.removeproperty = NPN_RemoveProperty;
    t.hasproperty = NPN_HasProperty;
    t.hasmethod = NPN_HasMethod;
    t.releasevariantvalue = NPN_ReleaseVariantValue;
    t.setexception = NPN_SetException;
    t.pushpopupsenabledstate = NPN_PushPopupsEnabledState;
    t.poppopupsenabledstate = NPN_PopPopupsEnabledState;
    t.enumerate = NPN_Enumerate;
    t.pluginthreadasynccall = asyncCallQueue::NPN_PluginThreadAsyncCall;
    t.construct = NPN_Construct;
    t.getvalueforurl = NPN_GetValueForURL;
    t.setvalueforurl = NPN_SetValueForURL;
    t.getauthenticationinfo = NPN_GetAuthenticationInfo;
    t.scheduletimer = pluginTimers::NPN_ScheduleTimer;
    t.unscheduletimer = pluginTimers::NPN_UnscheduleTimer;
    t.popupcontextmenu = NPN_PopUpContextMenu;
    t.convertpoint = NPN_ConvertPoint;
    t.handleevent = NPN_HandleEvent;
    t.unfocusinstance = NPN_UnfocusInstance;
    t.urlredirectresponse = NPN_URLRedirectResponse;
    t.initasyncsurface = NPN_InitAsyncSurface;
    t.finalizeasyncsurface = NPN_FinalizeAsyncSurface;
    t.setcurrentasyncsurface = NPN_SetCurrentAsyncSurface;
}

NPIdentifier laterBrowserFuncs::NPN_GetStringIdentifier(const NPUTF8*)
{
    return nullptr;
}

void laterBrowserFuncs::NPN_GetStringIdentifiers(const NPUTF8**, int32_t nameCount,
                                                 NPIdentifier* identifiers)
{
    if (!identifiers)
        return;
    for (int32_t i = 0; i < nameCount; ++i)
        identifiers[i] = nullptr;
}

NPIdentifier laterBrowserFuncs::NPN_GetIntIdentifier(int32_t)
{
    return nullptr;
}

bool laterBrowserFuncs::NPN_IdentifierIsString(NPIdentifier)
{
    return false;
}

NPUTF8* laterBrowserFuncs::NPN_UTF8FromIdentifier(NPIdentifier)
{
    return nullptr;
}

int32_t laterBrowserFuncs::NPN_IntFromIdentifier(NPIdentifier)
{
    return 0;
}

NPObject* laterBrowserFuncs::NPN_CreateObject(NPP, NPClass*)
{
    return nullptr;
}

// No object of ours ever exists, and the plugin's own are not ours to count.
NPObject* laterBrowserFuncs::NPN_RetainObject(NPObject*)
{
    return nullptr;
}

void laterBrowserFuncs::NPN_ReleaseObject(NPObject*) {}

bool laterBrowserFuncs::NPN_Invoke(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32_t,
                                   NPVariant* result)
{
    clearVariant(result);
    return false;
}

bool laterBrowserFuncs::NPN_InvokeDefault(NPP, NPObject*, const NPVariant*, uint32_t,
                                          NPVariant* result)
{
    clearVariant(result);
    return false;
}

bool laterBrowserFuncs::NPN_Evaluate(NPP, NPObject*, NPString*, NPVariant* result)
{
    clearVariant(result);
    return false;
}

bool laterBrowserFuncs::NPN_GetProperty(NPP, NPObject*, NPIdentifier, NPVariant* result)
{
    clearVariant(result);
    return false;
}

bool laterBrowserFuncs::NPN_SetProperty(NPP, NPObject*, NPIdentifier, const NPVariant*)
{
    return false;
}

bool laterBrowserFuncs::NPN_RemoveProperty(NPP, NPObject*, NPIdentifier)
{
    return false;
}

bool laterBrowserFuncs::NPN_HasProperty(NPP, NPObject*, NPIdentifier)
{
    return false;
}

bool laterBrowserFuncs::NPN_HasMethod(NPP, NPObject*, NPIdentifier)
{
    return false;
}

// The variant's string or object may not have come from us: nothing of it is
// released, and it is left as it is.
void laterBrowserFuncs::NPN_ReleaseVariantValue(NPVariant*) {}

void laterBrowserFuncs::NPN_SetException(NPObject*, const NPUTF8*) {}

void laterBrowserFuncs::NPN_PushPopupsEnabledState(NPP, NPBool) {}

void laterBrowserFuncs::NPN_PopPopupsEnabledState(NPP) {}

bool laterBrowserFuncs::NPN_Enumerate(NPP, NPObject*, NPIdentifier** identifiers, uint32_t* count)
{
    if (identifiers)
        *identifiers = nullptr;
    if (count)
        *count = 0;
    return false;
}

bool laterBrowserFuncs::NPN_Construct(NPP, NPObject*, const NPVariant*, uint32_t,
                                      NPVariant* result)
{
    clearVariant(result);
    return false;
}

NPError laterBrowserFuncs::NPN_GetValueForURL(NPP, NPNURLVariable, const char*, char** value,
                                              uint32_t* len)
{
    if (value)
        *value = nullptr;
    if (len)
        *len = 0;
    return NPERR_GENERIC_ERROR;
}

NPError laterBrowserFuncs::NPN_SetValueForURL(NPP, NPNURLVariable, const char*, const char*,
                                              uint32_t)
{
    return NPERR_GENERIC_ERROR;
}

NPError laterBrowserFuncs::NPN_GetAuthenticationInfo(NPP, const char*, const char*, int32_t,
                                                     const char*, const char*, char** username,
                                                     uint32_t* ulen, char** password,
                                                     uint32_t* plen)
{
    if (username)
        *username = nullptr;
    if (ulen)
        *ulen = 0;
    if (password)
        *password = nullptr;
    if (plen)
        *plen = 0;
    return NPERR_GENERIC_ERROR;
}

NPError laterBrowserFuncs::NPN_PopUpContextMenu(NPP, NPMenu*)
{
    return NPERR_GENERIC_ERROR;
}

NPBool laterBrowserFuncs::NPN_ConvertPoint(NPP, double, double, NPCoordinateSpace, double*,
                                           double*, NPCoordinateSpace)
{
    return 0;
}

NPBool laterBrowserFuncs::NPN_HandleEvent(NPP, void*, NPBool)
{
    return 0;
}

NPBool laterBrowserFuncs::NPN_UnfocusInstance(NPP, NPFocusDirection)
{
    return 0;
}

void laterBrowserFuncs::NPN_URLRedirectResponse(NPP, void*, NPBool) {}

NPError laterBrowserFuncs::NPN_InitAsyncSurface(NPP, NPSize*, NPImageFormat, void*,
                                                NPAsyncSurface*)
{
    return NPERR_GENERIC_ERROR;
}

NPError laterBrowserFuncs::NPN_FinalizeAsyncSurface(NPP, NPAsyncSurface*)
{
    return NPERR_GENERIC_ERROR;
}

void laterBrowserFuncs::NPN_SetCurrentAsyncSurface(NPP, NPAsyncSurface*, NPRect*) {}

// --- exported plain entry points ------------------------------------------------
// For libraries that bind the browser functions by name.

typedef laterBrowserFuncs L;

KELVO_EXPORT NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name)
{
    return L::NPN_GetStringIdentifier(name);
}
KELVO_EXPORT void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount,
                                           NPIdentifier* identifiers)
{
    L::NPN_GetStringIdentifiers(names, nameCount, identifiers);
}
KELVO_EXPORT NPIdentifier NPN_GetIntIdentifier(int32_t intid)
{
    return L::NPN_GetIntIdentifier(intid);
}
KELVO_EXPORT bool NPN_IdentifierIsString(NPIdentifier identifier)
{
    return L::NPN_IdentifierIsString(identifier);
}
KELVO_EXPORT NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier)
{
    return L::NPN_UTF8FromIdentifier(identifier);
}
KELVO_EXPORT int32_t NPN_IntFromIdentifier(NPIdentifier identifier)
{
    return L::NPN_IntFromIdentifier(identifier);
}
KELVO_EXPORT NPObject* NPN_CreateObject(NPP npp, NPClass* aClass)
{
    return L::NPN_CreateObject(npp, aClass);
}
KELVO_EXPORT NPObject* NPN_RetainObject(NPObject* obj)
{
    return L::NPN_RetainObject(obj);
}
KELVO_EXPORT void NPN_ReleaseObject(NPObject* obj)
{
    L::NPN_ReleaseObject(obj);
}
KELVO_EXPORT bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier methodName,
                             const NPVariant* args, uint32_t argCount, NPVariant* result)
{
    return L::NPN_Invoke(npp, obj, methodName, args, argCount, result);
}
KELVO_EXPORT bool NPN_InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result)
{
    return L::NPN_InvokeDefault(npp, obj, args, argCount, result);
}
KELVO_EXPORT bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result)
{
    return L::NPN_Evaluate(npp, obj, script, result);
}
KELVO_EXPORT bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                  NPVariant* result)
{
    return L::NPN_GetProperty(npp, obj, propertyName, result);
}
KELVO_EXPORT bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                  const NPVariant* value)
{
    return L::NPN_SetProperty(npp, obj, propertyName, value);
}
KELVO_EXPORT bool NPN_RemoveProperty(NPP npp, NPObject* obj, NPIdentifier propertyName)
{
    return L::NPN_RemoveProperty(npp, obj, propertyName);
}
KELVO_EXPORT bool NPN_HasProperty(NPP npp, NPObject* obj, NPIdentifier propertyName)
{
    return L::NPN_HasProperty(npp, obj, propertyName);
}
KELVO_EXPORT bool NPN_HasMethod(NPP npp, NPObject* obj, NPIdentifier methodName)
{
    return L::NPN_HasMethod(npp, obj, methodName);
}
KELVO_EXPORT void NPN_ReleaseVariantValue(NPVariant* variant)
{
    L::NPN_ReleaseVariantValue(variant);
}
KELVO_EXPORT void NPN_SetException(NPObject* obj, const NPUTF8* message)
{
    L::NPN_SetException(obj, message);
}
KELVO_EXPORT void NPN_PushPopupsEnabledState(NPP npp, NPBool enabled)
{
    L::NPN_PushPopupsEnabledState(npp, enabled);
}
KELVO_EXPORT void NPN_PopPopupsEnabledState(NPP npp)
{
    L::NPN_PopPopupsEnabledState(npp);
}
KELVO_EXPORT bool NPN_Enumerate(NPP npp, NPObject* obj, NPIdentifier** identifiers,
                                uint32_t* count)
{
    return L::NPN_Enumerate(npp, obj, identifiers, count);
}
KELVO_EXPORT bool NPN_Construct(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                NPVariant* result)
{
    return L::NPN_Construct(npp, obj, args, argCount, result);
}
KELVO_EXPORT NPError NPN_GetValueForURL(NPP npp, NPNURLVariable variable, const char* url,
                                        char** value, uint32_t* len)
{
    return L::NPN_GetValueForURL(npp, variable, url, value, len);
}
KELVO_EXPORT NPError NPN_SetValueForURL(NPP npp, NPNURLVariable variable, const char* url,
                                        const char* value, uint32_t len)
{
    return L::NPN_SetValueForURL(npp, variable, url, value, len);
}
KELVO_EXPORT NPError NPN_GetAuthenticationInfo(NPP npp, const char* protocol, const char* host,
                                               int32_t port, const char* scheme,
                                               const char* realm, char** username, uint32_t* ulen,
                                               char** password, uint32_t* plen)
{
    return L::NPN_GetAuthenticationInfo(npp, protocol, host, port, scheme, realm, username, ulen,
                                        password, plen);
}
KELVO_EXPORT NPError NPN_PopUpContextMenu(NPP npp, NPMenu* menu)
{
    return L::NPN_PopUpContextMenu(npp, menu);
}
KELVO_EXPORT NPBool NPN_ConvertPoint(NPP npp, double sourceX, double sourceY,
                                     NPCoordinateSpace sourceSpace, double* destX, double* destY,
                                     NPCoordinateSpace destSpace)
{
    return L::NPN_ConvertPoint(npp, sourceX, sourceY, sourceSpace, destX, destY, destSpace);
}
KELVO_EXPORT NPBool NPN_HandleEvent(NPP npp, void* event, NPBool handled)
{
    return L::NPN_HandleEvent(npp, event, handled);
}
KELVO_EXPORT NPBool NPN_UnfocusInstance(NPP npp, NPFocusDirection direction)
{
    return L::NPN_UnfocusInstance(npp, direction);
}
KELVO_EXPORT void NPN_URLRedirectResponse(NPP npp, void* notifyData, NPBool allow)
{
    L::NPN_URLRedirectResponse(npp, notifyData, allow);
}
KELVO_EXPORT NPError NPN_InitAsyncSurface(NPP npp, NPSize* size, NPImageFormat format,
                                          void* initData, NPAsyncSurface* surface)
{
    return L::NPN_InitAsyncSurface(npp, size, format, initData, surface);
}
KELVO_EXPORT NPError NPN_FinalizeAsyncSurface(NPP npp, NPAsyncSurface* surface)
{
    return L::NPN_FinalizeAsyncSurface(npp, surface);
}
KELVO_EXPORT void NPN_SetCurrentAsyncSurface(NPP npp, NPAsyncSurface* surface, NPRect* changed)
{
    L::NPN_SetCurrentAsyncSurface(npp, surface, changed);
}

}  // namespace kelvo
