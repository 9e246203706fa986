#include "wire/pluginmessage.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "wire/littleendian.h"

namespace kelvo {

namespace {

// The length of an item as the payload counts it. An unmeasured string is
// measured here once (its NUL included) and the result kept in the item.
// Any other negative length is nonsense and counts as empty, so that no
// walk can step backwards.
int32_t itemLength(dataItem* item)
{
    if (item->mLength == -1) {
        if (!item->mData) {
            item->mLength = 0;
            return 0;
        }
        size_t n = strlen(reinterpret_cast<const char*>(item->mData)) + 1;
        item->mLength = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
    return item->mLength < 0 ? 0 : item->mLength;
}

} // namespace

pluginMessage::pluginMessage()
    : mId(-1), mType(msgUnset), mFirstItem(nullptr), mNext(nullptr), mPrev(nullptr), mLastItem(nullptr),
      mIndexCursorItem(nullptr), mIndexCursorIndex(0), mOffsetCursorItem(nullptr), mOffsetCursorBase(0)
{
}

pluginMessage::~pluginMessage()
{
    // Unlink first so that deleting a queued message keeps the queue whole.
    removeFromList();
    releaseItems();
}

void pluginMessage::releaseItems()
{
    dataItem* item = mFirstItem;
    while (item) {
        dataItem* next = item->mNext;
        if (item->mAllocated > 0)
            free(item->mData);
        delete item;
        item = next;
    }
    mFirstItem = nullptr;
    mLastItem = nullptr;
    mIndexCursorItem = nullptr;
    mIndexCursorIndex = 0;
    mOffsetCursorItem = nullptr;
    mOffsetCursorBase = 0;
}

void pluginMessage::clear()
{
    releaseItems();
    mId = -1;
    mType = msgUnset;
}

bool pluginMessage::insertMessage(pluginMessage* other)
{
    // Linking a message after itself would tie it into a loop.
    if (!other || other == this)
        return false;
    other->removeFromList();
    other->mNext = mNext;
    other->mPrev = this;
    if (mNext)
        mNext->mPrev = other;
    mNext = other;
    return true;
}

void pluginMessage::removeFromList()
{
    if (mPrev)
        mPrev->mNext = mNext;
    if (mNext)
        mNext->mPrev = mPrev;
    mNext = nullptr;
    mPrev = nullptr;
}

dataItem* pluginMessage::newDataItem(int size)
{
    if (size < 0)
        return nullptr;
    // The buffer is allocated before anything is linked, so a failure leaves
    // the message exactly as it was.
    unsigned char* buffer = nullptr;
    if (size > 0) {
        buffer = static_cast<unsigned char*>(malloc(size));
        if (!buffer)
            return nullptr;
    }
    dataItem* item = new (std::nothrow) dataItem;
    if (!item) {
        free(buffer);
        return nullptr;
    }
    item->mNext = nullptr;
    item->mLength = 0;
    item->mAllocated = size;
    item->mData = buffer;

    if (mLastItem) {
        mLastItem->mNext = item;
    } else {
        mFirstItem = item;
        mIndexCursorItem = item;
        mIndexCursorIndex = 0;
    }
    mLastItem = item;
    return item;
}

bool pluginMessage::appendUint8(int v)
{
    dataItem* item = newDataItem(1);
    if (!item)
        return false;
    item->mLength = 1;
    item->mData[0] = static_cast<unsigned char>(v & 0xff);
    return true;
}

bool pluginMessage::appendInt8(int v)
{
    return appendUint8(v);
}

bool pluginMessage::appendUint16(int v)
{
    dataItem* item = newDataItem(2);
    if (!item)
        return false;
    item->mLength = 2;
    storeLe16(item->mData, static_cast<uint32_t>(v));
    return true;
}

bool pluginMessage::appendInt16(int v)
{
    return appendUint16(v);
}

bool pluginMessage::appendUint32(int v)
{
    dataItem* item = newDataItem(4);
    if (!item)
        return false;
    item->mLength = 4;
    storeLe32(item->mData, static_cast<uint32_t>(v));
    return true;
}

bool pluginMessage::appendInt32(int v)
{
    return appendUint32(v);
}

bool pluginMessage::appendCStringPtr(const char* s)
{
    return appendDataPtr(s, -1);
}

bool pluginMessage::appendDataPtr(const void* p, int n)
{
    // -1 is the unmeasured string; any other negative length has no meaning.
    if (n < -1)
        return false;
    dataItem* item = newDataItem(0);
    if (!item)
        return false;
    item->mLength = n;
    item->mData = static_cast<unsigned char*>(const_cast<void*>(p));
    return true;
}

bool pluginMessage::appendDataPtrTakeOwnership(void* p, int n)
{
    // A negative length would make the buffer borrowed and leak it; the
    // caller keeps it instead.
    if (n < 0)
        return false;
    dataItem* item = newDataItem(0);
    if (!item)
        return false;
    item->mLength = n;
    item->mAllocated = n;
    item->mData = static_cast<unsigned char*>(p);
    return true;
}

bool pluginMessage::appendMessageData(pluginMessage& other)
{
    // Stop at the item that was last when we started: appending a message to
    // itself must not chase its own new items.
    dataItem* last = other.mLastItem;
    for (dataItem* item = other.mFirstItem; item; item = item->mNext) {
        if (!appendDataPtr(item->mData, item->mLength))
            return false;
        if (item == last)
            break;
    }
    return true;
}

int pluginMessage::getDataLength() const
{
    int64_t total = 0;
    for (dataItem* item = mFirstItem; item; item = item->mNext)
        total += itemLength(item);
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

bool pluginMessage::getDataIndexed(int index, void** data, int* length) const
{
    if (index < 0)
        return false;
    dataItem* item = mFirstItem;
    int at = 0;
    if (mIndexCursorItem && index >= mIndexCursorIndex) {
        item = mIndexCursorItem;
        at = mIndexCursorIndex;
    }
    while (item && at < index) {
        item = item->mNext;
        ++at;
    }
    if (!item)
        return false;
    mIndexCursorItem = item;
    mIndexCursorIndex = at;
    int len = itemLength(item);
    if (data)
        *data = item->mData;
    if (length)
        *length = len;
    return true;
}

unsigned char* pluginMessage::getDataPtrOffset(unsigned int offset, int* available)
{
    dataItem* item = mFirstItem;
    uint64_t base = 0;
    if (mOffsetCursorItem && offset >= mOffsetCursorBase) {
        item = mOffsetCursorItem;
        base = mOffsetCursorBase;
    }
    for (; item; item = item->mNext) {
        uint64_t len = static_cast<uint64_t>(itemLength(item));
        if (base + len > offset) {
            uint64_t into = offset - base;
            mOffsetCursorItem = item;
            mOffsetCursorBase = static_cast<uint32_t>(base);
            if (available)
                *available = static_cast<int>(len - into);
            return item->mData + into;
        }
        base += len;
        // Bases past 32 bits cannot hold a 32-bit offset.
        if (base > UINT32_MAX)
            break;
    }
    return nullptr;
}

bool pluginMessage::isDataContiguous(int from, int to)
{
    int available = 0;
    if (!getDataPtrOffset(static_cast<unsigned int>(from), &available))
        return false;
    return static_cast<int64_t>(available) >= static_cast<int64_t>(to) - from;
}

bool pluginMessage::gatherBytes(int offset, int n, unsigned char* out)
{
    int got = 0;
    while (got < n) {
        int available = 0;
        unsigned char* p = getDataPtrOffset(static_cast<unsigned int>(offset) + got, &available);
        if (!p)
            return false;
        int take = available < n - got ? available : n - got;
        memcpy(out + got, p, take);
        got += take;
    }
    return true;
}

int pluginMessage::getUint8(int offset)
{
    unsigned char* p = getDataPtrOffset(static_cast<unsigned int>(offset), nullptr);
    return p ? *p : 0;
}

int pluginMessage::getInt8(int offset)
{
    return static_cast<int8_t>(getUint8(offset));
}

int pluginMessage::getUint16(int offset)
{
    unsigned char b[2];
    if (!gatherBytes(offset, 2, b))
        return 0;
    return loadLe16(b);
}

int pluginMessage::getInt16(int offset)
{
    return static_cast<int16_t>(getUint16(offset));
}

uint32_t pluginMessage::getUint32(int offset)
{
    unsigned char b[4];
    if (!gatherBytes(offset, 4, b))
        return 0;
    return loadLe32(b);
}

int32_t pluginMessage::getInt32(int offset)
{
    return static_cast<int32_t>(getUint32(offset));
}

} // namespace kelvo
