// The host protocol of both ends: the code of each end that writes and
// reads every message type's payload. The layouts themselves are declared
// once, in wire/messagelist.h, and every offset used here comes from it
// (wire/messagelayout.h); the diagrams below show them for the reader.
//
// The browser's half works on byte vectors: builders turn a typed browser
// request into its payload bytes; parsers turn a payload that came from the
// host (a reply to a browser request, or one of the host's own requests)
// into a typed record.
//
// The host's half works on the pluginMessage it sends or received: read*
// functions take a browser request or a reply apart into a view whose
// strings and bytes point into the message (no copy, no allocation), and
// write* functions append a host request or a reply to a message. The
// host's readers are lenient where the host has always been: they say which
// fields were there and leave the answer to the caller.
//
// Conventions of every payload: integers little-endian; strings end with a
// NUL that travels with them. Positions in the browser's requests count from
// the message's type field, two bytes before the payload (position = payload
// offset + 2). The host's requests use that rule in msgNpnGetUrl and
// msgNpnPostUrl only; msgNpnGetUrlNotify, msgNpnPostUrlNotify and
// msgNpnNewStream give plain payload offsets.
//
// Host request parsers are strict: they return false unless the payload has
// exactly the layout of its type (every position where the layout puts it,
// every string ending where the next field begins, no byte left over). The
// record is still filled as far as it could be read.
//
// A string the host reads must start inside the payload and end inside the
// part of the message it starts in, unless that part runs to the end of the
// payload: the receive buffer's guard bytes then end it.
#ifndef KELVO_WIRE_PROTOCOL_H
#define KELVO_WIRE_PROTOCOL_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/messagetype.h"
#include "kelvo/records.h"
#include "npapi/npapi.h"
#include "wire/pluginmessage.h"

