// One piece of a message payload: either a buffer the message owns or bytes
// it merely borrows.
#ifndef KELVO_WIRE_DATAITEM_H
#define KELVO_WIRE_DATAITEM_H

#include <stdint.h>

namespace kelvo {

struct dataItem {
    // Payload bytes in this item; -1 marks a NUL-terminated string that has
    // not been measured yet (its length then counts the NUL).
    int32_t mLength = 0;
    // Size of the owned buffer; 0 or less means the bytes are borrowed.
    int32_t mAllocated = 0;
    unsigned char* mData = nullptr;
    dataItem* mNext = nullptr;
};

} // namespace kelvo

#endif
