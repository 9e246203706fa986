// One hold on the inbound queue: messages of this type and id stay queued
// while the entry exists (a waiter keeps its reply for itself).
#ifndef KELVO_WIRE_HOLDENTRY_H
#define KELVO_WIRE_HOLDENTRY_H

#include <stdint.h>

#include "kelvo/messagetype.h"

namespace kelvo {

struct holdEntry {
    holdEntry* mNext = nullptr;
    int32_t mId = 0;
    messageType mType = msgUnset;
};

} // namespace kelvo

#endif