namespace kelvo {

// The instance id at the start of a browser request, -1 when the payload is
// too short to hold one.
int readInstanceId(pluginMessage& message);

// ---------------------------------------------------------------------------
// Browser requests and their replies.

// msgQuit (3): empty payload, never answered.
wireMessage buildQuit();

// msgNppNew (38)
//   0   u16  mode
//   2   u16  instance id
//   4   i16  argc
//   6   u32  saved-data length
//   10  u32  position of the MIME type
//   14  u32  x argc  positions of the names (0: null name)
//   ..  u32  x argc  positions of the values (0: null value)
//   ..  u32  position of the saved data (0 when there is none)
//   ..  MIME type, names, values (strings in index order), saved bytes
// Reply: u16, 0 when the instance was made, 1 when not.
wireMessage buildNppNew(const nppNewRequest& request);
bool parseNppNewReply(const byteVector& reply, uint16_t* result);
// The host's reading: false when no instance can be made of it (a negative
// argc, or no readable MIME type string). The saved data are the bytes that
// really follow their position, at most the announced length.
struct nppNewView {
    uint16_t mode = 0;
    uint16_t instanceId = 0;
    int argc = 0;
    const char* mimeType = nullptr;
    const unsigned char* savedData = nullptr; // null: none
    int32_t savedLength = 0;
};
bool readNppNew(pluginMessage& message, nppNewView* view);
// Name and value of parameter index (< argc): null where the string is not
// readable, and a null value where its position is 0.
void readNppNewParameter(pluginMessage& message, int argc, int index, const char** name, const char** value);
bool writeNppNewReply(pluginMessage& reply, bool made);

// msgNppDestroy (32)
//   0   u16  instance id
// Reply: i32 N, then N saved bytes.
wireMessage buildNppDestroy(uint16_t instanceId);
bool parseNppDestroyReply(const byteVector& reply, byteVector* saved);
// The host's reply; the saved bytes are referenced, not copied.
bool writeNppDestroyReply(pluginMessage& reply, const void* saved, int32_t length);

// msgNppSetWindow (42)
//   0   u16  instance id
//   2   u32  browser-side X window (0 takes the window away)
//   6   8 bytes the host does not read, sent as zeros
//   14  u32  width
//   18  u32  height
// Reply: i16 NPError.
wireMessage buildNppSetWindow(const nppSetWindowRequest& request);
// Reads back a payload as sent (the session keeps the last one of each
// instance): false when it is too short for the fields the host reads.
bool parseNppSetWindow(const byteVector& payload, nppSetWindowRequest* request);
bool parseNppSetWindowReply(const byteVector& reply, NPError* error);
// The host's reading: false unless the payload runs past the height field.
bool readNppSetWindow(pluginMessage& message, nppSetWindowRequest* request);
bool writeNppSetWindowReply(pluginMessage& reply, NPError error);

// msgNppNewStream (39)
//   0   u16  instance id
//   2   u16  stream id
//   4   u32  end
//   8   u32  last modified
//   12  u8   seekable
//   13  u32  notify value
//   17  u32  position of the URL
//   21  MIME type, then the URL
// Reply: i16 NPError, u8 stream type code (streamTypeFromCode).
wireMessage buildNppNewStream(const nppNewStreamRequest& request);
bool parseNppNewStreamReply(const byteVector& reply, nppNewStreamReply* result);
// NPAPI stream type of a reply's type code: 0 NP_NORMAL, 1 NP_ASFILEONLY,
// 2 NP_ASFILE, 3 NP_SEEK; 0 for any other code.
int streamTypeFromCode(uint8_t code);
// The code of an NPAPI stream type, streamTypeFromCode's inverse (0 for a
// type it does not know).
uint8_t streamTypeCode(uint16_t stype);
// The host's reading, whose answers differ by what is missing.
enum hostReadResult {
    hostReadComplete,
    hostReadTooShort,   // fixed fields cut off, or the URL position past the end
    hostReadBadStrings, // the MIME type or the URL not readable where they lie
};
struct nppNewStreamView {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    uint32_t end = 0;
    uint32_t lastModified = 0;
    bool seekable = false;
    uint32_t notifyData = 0;
    const char* mimeType = nullptr;
    const char* url = nullptr;
};
hostReadResult readNppNewStream(pluginMessage& message, nppNewStreamView* view);
bool writeNppNewStreamReply(pluginMessage& reply, NPError error, uint8_t typeCode);

// msgNppWriteReady (47)
//   0   u16  instance id
//   2   u16  stream id
// Reply: i32, the bytes the plugin will take.
wireMessage buildNppWriteReady(uint16_t instanceId, uint16_t streamId);
// The host's reading: false when the stream id is cut off.
bool readNppWriteReady(pluginMessage& message, uint16_t* streamId);

// msgNppWrite (46)
//   0   u16  instance id
//   2   u16  stream id
//   4   i32  offset within the stream
//   8   i32  byte count
//   12  the data bytes
// Reply: i32, the bytes the plugin consumed or a negative value.
wireMessage buildNppWrite(const nppWriteRequest& request);
// The i32 replies of msgNppWriteReady and msgNppWrite.
bool parseInt32Reply(const byteVector& reply, int32_t* value);
// The host's reading: false when the fixed fields are cut off. The data
// point into the message, null when they do not lie in one piece of it;
// the count is never more than the bytes that are there.
struct nppWriteView {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    int32_t offset = 0;
    int32_t count = 0;
    const unsigned char* data = nullptr;
};
bool readNppWrite(pluginMessage& message, nppWriteView* view);
// The host's i32 replies of msgNppWriteReady and msgNppWrite.
bool writeInt32Reply(pluginMessage& reply, int32_t value);

// msgNppStreamAsFile (44), never answered
//   0   u16  instance id
//   2   u16  stream id
//   4   file name
wireMessage buildNppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName);
// The host's reading: false when nothing follows the stream id; the file
// name is null when it is not readable.
struct nppStreamAsFileView {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    const char* fileName = nullptr;
};
bool readNppStreamAsFile(pluginMessage& message, nppStreamAsFileView* view);

// msgNppDestroyStream (33)
//   0   u16  instance id
//   2   u16  stream id
//   4   u16  reason, handed to the plugin unchanged
// Reply: u16 NPError.
wireMessage buildNppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason);
bool parseNppDestroyStreamReply(const byteVector& reply, uint16_t* error);
// The host's reading: false unless the payload runs past the reason field.
struct nppDestroyStreamView {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    int16_t reason = 0;
};
bool readNppDestroyStream(pluginMessage& message, nppDestroyStreamView* view);
bool writeNppDestroyStreamReply(pluginMessage& reply, int error);

