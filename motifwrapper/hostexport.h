// Marks the plain browser-side entry points that the host executable exports,
// for plugin libraries that bind NPN_* functions by name instead of through
// the browser-function table.
#ifndef KELVO_HOSTEXPORT_H
#define KELVO_HOSTEXPORT_H

#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))

#endif
