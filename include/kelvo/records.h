// The records of the requests a browser sends to the host and of the
// requests the host sends back, as the client library takes and hands them
// (browserConnection's typed calls, hostRequestHandlers). Their bytes on the
// wire are the library's business.
//
// NPAPI's own types stay out of this header: an error or a reason is an
// int16_t with NPAPI's values (kNpErr*, kNpRes* below), so that a browser
// with its own copy of the NPAPI header can use either.
#ifndef KELVO_RECORDS_H
#define KELVO_RECORDS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo/export.h"
#include "kelvo/messagetype.h"

namespace kelvo {

using byteVector = std::vector<uint8_t>;

// NPError and NPReason, with the values of the NPAPI header.
using npErrorCode = int16_t;
using npReasonCode = int16_t;
inline constexpr npErrorCode kNpErrNoError = 0;
inline constexpr npErrorCode kNpErrGenericError = 1;
inline constexpr npErrorCode kNpErrInvalidInstanceError = 2;
inline constexpr npErrorCode kNpErrInvalidFunctableError = 3;
inline constexpr npErrorCode kNpErrModuleLoadFailedError = 4;
inline constexpr npErrorCode kNpErrOutOfMemoryError = 5;
inline constexpr npErrorCode kNpErrInvalidPluginError = 6;
inline constexpr npErrorCode kNpErrInvalidPluginDirError = 7;
inline constexpr npErrorCode kNpErrIncompatibleVersionError = 8;
inline constexpr npErrorCode kNpErrInvalidParam = 9;
inline constexpr npErrorCode kNpErrInvalidUrl = 10;
inline constexpr npErrorCode kNpErrFileNotFound = 11;
inline constexpr npErrorCode kNpErrNoData = 12;
inline constexpr npErrorCode kNpErrStreamNotSeekable = 13;
inline constexpr npReasonCode kNpResDone = 0;
inline constexpr npReasonCode kNpResNetworkErr = 1;
inline constexpr npReasonCode kNpResUserBreak = 2;
// The modes of msgNppNew (NP_EMBED, NP_FULL).
inline constexpr uint16_t kNpEmbed = 1;
inline constexpr uint16_t kNpFull = 2;

// One message as the browser sends it: the id is assigned on sending.
struct wireMessage {
    int type = msgUnset;
    byteVector payload;
};

// One message the host sent, as it came off the wire.
struct hostRequest {
    int type = 0;
    int id = 0;
    byteVector payload;
};

// Name of a message type code for diagnostics ("msgNppNew"); "type N" for
// codes outside the table.
KELVO_API std::string messageTypeName(int type);

// One <embed> parameter of msgNppNew; a missing name or value is sent as none.
struct embedParameter {
    std::optional<std::string> name;
    std::optional<std::string> value;
};

// msgNppNew: make an instance. The reply says whether it was made.
struct nppNewRequest {
    uint16_t mode = kNpEmbed;
    uint16_t instanceId = 0;
    std::string mimeType = "application/x-kelvo-test";
    std::vector<embedParameter> parameters;
    byteVector savedData; // empty: length 0 and position 0
};

// msgNppSetWindow: the X window (0 takes it away) and its size.
struct nppSetWindowRequest {
    uint16_t instanceId = 0;
    uint32_t window = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// msgNppNewStream: a stream for an instance; the browser picks its id.
struct nppNewStreamRequest {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    uint32_t end = 0;
    uint32_t lastModified = 0;
    bool seekable = false;
    uint32_t notifyData = 0;
    std::string mimeType = "text/plain";
    std::string url;
};

// The plugin's answer to msgNppNewStream: its error and the stream type it
// asked for, in the wire's code (typeCode: 0 normal, 1 as file only, 2 as
// file, 3 seek); stype() is that type as NPAPI numbers it.
struct nppNewStreamReply {
    npErrorCode error = kNpErrGenericError;
    uint8_t typeCode = 0;
    // NP_NORMAL (1), NP_SEEK (2), NP_ASFILE (3) or NP_ASFILEONLY (4); a
    // code the wire does not have is NP_NORMAL.
    KELVO_API uint16_t stype() const;
};

// msgNppWrite: bytes of a stream at an offset.
struct nppWriteRequest {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    int32_t offset = 0;
    byteVector data;
    std::optional<int32_t> count; // the count field; the data's size when unset
};

// msgNppUrlNotify: a notifying URL request has ended. reasonCode is the
// wire's code (0 done, 1 user break, 2 network error), not an NPReason:
// setReason makes it from one.
struct nppUrlNotifyRequest {
    uint16_t instanceId = 0;
    uint16_t reasonCode = 0;
    uint32_t notifyData = 0;
    std::string url;
    // kNpResDone, kNpResUserBreak, kNpResNetworkErr (any other reason is a
    // network error).
    KELVO_API void setReason(npReasonCode reason);
};

// The host's requests, each as its handler gets it (hostRequestHandlers).
// msgNpnGetUrl: NPN_GetURL.
struct npnGetUrl {
    uint16_t instanceId = 0;
    uint32_t targetPosition = 0;
    std::string url;
    std::optional<std::string> target;
};

// msgNpnPostUrl: NPN_PostURL (fileFlag: the data name a file).
struct npnPostUrl {
    uint16_t instanceId = 0;
    uint8_t fileFlag = 0;
    uint32_t targetPosition = 0;
    uint32_t dataPosition = 0;
    uint32_t length = 0;
    std::string url;
    std::optional<std::string> target;
    byteVector data;
};

// msgNpnGetUrlNotify: NPN_GetURLNotify; notifyData comes back in msgNppUrlNotify.
struct npnGetUrlNotify {
    uint16_t instanceId = 0;
    uint32_t notifyData = 0;
    uint32_t targetPosition = 0;
    std::string url;
    std::optional<std::string> target;
};

// msgNpnPostUrlNotify: NPN_PostURLNotify.
struct npnPostUrlNotify {
    uint16_t instanceId = 0;
    uint32_t notifyData = 0;
    uint32_t targetPosition = 0;
    uint32_t length = 0;
    uint8_t fileFlag = 0;
    uint32_t dataPosition = 0;
    std::string url;
    std::optional<std::string> target;
    byteVector data;
};

// One range of msgNpnRequestRead.
struct npnByteRange {
    int32_t offset = 0;
    uint32_t length = 0;
};

// msgNpnRequestRead: NPN_RequestRead on a seekable stream.
struct npnRequestRead {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    std::vector<npnByteRange> ranges;
};

// msgNpnNewStream: NPN_NewStream, a stream from the plugin to the browser.
struct npnNewStream {
    uint16_t instanceId = 0;
    uint32_t targetPosition = 0;
    std::string mimeType;
    std::optional<std::string> target;
};

// msgNpnWrite: NPN_Write on such a stream.
struct npnWrite {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    int32_t count = 0;
    byteVector data;
};

// msgNpnDestroyStream: NPN_DestroyStream.
struct npnDestroyStream {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    int16_t reason = 0;
};

// msgNpnStatus: NPN_Status, a text for the status line.
struct npnStatus {
    uint16_t instanceId = 0;
    std::string message;
};

// msgNpnUserAgent: NPN_UserAgent.
struct npnUserAgent {
    uint16_t instanceId = 0;
};

// msgNpnGetValue: NPN_GetValue of a browser variable (its NPAPI number).
struct npnGetValue {
    uint16_t instanceId = 0;
    uint16_t variable = 0;
};

// msgNpnReloadPlugins: NPN_ReloadPlugins.
struct npnReloadPlugins {
    bool reloadPages = false;
};

} // namespace kelvo

#endif
