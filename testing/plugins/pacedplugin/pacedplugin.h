// Interface of the paced test plugin: the test sets how readily the plugin
// takes stream data and is handed every stream call it receives.
#ifndef KELVO_PACEDPLUGIN_H
#define KELVO_PACEDPLUGIN_H

#include <stdint.h>

#include "npapi/npapi.h"

extern "C" {

enum pacedCallKind { pacedNewStream = 1, pacedWriteReady, pacedWrite, pacedDestroyStream, pacedUrlNotify };

struct pacedCall {
    int kind;
    NPP npp;
    NPStream* stream;
    // The stream record as the plugin saw it during the call (url text copied).
    void* pdata;
    void* ndata;
    const char* urlPointer;
    char url[256];
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
    // NewStream arguments.
    char type[32];
    NPBool seekable;
    uint16_t stype;
    // Write arguments; data is the plugin's copy, valid until pacedConfigure.
    int32_t offset;
    int32_t len;
    const char* data;
    // DestroyStream and URLNotify.
    NPReason reason;
    // What the plugin answered (NPError, ready count or bytes taken).
    int32_t result;
};

struct pacedConfig {
    int32_t maxPerWrite;    // most bytes taken per NPP_Write; 0 = all offered
    uint64_t readyZeroMask; // bit n: the n-th NPP_WriteReady call (from 0) answers 0,
                            // the others answer 7 (less than NPP_Write takes)
    int writeZeroAt;        // index of the NPP_Write call that takes nothing; -1 = none
    uint64_t refuseMask;    // bit n: the n-th NPP_NewStream call is refused
    // Called with each call as it happens, from inside the plugin call.
    void (*onCall)(const pacedCall* call, void* context);
    void* context;
};

// Exported as pacedConfigure: sets the behaviour and restarts the counts;
// releases the copies of earlier writes.
typedef void (*pacedConfigureFunc)(const pacedConfig* config);
}

#endif
