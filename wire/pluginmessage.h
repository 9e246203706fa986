// One protocol message: id, type and a payload made of a chain of data items.
// Integers are appended and read little-endian one byte at a time; reads take
// any byte offset, even where a value straddles two items.
#ifndef KELVO_WIRE_PLUGINMESSAGE_H
#define KELVO_WIRE_PLUGINMESSAGE_H

#include <stdint.h>

#include "kelvo/messagetype.h"
#include "wire/dataitem.h"

namespace kelvo {

class pluginMessage {
public:
    pluginMessage();
    ~pluginMessage();
    pluginMessage(const pluginMessage&) = delete;
    pluginMessage& operator=(const pluginMessage&) = delete;

    void clear();
    bool insertMessage(pluginMessage* other);
    void removeFromList();

    dataItem* newDataItem(int size);
    bool appendUint8(int v);
    bool appendInt8(int v);
    bool appendUint16(int v);
    bool appendInt16(int v);
    bool appendUint32(int v);
    bool appendInt32(int v);
    bool appendCStringPtr(const char* s);
    bool appendDataPtr(const void* p, int n);
    bool appendDataPtrTakeOwnership(void* p, int n);
    bool appendMessageData(pluginMessage& other);

    int getDataLength() const;
    bool getDataIndexed(int index, void** data, int* length) const;
    unsigned char* getDataPtrOffset(unsigned int offset, int* available);
    bool isDataContiguous(int from, int to);
    int getUint8(int offset);
    int getInt8(int offset);
    int getUint16(int offset);
    int getInt16(int offset);
    uint32_t getUint32(int offset);
    int32_t getInt32(int offset);

    int32_t mId;
    int32_t mType; // a messageType; only the low 16 bits travel
    dataItem* mFirstItem;
    pluginMessage* mNext;
    pluginMessage* mPrev;

private:
    void releaseItems();
    // Reads n (2 or 4) bytes at offset into out; false when any is missing.
    bool gatherBytes(int offset, int n, unsigned char* out);

    dataItem* mLastItem;
    mutable dataItem* mIndexCursorItem;
    mutable int32_t mIndexCursorIndex;
    dataItem* mOffsetCursorItem;
    uint32_t mOffsetCursorBase;
};

} // namespace kelvo

#endif
