// What the message list (wire/messagelist.h) says, made into code: the
// payload offset of every field, the fixed size of every payload and reply,
// and a row per message and per field for the code that describes payloads
// (the trace, the replayer) or asks what a type is (answered, instance id).
//
//   layout::msgNppSetWindow::width         payload offset of a field
//   layout::msgNppSetWindow::fixedBytes    bytes up to the first field whose
//                                          size varies (the whole payload
//                                          when none does)
//   layout::msgNppNewStream::reply::typeCode, ...::reply::fixedBytes
//
// A field behind one of variable size has no fixed offset: its constant is
// kVaries, and the code that reads it counts from the last fixed field.
#ifndef KELVO_WIRE_MESSAGELAYOUT_H
#define KELVO_WIRE_MESSAGELAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "kelvo/messagetype.h"

namespace kelvo {

// The offset of a field whose place depends on what comes before it.
constexpr size_t kVaries = SIZE_MAX;

namespace messageTable {

enum direction { toHost, toBrowser, bothWays };
enum positionBase { noPositions, fromType, fromPayload };
enum class fieldKind {
    instanceId,
    u8,
    u16,
    i16,
    u32,
    i32,
    position,
    padding8,
    string,
    stringAt,
    bytes,
    positionList,
    byteRanges
};

// The bytes a field of this kind takes, kVaries when that depends on the
// payload.
constexpr size_t bytesOf(fieldKind kind)
{
    switch (kind) {
    case fieldKind::u8: return 1;
    case fieldKind::instanceId:
    case fieldKind::u16:
    case fieldKind::i16: return 2;
    case fieldKind::u32:
    case fieldKind::i32:
    case fieldKind::position: return 4;
    case fieldKind::padding8: return 8;
    default: return kVaries;
    }
}

// One entry of a byteRanges field: i32 offset, u32 length.
constexpr size_t kRangeOffset = 0;
constexpr size_t kRangeLength = bytesOf(fieldKind::i32);
constexpr size_t kRangeBytes = kRangeLength + bytesOf(fieldKind::u32);
// One entry of a positionList field.
constexpr size_t kPositionBytes = bytesOf(fieldKind::position);

struct messageRow {
    int type;
    const char* name;
    direction way;
    bool answered;
    positionBase positions;
    const char* rest;      // what follows the payload's fixed fields
    const char* replyRest; // and the reply's
};

struct fieldRow {
    int type;
    bool reply;
    fieldKind kind;
    const char* name;
    const char* label;
};

constexpr bool answered = true;
constexpr bool unanswered = false;

inline constexpr messageRow kMessages[] = {
#define KELVO_MESSAGE(name, code, way, answers, positions, rest, replyRest) \
    {code, #name, way, answers, positions, rest, replyRest},
#include "wire/messagelist.h"
};
constexpr size_t kMessageCount = sizeof kMessages / sizeof kMessages[0];

inline constexpr fieldRow kFields[] = {
#define KELVO_FIELD(message, name, kind, label) {message, false, fieldKind::kind, #name, label},
#define KELVO_REPLY_FIELD(message, name, kind, label) {message, true, fieldKind::kind, #name, label},
#include "wire/messagelist.h"
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The index of each field in kFields.
enum fieldIndex {
#define KELVO_FIELD(message, name, kind, label) message##_##name,
#define KELVO_REPLY_FIELD(message, name, kind, label) message##_reply_##name,
#include "wire/messagelist.h"
};

// The offset of kFields[index] in its payload or reply.
constexpr size_t offsetOf(size_t index)
{
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i) {
        const fieldRow& f = kFields[i];
        if (f.type != kFields[index].type || f.reply != kFields[index].reply)
            continue;
        if (bytesOf(f.kind) == kVaries)
            return kVaries;
        offset += bytesOf(f.kind);
    }
    return offset;
}

// The bytes of a payload (reply: of its reply) up to its first field of
// variable size.
constexpr size_t fixedBytesOf(int type, bool reply)
{
    size_t bytes = 0;
    for (size_t i = 0; i < kFieldCount; ++i) {
        const fieldRow& f = kFields[i];
        if (f.type != type || f.reply != reply)
            continue;
        if (bytesOf(f.kind) == kVaries)
            break;
        bytes += bytesOf(f.kind);
    }
    return bytes;
}

// The number of fields of a payload (reply: of its reply), and the index in
// kFields of its k-th one.
constexpr size_t fieldCount(int type, bool reply)
{
    size_t n = 0;
    for (size_t i = 0; i < kFieldCount; ++i)
        n += kFields[i].type == type && kFields[i].reply == reply ? 1 : 0;
    return n;
}

constexpr size_t nthField(int type, bool reply, size_t k)
{
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i].type == type && kFields[i].reply == reply && k-- == 0)
            return i;
    }
    return kVaries;
}

