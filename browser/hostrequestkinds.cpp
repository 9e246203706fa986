#include "browser/hostrequestkinds.h"

#include <stdio.h>

#include "browser/sessionstate.h"
#include "browser/tracetext.h"
#include "wire/littleendian.h"
#include "wire/messagelayout.h"

namespace kelvo {

namespace {

using namespace traceText;

// --- Parsing: the fields every check needs, taken from the parsed record.

template <typename R>
uint16_t instanceOf(const R& r)
{
    return r.instanceId;
}
uint16_t instanceOf(const npnReloadPlugins&)
{
    return 0;
}

template <typename R>
uint16_t streamOf(const R&)
{
    return 0;
}
uint16_t streamOf(const npnWrite& r)
{
    return r.streamId;
}
uint16_t streamOf(const npnDestroyStream& r)
{
    return r.streamId;
}
uint16_t streamOf(const npnRequestRead& r)
{
    return r.streamId;
}

template <typename R, bool (*Parse)(const byteVector&, R*)>
void parseAs(const byteVector& payload, parsedHostRequest* out)
{
    R r;
    out->parsed = Parse(payload, &r);
    out->acceptable = out->parsed;
    out->instanceId = instanceOf(r);
    out->streamId = streamOf(r);
    out->fields = std::move(r);
}

// GetValue's variable must be one the browser answers.
void parseGetValue(const byteVector& payload, parsedHostRequest* out)
{
    parseAs<npnGetValue, parseNpnGetValue>(payload, out);
    const uint16_t variable = std::get<npnGetValue>(out->fields).variable;
    out->acceptable = out->parsed && variable >= NPNVjavascriptEnabledBool && variable <= NPNVisOfflineBool;
}

// --- Answers: the handler's, else the default.

template <typename R, std::function<NPError(const R&)> hostRequestHandlers::*Handler>
bool errorAnswer(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers&, byteVector* reply)
{
    const auto& handler = h.*Handler;
    *reply = buildNpErrorReply(handler ? handler(std::get<R>(r.fields)) : NPERR_NO_ERROR);
    return true;
}

template <typename R, std::function<void(const R&)> hostRequestHandlers::*Handler>
bool noAnswer(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers&, byteVector*)
{
    const auto& handler = h.*Handler;
    if (handler)
        handler(std::get<R>(r.fields));
    return false;
}

bool newStreamAnswerOf(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers& d,
                       byteVector* reply)
{
    const npnNewStream& q = std::get<npnNewStream>(r.fields);
    newStreamAnswer a;
    if (h.newStream) {
        a = h.newStream(q);
    } else {
        // The next id from the last one given that the instance does not use.
        a.streamId = d.session->freeStreamId(q.instanceId, *d.nextStreamId);
        *d.nextStreamId = static_cast<uint16_t>(a.streamId == 0xFFFF ? 1 : a.streamId + 1);
    }
    *reply = buildNpnNewStreamReply(a.error, a.streamId);
    return true;
}

bool writeAnswer(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers&, byteVector* reply)
{
    const npnWrite& q = std::get<npnWrite>(r.fields);
    *reply = buildNpnWriteReply(h.write ? h.write(q) : static_cast<int32_t>(q.data.size()));
    return true;
}

bool userAgentAnswer(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers& d,
                     byteVector* reply)
{
    *reply = buildNpnUserAgentReply(h.userAgent ? h.userAgent(std::get<npnUserAgent>(r.fields)) : d.userAgent);
    return true;
}

bool getValueAnswerOf(const parsedHostRequest& r, const hostRequestHandlers& h, defaultAnswers&,
                      byteVector* reply)
{
    getValueAnswer a;
    if (h.getValue)
        a = h.getValue(std::get<npnGetValue>(r.fields));
    else
        a.value = {0}; // false
    *reply = buildNpnGetValueReply(a.error, a.value);
    return true;
}

// --- Refusals

byteVector refuseWithError(NPError error)
{
    return buildNpErrorReply(error);
}
byteVector refuseNewStream(NPError error)
{
    return buildNpnNewStreamReply(error, 0);
}
byteVector refuseWrite(NPError)
{
    return buildNpnWriteReply(-1);
}
byteVector refuseGetValue(NPError error)
{
    return buildNpnGetValueReply(error, {});
}
byteVector refuseUserAgent(NPError)
{
    return buildNpnUserAgentReply("");
}

// --- Trace text

std::string hex32(uint32_t value)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

template <typename R>
const R& as(const parsedHostRequest& r)
{
    return std::get<R>(r.fields);
}

std::string traceGetUrl(const parsedHostRequest& p)
{
    const npnGetUrl& r = as<npnGetUrl>(p);
    return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
           " target=" + optional(r.target) + malformed(p.parsed);
}

std::string traceGetUrlNotify(const parsedHostRequest& p)
{
    const npnGetUrlNotify& r = as<npnGetUrlNotify>(p);
    return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
           " target=" + optional(r.target) + " notify=" + hex32(r.notifyData) + malformed(p.parsed);
}

std::string tracePostUrl(const parsedHostRequest& p)
{
    const npnPostUrl& r = as<npnPostUrl>(p);
    return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
           " target=" + optional(r.target) + " file=" + std::to_string(r.fileFlag) +
           " data=" + preview(r.data) + malformed(p.parsed);
}

std::string tracePostUrlNotify(const parsedHostRequest& p)
{
    const npnPostUrlNotify& r = as<npnPostUrlNotify>(p);
    return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
           " target=" + optional(r.target) + " file=" + std::to_string(r.fileFlag) +
           " data=" + preview(r.data) + " notify=" + hex32(r.notifyData) + malformed(p.parsed);
}

std::string traceRequestRead(const parsedHostRequest& p)
{
    const npnRequestRead& r = as<npnRequestRead>(p);
    std::string out = " instance=" + std::to_string(r.instanceId) + " stream=" + std::to_string(r.streamId) +
                      " ranges=" + std::to_string(r.ranges.size());
    for (const npnByteRange& range : r.ranges)
        out += " " + std::to_string(range.offset) + "+" + std::to_string(range.length);
    return out + malformed(p.parsed);
}

std::string traceNewStream(const parsedHostRequest& p)
{
    const npnNewStream& r = as<npnNewStream>(p);
    return " instance=" + std::to_string(r.instanceId) + " type=" + quoted(r.mimeType) +
           " target=" + optional(r.target) + malformed(p.parsed);
}

std::string traceWrite(const parsedHostRequest& p)
{
    const npnWrite& r = as<npnWrite>(p);
    return " instance=" + std::to_string(r.instanceId) + " stream=" + std::to_string(r.streamId) +
           " count=" + std::to_string(r.count) + " data=" + preview(r.data) + malformed(p.parsed);
}

std::string traceDestroyStream(const parsedHostRequest& p)
{
    const npnDestroyStream& r = as<npnDestroyStream>(p);
    return " instance=" + std::to_string(r.instanceId) + " stream=" + std::to_string(r.streamId) +
           " reason=" + npReason(r.reason) + malformed(p.parsed);
}

std::string traceStatus(const parsedHostRequest& p)
{
    const npnStatus& r = as<npnStatus>(p);
    return " instance=" + std::to_string(r.instanceId) + " text=" + quoted(r.message) + malformed(p.parsed);
}

std::string traceUserAgent(const parsedHostRequest& p)
{
    return " instance=" + std::to_string(as<npnUserAgent>(p).instanceId) + malformed(p.parsed);
}

std::string traceGetValue(const parsedHostRequest& p)
{
    const npnGetValue& r = as<npnGetValue>(p);
    return " instance=" + std::to_string(r.instanceId) + " variable=" + variableName(r.variable) +
           malformed(p.parsed);
}

std::string traceReloadPlugins(const parsedHostRequest& p)
{
    return std::string(" pages=") + (as<npnReloadPlugins>(p).reloadPages ? "1" : "0") + malformed(p.parsed);
}

// Answers are the browser's own, but are shown field by field as they went
// out, a missing field as "?".
std::string errorField(const byteVector& reply)
{
    // Every answer that has an error has it first, as msgNpnGetUrl's does.
    namespace R = layout::msgNpnGetUrl::reply;
    return reply.size() >= R::fixedBytes ? npError(static_cast<int16_t>(loadLe16(reply.data() + R::error)))
                                         : "?";
}

std::string traceErrorAnswer(const byteVector& reply)
{
    return " error=" + errorField(reply);
}

std::string traceNewStreamAnswer(const byteVector& reply)
{
    namespace R = layout::msgNpnNewStream::reply;
    return " error=" + errorField(reply) + " stream=" +
           (reply.size() >= R::fixedBytes ? std::to_string(loadLe16(reply.data() + R::streamId)) : "?");
}

std::string traceWriteAnswer(const byteVector& reply)
{
    namespace R = layout::msgNpnWrite::reply;
    return " taken=" + (reply.size() >= R::fixedBytes
                            ? std::to_string(static_cast<int32_t>(loadLe32(reply.data() + R::taken)))
                            : std::string("?"));
}

std::string traceUserAgentAnswer(const byteVector& reply)
{
    if (reply.empty())
        return " text=?";
    size_t n = 0;
    while (n < reply.size() && reply[n] != 0)
        ++n;
    return " text=" + quoted(std::string(reinterpret_cast<const char*>(reply.data()), n));
}

std::string traceGetValueAnswer(const byteVector& reply)
{
    namespace R = layout::msgNpnGetValue::reply;
    std::string out =
        " error=" + errorField(reply) + " length=" +
        (reply.size() >= R::value ? std::to_string(loadLe16(reply.data() + R::valueLength)) : "?") + " value=";
    for (size_t i = R::value; i < reply.size(); ++i) {
        char buffer[4];
        snprintf(buffer, sizeof buffer, "%02x", reply[i]);
        out += buffer;
    }
    return out;
}

using H = hostRequestHandlers;

const hostRequestKind kKinds[] = {
    {msgNpnGetUrl, streamRule::none, true, parseAs<npnGetUrl, parseNpnGetUrl>,
     errorAnswer<npnGetUrl, &H::getUrl>, refuseWithError, traceGetUrl, traceErrorAnswer},
    {msgNpnGetUrlNotify, streamRule::none, true, parseAs<npnGetUrlNotify, parseNpnGetUrlNotify>,
     errorAnswer<npnGetUrlNotify, &H::getUrlNotify>, refuseWithError, traceGetUrlNotify, traceErrorAnswer},
    {msgNpnPostUrl, streamRule::none, true, parseAs<npnPostUrl, parseNpnPostUrl>,
     errorAnswer<npnPostUrl, &H::postUrl>, refuseWithError, tracePostUrl, traceErrorAnswer},
    {msgNpnPostUrlNotify, streamRule::none, true, parseAs<npnPostUrlNotify, parseNpnPostUrlNotify>,
     errorAnswer<npnPostUrlNotify, &H::postUrlNotify>, refuseWithError, tracePostUrlNotify, traceErrorAnswer},
    {msgNpnNewStream, streamRule::none, true, parseAs<npnNewStream, parseNpnNewStream>, newStreamAnswerOf,
     refuseNewStream, traceNewStream, traceNewStreamAnswer},
    {msgNpnWrite, streamRule::pluginMade, true, parseAs<npnWrite, parseNpnWrite>, writeAnswer, refuseWrite,
     traceWrite, traceWriteAnswer},
    {msgNpnDestroyStream, streamRule::either, true, parseAs<npnDestroyStream, parseNpnDestroyStream>,
     errorAnswer<npnDestroyStream, &H::destroyStream>, refuseWithError, traceDestroyStream, traceErrorAnswer},
    {msgNpnRequestRead, streamRule::browserOffered, true, parseAs<npnRequestRead, parseNpnRequestRead>,
     errorAnswer<npnRequestRead, &H::requestRead>, refuseWithError, traceRequestRead, traceErrorAnswer},
    {msgNpnGetValue, streamRule::none, true, parseGetValue, getValueAnswerOf, refuseGetValue, traceGetValue,
     traceGetValueAnswer},
    // The host sends these two with instance 1 when the plugin gave no
    // usable instance.
    {msgNpnStatus, streamRule::none, false, parseAs<npnStatus, parseNpnStatus>, noAnswer<npnStatus, &H::status>,
     nullptr, traceStatus, traceErrorAnswer},
    {msgNpnUserAgent, streamRule::none, false, parseAs<npnUserAgent, parseNpnUserAgent>, userAgentAnswer,
     refuseUserAgent, traceUserAgent, traceUserAgentAnswer},
    {msgNpnReloadPlugins, streamRule::none, false, parseAs<npnReloadPlugins, parseNpnReloadPlugins>,
     noAnswer<npnReloadPlugins, &H::reloadPlugins>, nullptr, traceReloadPlugins, traceErrorAnswer},
};

} // namespace

const hostRequestKind* hostRequestKinds(size_t* count)
{
    *count = sizeof kKinds / sizeof kKinds[0];
    return kKinds;
}

const hostRequestKind* findHostRequestKind(int type)
{
    for (const hostRequestKind& k : kKinds) {
        if (k.type == type)
            return &k;
    }
    return nullptr;
}

parsedHostRequest parseHostRequest(const hostRequest& request)
{
    parsedHostRequest out;
    out.type = request.type;
    out.id = request.id;
    out.kind = findHostRequestKind(request.type);
    if (out.kind)
        out.kind->parse(request.payload, &out);
    return out;
}

} // namespace kelvo
