// The classic browser-side functions, listed once. Each entry names the
// function, its return type, its parameters, the argument list that passes
// them on, and its slot in NPNetscapeFuncs. The list declares the static
// members of pluginController, fills the browser-function table and makes
// the exported plain entry points of the same names, so the three cannot
// drift apart.
//
// Define KELVO_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot)
// before including this file; it is undefined at the end.

// No include guard: every includer expands the list anew.

// A table laid out by hand: the formatter would take a parameter's
// `Type* name` in a macro's argument for a product.
// clang-format off
KELVO_BROWSER_FUNCTION(NPN_GetUrl, NPError, (NPP npp, const char* url, const char* target),
                       (npp, url, target), geturl)
KELVO_BROWSER_FUNCTION(NPN_PostUrl, NPError,
                       (NPP npp, const char* url, const char* target, uint32_t len, const char* buf,
                        NPBool file),
                       (npp, url, target, len, buf, file), posturl)
KELVO_BROWSER_FUNCTION(NPN_RequestRead, NPError, (NPStream* stream, NPByteRange* rangeList),
                       (stream, rangeList), requestread)
KELVO_BROWSER_FUNCTION(NPN_NewStream, NPError,
                       (NPP npp, NPMIMEType type, const char* target, NPStream** stream),
                       (npp, type, target, stream), newstream)
KELVO_BROWSER_FUNCTION(NPN_Write, int32_t, (NPP npp, NPStream* stream, int32_t len, void* buffer),
                       (npp, stream, len, buffer), write)
KELVO_BROWSER_FUNCTION(NPN_DestroyStream, NPError, (NPP npp, NPStream* stream, NPReason reason),
                       (npp, stream, reason), destroystream)
KELVO_BROWSER_FUNCTION(NPN_Status, void, (NPP npp, const char* message), (npp, message), status)
KELVO_BROWSER_FUNCTION(NPN_UAgent, const char*, (NPP npp), (npp), uagent)
KELVO_BROWSER_FUNCTION(NPN_MemAlloc, void*, (uint32_t size), (size), memalloc)
KELVO_BROWSER_FUNCTION(NPN_MemFree, void, (void* ptr), (ptr), memfree)
KELVO_BROWSER_FUNCTION(NPN_MemFlush, uint32_t, (uint32_t size), (size), memflush)
KELVO_BROWSER_FUNCTION(NPN_ReloadPlugins, void, (NPBool reloadPages), (reloadPages), reloadplugins)
KELVO_BROWSER_FUNCTION(NPN_GetJavaEnv, JRIEnv*, (), (), getJavaEnv)
KELVO_BROWSER_FUNCTION(NPN_GetJavaPeer, void*, (NPP npp), (npp), getJavaPeer)
KELVO_BROWSER_FUNCTION(NPN_GetUrlNotify, NPError,
                       (NPP npp, const char* url, const char* target, void* notifyData),
                       (npp, url, target, notifyData), geturlnotify)
KELVO_BROWSER_FUNCTION(NPN_PostUrlNotify, NPError,
                       (NPP npp, const char* url, const char* target, uint32_t len, const char* buf,
                        NPBool file, void* notifyData),
                       (npp, url, target, len, buf, file, notifyData), posturlnotify)
KELVO_BROWSER_FUNCTION(NPN_GetValue, NPError, (NPP npp, NPNVariable variable, void* value),
                       (npp, variable, value), getvalue)
KELVO_BROWSER_FUNCTION(NPN_SetValue, NPError, (NPP npp, NPPVariable variable, void* value),
                       (npp, variable, value), setvalue)
KELVO_BROWSER_FUNCTION(NPN_InvalidateRect, void, (NPP npp, NPRect* rect), (npp, rect),
                       invalidaterect)
KELVO_BROWSER_FUNCTION(NPN_InvalidateRegion, void, (NPP npp, NPRegion region), (npp, region),
                       invalidateregion)
KELVO_BROWSER_FUNCTION(NPN_ForceRedraw, void, (NPP npp), (npp), forceredraw)
// clang-format on

#undef KELVO_BROWSER_FUNCTION