// The index of the type's row in kMessages, kMessageCount when it has none.
// (Indices, not pointers: the sanitizer build cannot evaluate a pointer test
// at compile time.)
constexpr size_t rowOf(int type)
{
    for (size_t i = 0; i < kMessageCount; ++i) {
        if (kMessages[i].type == type)
            return i;
    }
    return kMessageCount;
}

// The type's row, null when the list does not know the type.
inline const messageRow* find(int type)
{
    const size_t i = rowOf(type);
    return i < kMessageCount ? &kMessages[i] : nullptr;
}

// Whether a msgReturnValue answers messages of this type.
constexpr bool isAnswered(int type)
{
    return rowOf(type) < kMessageCount && kMessages[rowOf(type)].answered;
}

// What a position field of the type holds for payload offset 0.
constexpr uint32_t positionBias(int type)
{
    return rowOf(type) < kMessageCount && kMessages[rowOf(type)].positions == fromType ? 2 : 0;
}

// The payload offset of the type's instance id, kVaries when it has none.
constexpr size_t instanceIdOffset(int type)
{
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i].type == type && !kFields[i].reply && kFields[i].kind == fieldKind::instanceId)
            return offsetOf(i);
    }
    return kVaries;
}

// Every request of either end but msgNppNew starts with its instance id,
// when it has one.
constexpr bool instanceIdsLead()
{
    for (size_t i = 0; i < kMessageCount; ++i) {
        const int type = kMessages[i].type;
        const size_t at = instanceIdOffset(type);
        if (type != msgNppNew && at != kVaries && at != 0)
            return false;
    }
    return true;
}

// No two rows of the list share a code.
constexpr bool codesAreUnique()
{
    for (size_t i = 0; i < kMessageCount; ++i) {
        if (rowOf(kMessages[i].type) != i)
            return false;
    }
    return true;
}
static_assert(codesAreUnique(), "two messages of wire/messagelist.h have one code");

} // namespace messageTable

// Where a request but msgNppNew holds its instance id, if it has one.
constexpr size_t kLeadingInstanceId = 0;
static_assert(messageTable::instanceIdsLead(), "a request whose instance id does not lead");

// The offsets and sizes, by message and field.
namespace layout {
#define KELVO_MESSAGE(name, code, way, answers, positions, rest, replyRest) \
    namespace name { \
    constexpr size_t fixedBytes = messageTable::fixedBytesOf(code, false); \
    constexpr uint32_t positionBias = messageTable::positionBias(code); \
    namespace reply { \
    constexpr size_t fixedBytes = messageTable::fixedBytesOf(code, true); \
    } \
    }
#define KELVO_FIELD(message, name, kind, label) \
    namespace message { \
    constexpr size_t name = messageTable::offsetOf(messageTable::message##_##name); \
    }
#define KELVO_REPLY_FIELD(message, name, kind, label) \
    namespace message { \
    namespace reply { \
    constexpr size_t name = messageTable::offsetOf(messageTable::message##_reply_##name); \
    } \
    }
#include "wire/messagelist.h"
} // namespace layout

// kelvo/messagetype.h's codes are the list's.
#define KELVO_MESSAGE(name, code, way, answers, positions, rest, replyRest) \
    static_assert(name == code, "kelvo/messagetype.h and wire/messagelist.h differ on " #name);
#include "wire/messagelist.h"

} // namespace kelvo

#endif