// msgNppUrlNotify (45), never answered
//   0   u16  instance id
//   2   u16  reason code: 0 done, 1 user break, 2 or more network error
//   4   u32  notify value, as the host sent it in its notify request
//   8   URL
wireMessage buildNppUrlNotify(const nppUrlNotifyRequest& request);
// The reason code of an NPReason, and the NPReason of a code.
uint16_t urlNotifyCode(NPReason reason);
NPReason urlNotifyReason(uint16_t code);
// The host's reading: false when nothing follows the notify value; the URL
// is null when it is not readable.
struct nppUrlNotifyView {
    uint16_t instanceId = 0;
    uint16_t reasonCode = 0;
    uint32_t notifyData = 0;
    const char* url = nullptr;
};
bool readNppUrlNotify(pluginMessage& message, nppUrlNotifyView* view);

// ---------------------------------------------------------------------------
// The host's requests to the browser and the browser's replies.

// msgNpnGetUrl (68)
//   0   u16  instance id
//   2   u32  target position: U + 9 (offset + 2) with a target, else 0
//   6   URL (U bytes and its NUL)
//   U+7 target (only with a target)
// Reply: u16 NPError (an empty reply reads as 0).
bool parseNpnGetUrl(const byteVector& payload, npnGetUrl* request);
// The host's writing (target may be null); the reply as the host reads it:
// any reply counts, one too short for the error reads as 0.
bool writeNpnGetUrl(pluginMessage& request, uint16_t instanceId, const char* url, const char* target);
NPError readNpnGetUrlReply(pluginMessage& reply);

// msgNpnPostUrl (77)
//   0   u16  instance id
//   2   u8   file flag (0 or 1)
//   3   u32  target position: U + 18 (offset + 2) with a target, else 0
//   7   u32  data position: U + T + 18 (offset + 2)
//   11  u32  data length
//   15  URL
//   U+16  target (T bytes with its NUL, only with a target)
//   U+T+16  the data
// Reply: u16 NPError.
bool parseNpnPostUrl(const byteVector& payload, npnPostUrl* request);
// The host's writing; data are referenced, not copied. The reply of this
// and the other requests answered with a u16 NPError: false when shorter
// than two bytes.
bool writeNpnPostUrl(pluginMessage& request, uint16_t instanceId, const char* url, const char* target,
                     uint32_t length, const void* data, bool file);
bool readNpErrorReply(pluginMessage& reply, NPError* error);

// msgNpnGetUrlNotify (69)
//   0   u16  instance id
//   2   u32  notify value
//   6   u32  target position: U + 11 (plain offset) with a target, else 0
//   10  URL
//   U+11  target
// Reply: u16 NPError.
bool parseNpnGetUrlNotify(const byteVector& payload, npnGetUrlNotify* request);
bool writeNpnGetUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData, const char* url,
                          const char* target);

// msgNpnPostUrlNotify (78)
//   0   u16  instance id
//   2   u32  notify value
//   6   u32  target position: U + 20 (plain offset) with a target, else 0
//   10  u32  data length
//   14  u8   file flag (0 or 1)
//   15  u32  data position: U + T + 20 (plain offset)
//   19  URL
//   U+20  target
//   U+T+20  the data
// Reply: u16 NPError.
bool parseNpnPostUrlNotify(const byteVector& payload, npnPostUrlNotify* request);
bool writeNpnPostUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData, const char* url,
                           const char* target, uint32_t length, const void* data, bool file);

// msgNpnRequestRead (80)
//   0   u16  instance id
//   2   u16  stream id
//   4   u16  range count n
//   6+8k   i32  offset of range k
//   10+8k  u32  length of range k
// Reply: exactly 2 bytes, u16 NPError.
bool parseNpnRequestRead(const byteVector& payload, npnRequestRead* request);
// The host's writing: count is the length of the (finite) list. The reply
// is read only when it is exactly two bytes.
bool writeNpnRequestRead(pluginMessage& request, uint16_t instanceId, uint16_t streamId, int count,
                         const NPByteRange* ranges);
