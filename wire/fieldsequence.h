// A message's fields read and written in the order wire/messagelist.h
// lists them, each by its kind: what wire/protocol.cpp builds its plain
// payloads from. A call names the message type and gives one value (to
// write) or one pointer (to read) per field, from the first field on;
// kSkip (or skipField{}) stands for a field the caller neither gives nor
// wants.
//
//   browser side, on byte vectors:   buildRequest, buildReply (every field),
//                                    getRequestFields, getReplyFields (the
//                                    leading fixed ones, strictly: false at
//                                    the first that is not there)
//   host side, on pluginMessages:    writeRequest, writeReply (every field),
//                                    readRequestFields (the leading fixed
//                                    ones, leniently: the caller has checked
//                                    the length)
#ifndef KELVO_WIRE_FIELDSEQUENCE_H
#define KELVO_WIRE_FIELDSEQUENCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <type_traits>
#include <utility>

#include "kelvo/records.h"
#include "npapi/npapi.h"
#include "wire/littleendian.h"
#include "wire/messagelayout.h"
#include "wire/pluginmessage.h"

namespace kelvo {

namespace fieldSequence {

inline void putString(byteVector& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

inline void putBytes(byteVector& out, const byteVector& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Bounds-checked reads of a received payload: false when the field does not
// lie wholly inside it.
inline bool get8(const byteVector& in, size_t at, uint8_t* v)
{
    if (at >= in.size())
        return false;
    *v = in[at];
    return true;
}

inline bool get16(const byteVector& in, size_t at, uint16_t* v)
{
    if (at + 2 > in.size())
        return false;
    *v = loadLe16(in.data() + at);
    return true;
}

inline bool get32(const byteVector& in, size_t at, uint32_t* v)
{
    if (at + 4 > in.size())
        return false;
    *v = loadLe32(in.data() + at);
    return true;
}

using messageTable::fieldKind;

struct skipField {};
inline skipField* const kSkip = nullptr;

template <int type, bool reply>
constexpr fieldKind kindOfField(size_t k)
{
    return messageTable::kFields[messageTable::nthField(type, reply, k)].kind;
}

template <int type, bool reply>
constexpr size_t offsetOfField(size_t k)
{
    return messageTable::offsetOf(messageTable::nthField(type, reply, k));
}

constexpr bool isTwoBytes(fieldKind k)
{
    return k == fieldKind::instanceId || k == fieldKind::u16 || k == fieldKind::i16;
}

constexpr bool isFourBytes(fieldKind k)
{
    return k == fieldKind::u32 || k == fieldKind::i32 || k == fieldKind::position;
}

template <fieldKind kind, typename T>
void putField(byteVector& out, const T& value)
{
    if constexpr (kind == fieldKind::u8) {
        out.push_back(static_cast<uint8_t>(value));
    } else if constexpr (isTwoBytes(kind)) {
        appendLe16(out, static_cast<uint16_t>(value));
    } else if constexpr (isFourBytes(kind)) {
        appendLe32(out, static_cast<uint32_t>(value));
    } else if constexpr (kind == fieldKind::padding8) {
        out.insert(out.end(), 8, 0);
    } else if constexpr (kind == fieldKind::string || kind == fieldKind::stringAt) {
        putString(out, value);
    } else if constexpr (kind == fieldKind::bytes) {
        putBytes(out, value);
    } else {
        static_assert(sizeof(T) == 0, "a kind no plain builder writes");
    }
}

template <int type, bool reply, size_t... I, typename... T>
void putFields(byteVector& out, std::index_sequence<I...>, const T&... values)
{
    (putField<kindOfField<type, reply>(I)>(out, values), ...);
}

// A browser request of the given type, every field given.
template <int type, typename... T>
wireMessage buildRequest(size_t room, const T&... values)
{
    static_assert(sizeof...(T) == messageTable::fieldCount(type, false), "one value a field");
    wireMessage m{type, {}};
    m.payload.reserve(room);
    putFields<type, false>(m.payload, std::index_sequence_for<T...>(), values...);
    return m;
}

// The browser's reply to a host request of the given type.
template <int type, typename... T>
byteVector buildReply(size_t room, const T&... values)
{
    static_assert(sizeof...(T) == messageTable::fieldCount(type, true), "one value a field");
    byteVector p;
    p.reserve(room);
    putFields<type, true>(p, std::index_sequence_for<T...>(), values...);
    return p;
}

// Reads one fixed field; false when it does not lie inside the payload, and
// *value is then left alone.
template <fieldKind kind, typename T>
bool getField(const byteVector& in, size_t at, T* value)
{
    if constexpr (std::is_same<T, skipField>::value) {
        return true;
    } else if constexpr (kind == fieldKind::u8) {
        uint8_t v = 0;
        if (!get8(in, at, &v))
            return false;
        *value = static_cast<T>(v);
        return true;
    } else if constexpr (isTwoBytes(kind)) {
        uint16_t v = 0;
        if (!get16(in, at, &v))
            return false;
        *value = kind == fieldKind::i16 ? static_cast<T>(static_cast<int16_t>(v)) : static_cast<T>(v);
        return true;
    } else if constexpr (isFourBytes(kind)) {
        uint32_t v = 0;
        if (!get32(in, at, &v))
            return false;
        *value = kind == fieldKind::i32 ? static_cast<T>(static_cast<int32_t>(v)) : static_cast<T>(v);
        return true;
    } else {
        static_assert(sizeof(T) == 0, "a kind with no fixed place");
    }
}

template <int type, bool reply, size_t... I, typename... T>
bool getFields(const byteVector& in, std::index_sequence<I...>, T*... values)
{
    return (getField<kindOfField<type, reply>(I)>(in, offsetOfField<type, reply>(I), values) && ...);
}

// The leading fields of a payload (reply) of the given type, in order,
// stopping at the first that is not there.
template <int type, typename... T>
bool getRequestFields(const byteVector& in, T*... values)
{
    return getFields<type, false>(in, std::index_sequence_for<T...>(), values...);
}

template <int type, typename... T>
bool getReplyFields(const byteVector& in, T*... values)
{
    return getFields<type, true>(in, std::index_sequence_for<T...>(), values...);
}

// The data of a `bytes` field, and the records of a `byteRanges` field, as
// writeFields takes them.
struct bytesRef {
    const void* data;
    int length;
};

struct rangesRef {
    const NPByteRange* list;
    int count;
};

// Reads one fixed field of a received message as the host always has: the
// caller has checked the length, and a field past the end reads as 0.
template <fieldKind kind, typename T>
void readField(pluginMessage& m, size_t at, T* value)
{
    const int offset = static_cast<int>(at);
    if constexpr (std::is_same<T, skipField>::value) {
        return;
    } else if constexpr (kind == fieldKind::u8) {
        *value = static_cast<T>(m.getUint8(offset));
    } else if constexpr (kind == fieldKind::i16) {
        *value = static_cast<T>(m.getInt16(offset));
    } else if constexpr (isTwoBytes(kind)) {
        *value = static_cast<T>(m.getUint16(offset));
    } else if constexpr (kind == fieldKind::i32) {
        *value = static_cast<T>(m.getInt32(offset));
    } else if constexpr (isFourBytes(kind)) {
        *value = static_cast<T>(m.getUint32(offset));
    } else {
        static_assert(sizeof(T) == 0, "a kind with no fixed place");
    }
}

template <int type, size_t... I, typename... T>
void readFields(pluginMessage& m, std::index_sequence<I...>, T*... values)
{
    (readField<kindOfField<type, false>(I)>(m, offsetOfField<type, false>(I), values), ...);
}

// The leading fields of a browser request of the given type, in order.
template <int type, typename... T>
void readRequestFields(pluginMessage& m, T*... values)
{
    readFields<type>(m, std::index_sequence_for<T...>(), values...);
}

// Appends one field of the given kind; every kind takes one value.
template <messageTable::fieldKind kind, typename T>
bool appendField(pluginMessage& m, const T& value)
{
    using K = messageTable::fieldKind;
    if constexpr (kind == K::u8) {
        return m.appendUint8(static_cast<int>(value));
    } else if constexpr (kind == K::instanceId || kind == K::u16 || kind == K::i16) {
        return m.appendUint16(static_cast<int>(value));
    } else if constexpr (kind == K::u32 || kind == K::i32 || kind == K::position) {
        return m.appendUint32(static_cast<int>(value));
    } else if constexpr (kind == K::string) {
        return m.appendCStringPtr(value);
    } else if constexpr (kind == K::stringAt) {
        // Only there when its position field says so.
        return !value || m.appendCStringPtr(value);
    } else if constexpr (kind == K::bytes) {
        return m.appendDataPtr(value.data, value.length);
    } else {
        static_assert(kind == K::byteRanges, "a kind the host does not write");
        bool ok = true;
        int written = 0;
        for (const NPByteRange* r = value.list; r && written < value.count; r = r->next, ++written) {
            ok = m.appendInt32(r->offset) && ok;
            ok = m.appendUint32(static_cast<int>(r->length)) && ok;
        }
        return ok;
    }
}

template <int type, bool reply, size_t... I, typename... T>
bool appendFields(pluginMessage& m, std::index_sequence<I...>, const T&... values)
{
    using messageTable::kFields;
    using messageTable::nthField;
    bool ok = true;
    ((ok = appendField<kFields[nthField(type, reply, I)].kind>(m, values) && ok), ...);
    return ok;
}

// A host request of the given type: one value per field of the list, in its
// order. Every field is appended even when one fails.
template <int type, typename... T>
bool writeRequest(pluginMessage& request, const T&... values)
{
    static_assert(sizeof...(T) == messageTable::fieldCount(type, false), "one value a field");
    request.mType = type;
    return appendFields<type, false>(request, std::index_sequence_for<T...>(), values...);
}

// The host's reply to a browser request of the given type.
template <int type, typename... T>
bool writeReply(pluginMessage& reply, const T&... values)
{
    static_assert(sizeof...(T) == messageTable::fieldCount(type, true), "one value a field");
    return appendFields<type, true>(reply, std::index_sequence_for<T...>(), values...);
}

} // namespace fieldSequence

} // namespace kelvo

#endif
