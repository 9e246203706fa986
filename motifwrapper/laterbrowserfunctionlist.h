// The browser-side functions that later versions of the plugin API added
// after the classic 21, listed once. Each entry names the function, its
// return type, its parameters, the argument list that passes them on, its
// slot in NPNetscapeFuncs and the answer the host gives: the API's failure
// result, after clearing what the caller would otherwise read or release
// (the helpers of laterbrowserfuncs.cpp). The list declares the static
// members of laterBrowserFuncs, defines them, fills their slots and makes the
// exported plain entry points of the same names.
//
// The three later slots that do work (pluginthreadasynccall, scheduletimer,
// unscheduletimer) belong to asyncCallQueue and pluginTimers and are not
// listed here.
//
// Define KELVO_LATER_BROWSER_FUNCTION(name, returnType, parameters, arguments,
// slot, answer) before including this file; it is undefined at the end.

// No include guard: every includer expands the list anew.

// A table laid out by hand: the formatter would take a parameter's
// `Type* name` in a macro's argument for a product.
// clang-format off
KELVO_LATER_BROWSER_FUNCTION(NPN_GetStringIdentifier, NPIdentifier, (const NPUTF8* name), (name),
                             getstringidentifier, nullptr)
KELVO_LATER_BROWSER_FUNCTION(NPN_GetStringIdentifiers, void,
                             (const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers),
                             (names, nameCount, identifiers), getstringidentifiers,
                             noIdentifiers(nameCount, identifiers))
KELVO_LATER_BROWSER_FUNCTION(NPN_GetIntIdentifier, NPIdentifier, (int32_t intid), (intid),
                             getintidentifier, nullptr)
KELVO_LATER_BROWSER_FUNCTION(NPN_IdentifierIsString, bool, (NPIdentifier identifier),
                             (identifier), identifierisstring, false)
KELVO_LATER_BROWSER_FUNCTION(NPN_UTF8FromIdentifier, NPUTF8*, (NPIdentifier identifier),
                             (identifier), utf8fromidentifier, nullptr)
KELVO_LATER_BROWSER_FUNCTION(NPN_IntFromIdentifier, int32_t, (NPIdentifier identifier),
                             (identifier), intfromidentifier, 0)
KELVO_LATER_BROWSER_FUNCTION(NPN_CreateObject, NPObject*, (NPP npp, NPClass* aClass),
                             (npp, aClass), createobject, nullptr)
// No object of ours ever exists, and the plugin's own are not ours to count.
KELVO_LATER_BROWSER_FUNCTION(NPN_RetainObject, NPObject*, (NPObject* obj), (obj), retainobject,
                             nullptr)
KELVO_LATER_BROWSER_FUNCTION(NPN_ReleaseObject, void, (NPObject* obj), (obj), releaseobject,
                             void())
KELVO_LATER_BROWSER_FUNCTION(NPN_Invoke, bool,
                             (NPP npp, NPObject* obj, NPIdentifier methodName,
                              const NPVariant* args, uint32_t argCount, NPVariant* result),
                             (npp, obj, methodName, args, argCount, result), invoke,
                             noResult(result))
KELVO_LATER_BROWSER_FUNCTION(NPN_InvokeDefault, bool,
                             (NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                              NPVariant* result),
                             (npp, obj, args, argCount, result), invokeDefault, noResult(result))
KELVO_LATER_BROWSER_FUNCTION(NPN_Evaluate, bool,
                             (NPP npp, NPObject* obj, NPString* script, NPVariant* result),
                             (npp, obj, script, result), evaluate, noResult(result))
KELVO_LATER_BROWSER_FUNCTION(NPN_GetProperty, bool,
                             (NPP npp, NPObject* obj, NPIdentifier propertyName,
                              NPVariant* result),
                             (npp, obj, propertyName, result), getproperty, noResult(result))
KELVO_LATER_BROWSER_FUNCTION(NPN_SetProperty, bool,
                             (NPP npp, NPObject* obj, NPIdentifier propertyName,
                              const NPVariant* value),
                             (npp, obj, propertyName, value), setproperty, false)
KELVO_LATER_BROWSER_FUNCTION(NPN_RemoveProperty, bool,
                             (NPP npp, NPObject* obj, NPIdentifier propertyName),
                             (npp, obj, propertyName), removeproperty, false)
KELVO_LATER_BROWSER_FUNCTION(NPN_HasProperty, bool,
                             (NPP npp, NPObject* obj, NPIdentifier propertyName),
                             (npp, obj, propertyName), hasproperty, false)
