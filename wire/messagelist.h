// Every message of the host protocol, declared once: its type code, which
// way it travels, whether it is answered, and the fields of its payload and
// of its reply in the order they lie, each with its kind and what it is.
// wire/messagelayout.h makes the names, the offsets, the fixed sizes and the
// rows the tools describe payloads by from it; wire/protocol.cpp reads and
// writes every payload through those offsets. A new message is a
// KELVO_MESSAGE row, its KELVO_FIELD and KELVO_REPLY_FIELD rows, and the code
// of both ends that handles it.
//
//   KELVO_MESSAGE(name, code, direction, answered, positions, rest, replyRest)
//     direction  toHost (the browser's requests), toBrowser (the host's),
//                bothWays
//     answered   answered or unanswered: whether a msgReturnValue with the
//                message's id comes back
//     positions  what the message's position fields count from: fromType
//                (the type field, two bytes before the payload), fromPayload,
//                or noPositions
//     rest       what the payload holds after its fixed fields, in one
//                phrase ("" when nothing follows them); replyRest the same
//                for the reply
//   KELVO_FIELD(message, name, kind, label)
//   KELVO_REPLY_FIELD(message, name, kind, label)
//     kind       instanceId (u16), u8, u16, i16, u32, i32, position (u32,
//                where a later string or the data begins, counted as the
//                message's positions say), padding8 (8 bytes nobody reads),
//                string (NUL-ended, right after the field before it),
//                stringAt (NUL-ended, where a position field says), bytes (to
//                the end of the payload), positionList (one position per
//                NPP_New parameter: argc of them), byteRanges (the count in
//                the field before it of i32 offset + u32 length records)
//     A field after one of variable size has no fixed offset; the code that
//     reads it counts from the last fixed one.
//
// Define the macros you use before including this file; those left undefined
// expand to nothing, and all three are undefined at the end.

// No include guard: every includer expands the list anew.

#ifndef KELVO_MESSAGE
#define KELVO_MESSAGE(name, code, direction, answered, positions, rest, replyRest)
#endif
#ifndef KELVO_FIELD
#define KELVO_FIELD(message, name, kind, label)
#endif
#ifndef KELVO_REPLY_FIELD
#define KELVO_REPLY_FIELD(message, name, kind, label)
#endif

// The framing's own types.
KELVO_MESSAGE(msgReturnValue, 1, bothWays, unanswered, noPositions, "", "")
KELVO_MESSAGE(msgContinuation, 4, bothWays, unanswered, noPositions, "", "")
KELVO_MESSAGE(msgUnset, 128, bothWays, unanswered, noPositions, "", "")

// The browser's requests.
KELVO_MESSAGE(msgQuit, 3, toHost, unanswered, noPositions, "", "")

KELVO_MESSAGE(msgNppNew, 38, toHost, answered, fromType,
              "name, value and saved-data positions, the strings and the saved data", "")
KELVO_FIELD(msgNppNew, mode, u16, "mode")
KELVO_FIELD(msgNppNew, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppNew, argc, i16, "parameter count")
KELVO_FIELD(msgNppNew, savedLength, u32, "saved-data length")
KELVO_FIELD(msgNppNew, mimePosition, position, "position of the MIME type")
KELVO_FIELD(msgNppNew, namePositions, positionList, "positions of the names (0: null name)")
KELVO_FIELD(msgNppNew, valuePositions, positionList, "positions of the values (0: null value)")
KELVO_FIELD(msgNppNew, savedPosition, position, "position of the saved data (0: none)")
KELVO_FIELD(msgNppNew, mimeType, stringAt, "MIME type")
KELVO_FIELD(msgNppNew, strings, bytes, "names, values (in index order) and saved bytes")
KELVO_REPLY_FIELD(msgNppNew, result, u16, "result (0 made, 1 not)")

KELVO_MESSAGE(msgNppDestroy, 32, toHost, answered, noPositions, "", "saved data")
KELVO_FIELD(msgNppDestroy, instanceId, instanceId, "instance id")
KELVO_REPLY_FIELD(msgNppDestroy, savedLength, i32, "saved-data length")
KELVO_REPLY_FIELD(msgNppDestroy, saved, bytes, "saved data")

KELVO_MESSAGE(msgNppSetWindow, 42, toHost, answered, noPositions, "", "")
KELVO_FIELD(msgNppSetWindow, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppSetWindow, window, u32, "browser-side X window (0 takes it away)")
KELVO_FIELD(msgNppSetWindow, unread, padding8, "not read, sent as zeros")
KELVO_FIELD(msgNppSetWindow, width, u32, "width")
KELVO_FIELD(msgNppSetWindow, height, u32, "height")
KELVO_REPLY_FIELD(msgNppSetWindow, error, i16, "NPError")