bool readNpnRequestReadReply(pluginMessage& reply, NPError* error);

// msgNpnNewStream (76)
//   0   u16  instance id
//   2   u32  target position: M + 7 (plain offset) with a target, else 0
//   6   MIME type (M bytes and its NUL)
//   M+7 target
// Reply: u16 NPError, u16 stream id chosen by the browser.
bool parseNpnNewStream(const byteVector& payload, npnNewStream* request);
bool writeNpnNewStream(pluginMessage& request, uint16_t instanceId, const char* mimeType, const char* target);
// False when the reply is shorter than four bytes.
bool readNpnNewStreamReply(pluginMessage& reply, NPError* error, uint16_t* streamId);

// msgNpnWrite (85)
//   0   u16  instance id
//   2   u16  stream id
//   4   i32  byte count n
//   8   n data bytes
// Reply: i32, the bytes the browser took or a negative error.
bool parseNpnWrite(const byteVector& payload, npnWrite* request);
// The same check and fields without the data (request->data is left empty).
bool parseNpnWriteFields(const byteVector& payload, npnWrite* request);
// The host's writing; the data are referenced, not copied. The reply is
// false when shorter than four bytes.
bool writeNpnWrite(pluginMessage& request, uint16_t instanceId, uint16_t streamId, int32_t count,
                   const void* data);
bool readNpnWriteReply(pluginMessage& reply, int32_t* taken);

// msgNpnDestroyStream (64)
//   0   u16  instance id
//   2   u16  stream id
//   4   u16  reason
// Reply: u16 NPError.
bool parseNpnDestroyStream(const byteVector& payload, npnDestroyStream* request);
bool writeNpnDestroyStream(pluginMessage& request, uint16_t instanceId, uint16_t streamId, uint16_t reason);

// msgNpnStatus (82), not answered
//   0   u16  instance id (1 when the plugin passed no usable instance)
//   2   status text
bool parseNpnStatus(const byteVector& payload, npnStatus* request);
bool writeNpnStatus(pluginMessage& request, uint16_t instanceId, const char* text);

// msgNpnUserAgent (83)
//   0   u16  instance id (1 when the plugin passed no usable instance)
// Reply: the text with its NUL.
bool parseNpnUserAgent(const byteVector& payload, npnUserAgent* request);
bool writeNpnUserAgent(pluginMessage& request, uint16_t instanceId);
// The text of the reply, pointing into it, and its length up to its NUL or
// the end; false for an empty reply or one not in one piece.
bool readNpnUserAgentReply(pluginMessage& reply, const char** text, size_t* length);

// msgNpnGetValue (70)
//   0   u16  instance id
//   2   u16  variable (4, 5 or 6)
// Reply: u16 NPError, u16 value length L, L value bytes.
bool parseNpnGetValue(const byteVector& payload, npnGetValue* request);
bool writeNpnGetValue(pluginMessage& request, uint16_t instanceId, uint16_t variable);
// False unless the reply holds its fixed fields and its L value bytes in one
// piece; the value points into the reply (null when L is 0).
bool readNpnGetValueReply(pluginMessage& reply, NPError* error, const unsigned char** value, int* valueLength);

// msgNpnReloadPlugins (79), not answered, no instance id
//   0   u8   reload pages (0 or 1)
bool parseNpnReloadPlugins(const byteVector& payload, npnReloadPlugins* request);
bool writeNpnReloadPlugins(pluginMessage& request, bool reloadPages);

// Reply payloads of the host's requests.
byteVector buildNpErrorReply(NPError error); // u16: GetUrl, PostUrl, the notify variants,
                                             // RequestRead, DestroyStream
byteVector buildNpnNewStreamReply(NPError error, uint16_t streamId);
byteVector buildNpnWriteReply(int32_t taken);
byteVector buildNpnUserAgentReply(const std::string& text);
byteVector buildNpnGetValueReply(NPError error, const byteVector& value);

} // namespace kelvo

#endif