KELVO_LATER_BROWSER_FUNCTION(NPN_HasMethod, bool, (NPP npp, NPObject* obj, NPIdentifier methodName),
                             (npp, obj, methodName), hasmethod, false)
// The variant's string or object may not have come from us: nothing of it
// is released, and it is left as it is.
KELVO_LATER_BROWSER_FUNCTION(NPN_ReleaseVariantValue, void, (NPVariant* variant), (variant),
                             releasevariantvalue, void())
KELVO_LATER_BROWSER_FUNCTION(NPN_SetException, void, (NPObject* obj, const NPUTF8* message),
                             (obj, message), setexception, void())
KELVO_LATER_BROWSER_FUNCTION(NPN_PushPopupsEnabledState, void, (NPP npp, NPBool enabled),
                             (npp, enabled), pushpopupsenabledstate, void())
KELVO_LATER_BROWSER_FUNCTION(NPN_PopPopupsEnabledState, void, (NPP npp), (npp),
                             poppopupsenabledstate, void())
KELVO_LATER_BROWSER_FUNCTION(NPN_Enumerate, bool,
                             (NPP npp, NPObject* obj, NPIdentifier** identifiers, uint32_t* count),
                             (npp, obj, identifiers, count), enumerate,
                             noEnumeration(identifiers, count))
KELVO_LATER_BROWSER_FUNCTION(NPN_Construct, bool,
                             (NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                              NPVariant* result),
                             (npp, obj, args, argCount, result), construct, noResult(result))
KELVO_LATER_BROWSER_FUNCTION(NPN_GetValueForURL, NPError,
                             (NPP npp, NPNURLVariable variable, const char* url, char** value,
                              uint32_t* len),
                             (npp, variable, url, value, len), getvalueforurl,
                             noValue(value, len))
KELVO_LATER_BROWSER_FUNCTION(NPN_SetValueForURL, NPError,
                             (NPP npp, NPNURLVariable variable, const char* url,
                              const char* value, uint32_t len),
                             (npp, variable, url, value, len), setvalueforurl,
                             NPERR_GENERIC_ERROR)
KELVO_LATER_BROWSER_FUNCTION(NPN_GetAuthenticationInfo, NPError,
                             (NPP npp, const char* protocol, const char* host, int32_t port,
                              const char* scheme, const char* realm, char** username,
                              uint32_t* ulen, char** password, uint32_t* plen),
                             (npp, protocol, host, port, scheme, realm, username, ulen, password,
                              plen),
                             getauthenticationinfo, noCredentials(username, ulen, password, plen))
KELVO_LATER_BROWSER_FUNCTION(NPN_PopUpContextMenu, NPError, (NPP npp, NPMenu* menu), (npp, menu),
                             popupcontextmenu, NPERR_GENERIC_ERROR)
KELVO_LATER_BROWSER_FUNCTION(NPN_ConvertPoint, NPBool,
                             (NPP npp, double sourceX, double sourceY,
                              NPCoordinateSpace sourceSpace, double* destX, double* destY,
                              NPCoordinateSpace destSpace),
                             (npp, sourceX, sourceY, sourceSpace, destX, destY, destSpace),
                             convertpoint, 0)
KELVO_LATER_BROWSER_FUNCTION(NPN_HandleEvent, NPBool, (NPP npp, void* event, NPBool handled),
                             (npp, event, handled), handleevent, 0)
KELVO_LATER_BROWSER_FUNCTION(NPN_UnfocusInstance, NPBool, (NPP npp, NPFocusDirection direction),
                             (npp, direction), unfocusinstance, 0)
KELVO_LATER_BROWSER_FUNCTION(NPN_URLRedirectResponse, void,
                             (NPP npp, void* notifyData, NPBool allow), (npp, notifyData, allow),
                             urlredirectresponse, void())
KELVO_LATER_BROWSER_FUNCTION(NPN_InitAsyncSurface, NPError,
                             (NPP npp, NPSize* size, NPImageFormat format, void* initData,
                              NPAsyncSurface* surface),
                             (npp, size, format, initData, surface), initasyncsurface,
                             NPERR_GENERIC_ERROR)
KELVO_LATER_BROWSER_FUNCTION(NPN_FinalizeAsyncSurface, NPError,
                             (NPP npp, NPAsyncSurface* surface), (npp, surface),
                             finalizeasyncsurface, NPERR_GENERIC_ERROR)
KELVO_LATER_BROWSER_FUNCTION(NPN_SetCurrentAsyncSurface, void,
                             (NPP npp, NPAsyncSurface* surface, NPRect* changed),
                             (npp, surface, changed), setcurrentasyncsurface, void())
// clang-format on

#undef KELVO_LATER_BROWSER_FUNCTION