KELVO_MESSAGE(msgNppNewStream, 39, toHost, answered, fromType, "MIME type and URL", "")
KELVO_FIELD(msgNppNewStream, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppNewStream, streamId, u16, "stream id")
KELVO_FIELD(msgNppNewStream, end, u32, "end")
KELVO_FIELD(msgNppNewStream, lastModified, u32, "last modified")
KELVO_FIELD(msgNppNewStream, seekable, u8, "seekable")
KELVO_FIELD(msgNppNewStream, notifyData, u32, "notify value")
KELVO_FIELD(msgNppNewStream, urlPosition, position, "position of the URL")
KELVO_FIELD(msgNppNewStream, mimeType, string, "MIME type")
KELVO_FIELD(msgNppNewStream, url, stringAt, "URL")
KELVO_REPLY_FIELD(msgNppNewStream, error, u16, "NPError")
KELVO_REPLY_FIELD(msgNppNewStream, typeCode, u8, "stream type code")

KELVO_MESSAGE(msgNppWriteReady, 47, toHost, answered, noPositions, "", "")
KELVO_FIELD(msgNppWriteReady, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppWriteReady, streamId, u16, "stream id")
KELVO_REPLY_FIELD(msgNppWriteReady, ready, i32, "bytes the plugin will take")

KELVO_MESSAGE(msgNppWrite, 46, toHost, answered, noPositions, "the data bytes", "")
KELVO_FIELD(msgNppWrite, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppWrite, streamId, u16, "stream id")
KELVO_FIELD(msgNppWrite, offset, i32, "offset within the stream")
KELVO_FIELD(msgNppWrite, count, i32, "byte count")
KELVO_FIELD(msgNppWrite, data, bytes, "the data bytes")
KELVO_REPLY_FIELD(msgNppWrite, consumed, i32, "bytes the plugin consumed")

KELVO_MESSAGE(msgNppStreamAsFile, 44, toHost, unanswered, noPositions, "file name", "")
KELVO_FIELD(msgNppStreamAsFile, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppStreamAsFile, streamId, u16, "stream id")
KELVO_FIELD(msgNppStreamAsFile, fileName, string, "file name")

KELVO_MESSAGE(msgNppDestroyStream, 33, toHost, answered, noPositions, "", "")
KELVO_FIELD(msgNppDestroyStream, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppDestroyStream, streamId, u16, "stream id")
KELVO_FIELD(msgNppDestroyStream, reason, i16, "reason, handed to the plugin unchanged")
KELVO_REPLY_FIELD(msgNppDestroyStream, error, u16, "NPError")

KELVO_MESSAGE(msgNppUrlNotify, 45, toHost, unanswered, noPositions, "URL", "")
KELVO_FIELD(msgNppUrlNotify, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNppUrlNotify, reasonCode, u16, "reason code (0 done, 1 user break, 2 error)")
KELVO_FIELD(msgNppUrlNotify, notifyData, u32, "notify value")
KELVO_FIELD(msgNppUrlNotify, url, string, "URL")

// The host's requests.
KELVO_MESSAGE(msgNpnGetUrl, 68, toBrowser, answered, fromType, "URL and target", "")
KELVO_FIELD(msgNpnGetUrl, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnGetUrl, targetPosition, position, "target position")
KELVO_FIELD(msgNpnGetUrl, url, string, "URL")
KELVO_FIELD(msgNpnGetUrl, target, stringAt, "target")
KELVO_REPLY_FIELD(msgNpnGetUrl, error, u16, "NPError")

KELVO_MESSAGE(msgNpnPostUrl, 77, toBrowser, answered, fromType, "URL, target and data", "")
KELVO_FIELD(msgNpnPostUrl, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnPostUrl, fileFlag, u8, "file flag")
KELVO_FIELD(msgNpnPostUrl, targetPosition, position, "target position")
KELVO_FIELD(msgNpnPostUrl, dataPosition, position, "data position")
KELVO_FIELD(msgNpnPostUrl, length, u32, "data length")
KELVO_FIELD(msgNpnPostUrl, url, string, "URL")
KELVO_FIELD(msgNpnPostUrl, target, stringAt, "target")
KELVO_FIELD(msgNpnPostUrl, data, bytes, "data")
KELVO_REPLY_FIELD(msgNpnPostUrl, error, u16, "NPError")

