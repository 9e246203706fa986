// The slots that later versions of the plugin API added to the browser
// table, after the classic 21. Plugins built against those headers copy and
// call them without looking at the table's version, so every slot holds a
// function: the timers and the calls from plugin threads work
// (pluginTimers, asyncCallQueue); everything else gives the API's failure
// result and changes nothing. The host has no scripting: no identifier and
// no object is ever made.
#ifndef KELVO_LATERBROWSERFUNCS_H
#define KELVO_LATERBROWSERFUNCS_H

#include "npapi/npapi.h"

namespace kelvo {

class laterBrowserFuncs {
public:
    // Fills every slot past forceredraw.
    static void fill(NPNetscapeFuncs& table);

    static NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
    static void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount,
                                         NPIdentifier* identifiers);
    static NPIdentifier NPN_GetIntIdentifier(int32_t intid);
    static bool NPN_IdentifierIsString(NPIdentifier identifier);
    static NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
    static int32_t NPN_IntFromIdentifier(NPIdentifier identifier);
    static NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
    static NPObject* NPN_RetainObject(NPObject* obj);
    static void NPN_ReleaseObject(NPObject* obj);
    static bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                           uint32_t argCount, NPVariant* result);
    static bool NPN_InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
    static bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
    static bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                NPVariant* result);
    static bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                const NPVariant* value);
    static bool NPN_RemoveProperty(NPP npp, NPObject* obj, NPIdentifier propertyName);
    static bool NPN_HasProperty(NPP npp, NPObject* obj, NPIdentifier propertyName);
    static bool NPN_HasMethod(NPP npp, NPObject* obj, NPIdentifier methodName);
    static void NPN_ReleaseVariantValue(NPVariant* variant);
    static void NPN_SetException(NPObject* obj, const NPUTF8* message);
    static void NPN_PushPopupsEnabledState(NPP npp, NPBool enabled);
    static void NPN_PopPopupsEnabledState(NPP npp);
    static bool NPN_Enumerate(NPP npp, NPObject* obj, NPIdentifier** identifiers,
                              uint32_t* count);
    static bool NPN_Construct(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                              NPVariant* result);
    static NPError NPN_GetValueForURL(NPP npp, NPNURLVariable variable, const char* url,
                                      char** value, uint32_t* len);
    static NPError NPN_SetValueForURL(NPP npp, NPNURLVariable variable, const char* url,
                                      const char* value, uint32_t len);
    static NPError NPN_GetAuthenticationInfo(NPP npp, const char* protocol, const char* host,
                                             int32_t port, const char* scheme, const char* realm,
                                             char** username, uint32_t* ulen, char** password,
                                             uint32_t* plen);
    static NPError NPN_PopUpContextMenu(NPP npp, NPMenu* menu);
    static NPBool NPN_ConvertPoint(NPP npp, double sourceX, double sourceY,
                                   NPCoordinateSpace sourceSpace, double* destX, double* destY,
                                   NPCoordinateSpace destSpace);
    static NPBool NPN_HandleEvent(NPP npp, void* event, NPBool handled);
    static NPBool NPN_UnfocusInstance(NPP npp, NPFocusDirection direction);
    static void NPN_URLRedirectResponse(NPP npp, void* notifyData, NPBool allow);
    static NPError NPN_InitAsyncSurface(NPP npp, NPSize* size, NPImageFormat format,
                                        void* initData, NPAsyncSurface* surface);
    static NPError NPN_FinalizeAsyncSurface(NPP npp, NPAsyncSurface* surface);
    static void NPN_SetCurrentAsyncSurface(NPP npp, NPAsyncSurface* surface, NPRect* changed);
};

}  // namespace kelvo

#endif