KELVO_MESSAGE(msgNpnGetUrlNotify, 69, toBrowser, answered, fromPayload, "URL and target", "")
KELVO_FIELD(msgNpnGetUrlNotify, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnGetUrlNotify, notifyData, u32, "notify value")
KELVO_FIELD(msgNpnGetUrlNotify, targetPosition, position, "target position")
KELVO_FIELD(msgNpnGetUrlNotify, url, string, "URL")
KELVO_FIELD(msgNpnGetUrlNotify, target, stringAt, "target")
KELVO_REPLY_FIELD(msgNpnGetUrlNotify, error, u16, "NPError")

KELVO_MESSAGE(msgNpnPostUrlNotify, 78, toBrowser, answered, fromPayload, "URL, target and data", "")
KELVO_FIELD(msgNpnPostUrlNotify, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnPostUrlNotify, notifyData, u32, "notify value")
KELVO_FIELD(msgNpnPostUrlNotify, targetPosition, position, "target position")
KELVO_FIELD(msgNpnPostUrlNotify, length, u32, "data length")
KELVO_FIELD(msgNpnPostUrlNotify, fileFlag, u8, "file flag")
KELVO_FIELD(msgNpnPostUrlNotify, dataPosition, position, "data position")
KELVO_FIELD(msgNpnPostUrlNotify, url, string, "URL")
KELVO_FIELD(msgNpnPostUrlNotify, target, stringAt, "target")
KELVO_FIELD(msgNpnPostUrlNotify, data, bytes, "data")
KELVO_REPLY_FIELD(msgNpnPostUrlNotify, error, u16, "NPError")

KELVO_MESSAGE(msgNpnRequestRead, 80, toBrowser, answered, noPositions, "", "")
KELVO_FIELD(msgNpnRequestRead, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnRequestRead, streamId, u16, "stream id")
KELVO_FIELD(msgNpnRequestRead, rangeCount, u16, "range count")
KELVO_FIELD(msgNpnRequestRead, ranges, byteRanges, "ranges")
KELVO_REPLY_FIELD(msgNpnRequestRead, error, u16, "NPError")

KELVO_MESSAGE(msgNpnNewStream, 76, toBrowser, answered, fromPayload, "MIME type and target", "")
KELVO_FIELD(msgNpnNewStream, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnNewStream, targetPosition, position, "target position")
KELVO_FIELD(msgNpnNewStream, mimeType, string, "MIME type")
KELVO_FIELD(msgNpnNewStream, target, stringAt, "target")
KELVO_REPLY_FIELD(msgNpnNewStream, error, u16, "NPError")
KELVO_REPLY_FIELD(msgNpnNewStream, streamId, u16, "stream id chosen by the browser")

KELVO_MESSAGE(msgNpnWrite, 85, toBrowser, answered, noPositions, "data", "")
KELVO_FIELD(msgNpnWrite, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnWrite, streamId, u16, "stream id")
KELVO_FIELD(msgNpnWrite, count, i32, "byte count")
KELVO_FIELD(msgNpnWrite, data, bytes, "data")
KELVO_REPLY_FIELD(msgNpnWrite, taken, i32, "bytes the browser took, or a negative error")

KELVO_MESSAGE(msgNpnDestroyStream, 64, toBrowser, answered, noPositions, "", "")
KELVO_FIELD(msgNpnDestroyStream, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnDestroyStream, streamId, u16, "stream id")
KELVO_FIELD(msgNpnDestroyStream, reason, u16, "reason")
KELVO_REPLY_FIELD(msgNpnDestroyStream, error, u16, "NPError")

KELVO_MESSAGE(msgNpnStatus, 82, toBrowser, unanswered, noPositions, "status text", "")
KELVO_FIELD(msgNpnStatus, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnStatus, text, string, "status text")

KELVO_MESSAGE(msgNpnUserAgent, 83, toBrowser, answered, noPositions, "", "")
KELVO_FIELD(msgNpnUserAgent, instanceId, instanceId, "instance id")
KELVO_REPLY_FIELD(msgNpnUserAgent, text, string, "the text")

KELVO_MESSAGE(msgNpnGetValue, 70, toBrowser, answered, noPositions, "", "value bytes")
KELVO_FIELD(msgNpnGetValue, instanceId, instanceId, "instance id")
KELVO_FIELD(msgNpnGetValue, variable, u16, "variable")
KELVO_REPLY_FIELD(msgNpnGetValue, error, u16, "NPError")
KELVO_REPLY_FIELD(msgNpnGetValue, valueLength, u16, "value length")
KELVO_REPLY_FIELD(msgNpnGetValue, value, bytes, "value bytes")

KELVO_MESSAGE(msgNpnReloadPlugins, 79, toBrowser, unanswered, noPositions, "", "")
KELVO_FIELD(msgNpnReloadPlugins, reloadPages, u8, "reload pages flag")

#undef KELVO_MESSAGE
#undef KELVO_FIELD
#undef KELVO_REPLY_FIELD
