// The trace's lines, one per message, decoded field by field
// (traceFormatter, what messageTracer writes): the browser's requests and
// the replies they get, the host's requests and the browser's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/traceformatter.h"
#include "wire/protocol.h"

using namespace kelvo;

// A formatter has to see a request before its reply, because a msgReturnValue says only which id
// it answers and its layout depends on the request. Only parts of each line are compared, so a
// field can be added to the trace without touching these cases.
TEST(TraceFormatter, BrowserRequestsAndTheirReplies)
{
    nppNewRequest n;
    n.instanceId = 1;
    n.mimeType = "text/plain";
    // std::nullopt is a parameter without a value, which prints as null and not as an empty
    // string. The space in its name makes the name quoted as well, while src stays bare.
    n.parameters = {{std::string("src"), std::string("file:///x")}, {std::string("odd name"), std::nullopt}};
    nppNewStreamRequest s;
    s.instanceId = 1;
    s.streamId = 7;
    s.end = 428;
    s.seekable = true;
    s.notifyData = 0x1234;
    s.url = "file:///x";
    nppWriteRequest w;
    w.instanceId = 1;
    w.streamId = 7;
    w.offset = 100;
    w.data = byteVector(100, 'z');
    nppSetWindowRequest win;
    win.instanceId = 1;
    win.window = 0x200003;
    win.width = 640;
    win.height = 480;
    struct {
        wireMessage request;
        // Raw reply bytes, low byte first: {0, 0, 1, 0} is 0x00010000 and reads ready=65536, four
        // times 0xFF reads consumed=-1, and {3, 0, 0, 0} before abc is the length of the saved
        // data. A single byte is too short for the two-byte error, hence (malformed).
        byteVector reply;
        std::vector<std::string> requestHas;
        std::vector<std::string> replyHas;
    } cases[] = {
        {buildNppNew(n),
         {0, 0},
         {"viewer->host msgNppNew id=4", "instance=1", "argc=2", "type=\"text/plain\"", "src=\"file:///x\"",
          "\"odd name\"=null"},
         {"host->viewer msgReturnValue id=4 re msgNppNew", "result=0 (made)"}},
        {buildNppNew(n), {1, 0}, {"msgNppNew"}, {"result=1 (refused)"}},
        {buildNppSetWindow(win),
         {0, 0},
         {"msgNppSetWindow", "window=0x200003", "width=640", "height=480"},
         {"re msgNppSetWindow", "error=0 (no error)"}},
        {buildNppNewStream(s),
         {0, 0, 3},
         {"msgNppNewStream", "stream=7", "end=428", "seekable=1", "notify=0x1234", "url=\"file:///x\""},
         {"stype=NP_SEEK"}},
        {buildNppNewStream(s),
         {2, 0, 0},
         {"msgNppNewStream"},
         {"error=2 (invalid instance)", "stype=NP_NORMAL"}},
        {buildNppWriteReady(1, 7), {0, 0, 1, 0}, {"msgNppWriteReady", "stream=7"}, {"ready=65536"}},
        {buildNppWriteReady(0xFFFF, 0xFFFF), {0, 0, 0, 0}, {"(round trip)"}, {"ready=0"}},
        {buildNppWrite(w),
         {0xFF, 0xFF, 0xFF, 0xFF},
         {"msgNppWrite", "offset=100", "count=100", "data=100:\"zzzz", "\"..."},
         {"consumed=-1"}},
        {buildNppDestroyStream(1, 7, NPRES_USER_BREAK), {0, 0}, {"reason=2 (user break)"}, {"error=0"}},
        {buildNppDestroy(1), {3, 0, 0, 0, 'a', 'b', 'c'}, {"msgNppDestroy", "instance=1"}, {"saved=3:\"abc\""}},
        {buildNppSetWindow(win), {0}, {"msgNppSetWindow"}, {"(malformed)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(messageTypeName(c.request.type));
        // New for each case, since all of them use id 4 and the formatter remembers which requests
        // are still open.
        traceFormatter t;
        const std::string request = t.fromViewer(c.request.type, 4, c.request.payload);
        for (const std::string& part : c.requestHas)
            EXPECT_NE(request.find(part), std::string::npos) << part << " not in " << request;
        const std::string reply = t.fromHost(msgReturnValue, 4, c.reply);
        for (const std::string& part : c.replyHas)
            EXPECT_NE(reply.find(part), std::string::npos) << part << " not in " << reply;
        // The id is answered: a second reply with it is not decoded again.
        EXPECT_NE(t.fromHost(msgReturnValue, 4, c.reply).find("reply to no request"), std::string::npos);
    }
}

// Host requests are laid out as the host sends them; the payloads here are
// written byte by byte from that layout.
TEST(TraceFormatter, HostRequestsAndTheViewersReplies)
{
    // Two bytes of instance, eight of notify data, then the URL with its terminator. Nothing
    // follows the URL, and that must read as a null target.
    const byteVector getUrlNotify = {1, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 'a', '.', 't', 'x', 't', 0};
    const byteVector status = {1, 0, 'h', 'i', '\n', 0};
    const byteVector getValue = {1, 0, 6, 0};
    // After the instance and the stream comes the count of ranges, then an offset and a length of
    // four bytes each. 0xFFFFFFF6 as a signed number is -10, so the second range prints as -10+5.
    const byteVector requestRead = {1, 0, 2, 0,    2,    0,    10,   0, 0, 0, 20,
                                    0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0};
    const byteVector userAgent = {1, 0};
    struct {
        int type;
        byteVector payload;
        byteVector reply; // empty: no reply
        std::vector<std::string> requestHas;
        std::vector<std::string> replyHas;
    } cases[] = {
        {msgNpnGetUrlNotify,
         getUrlNotify,
         buildNpErrorReply(0),
         {"host->viewer msgNpnGetUrlNotify id=9", "url=\"a.txt\"", "target=null", "notify=0x1234"},
         {"viewer->host msgReturnValue id=9 re msgNpnGetUrlNotify", "error=0 (no error)"}},
        {msgNpnStatus, status, {}, {"msgNpnStatus", "text=\"hi\\n\""}, {}},
        {msgNpnGetValue,
         getValue,
         buildNpnGetValueReply(0, {1}),
         {"variable=NPNVisOfflineBool"},
         {"error=0", "length=1", "value=01"}},
        {msgNpnRequestRead,
         requestRead,
         buildNpErrorReply(13),
         {"ranges=2", "10+20", "-10+5"},
         {"error=13 (stream not seekable)"}},
        {msgNpnUserAgent,
         userAgent,
         buildNpnUserAgentReply("UA/1"),
         {"msgNpnUserAgent", "instance=1"},
         {"text=\"UA/1\""}},
        {msgNpnGetUrlNotify, {1, 0, 3}, buildNpErrorReply(0), {"(malformed)"}, {"error=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(messageTypeName(c.type));
        traceFormatter t;
        const std::string request = t.fromHost(c.type, 9, c.payload);
        for (const std::string& part : c.requestHas)
            EXPECT_NE(request.find(part), std::string::npos) << part << " not in " << request;
        // The status message is not answered, so there is no reply line to check.
        if (c.reply.empty())
            continue;
        const std::string reply = t.fromViewer(msgReturnValue, 9, c.reply);
        for (const std::string& part : c.replyHas)
            EXPECT_NE(reply.find(part), std::string::npos) << part << " not in " << reply;
    }
}

TEST(TraceFormatter, RepliesAreMatchedByDirectionAndId)
{
    traceFormatter t;
    // Both sides count their ids from 0: the viewer's request 0 and the
    // host's request 0 are different requests.
    t.fromViewer(msgNppWriteReady, 0, buildNppWriteReady(1, 1).payload);
    // Sent while the viewer's request 0 is still open. Were the ids of both directions kept
    // together, this request would take the place of that one and the last check would find the
    // wrong type.
    t.fromHost(msgNpnUserAgent, 0, {1, 0});
    EXPECT_NE(t.fromViewer(msgReturnValue, 0, buildNpnUserAgentReply("x")).find("re msgNpnUserAgent"),
              std::string::npos);
    // The viewer's request is still open here: the answer to the host's request 0 must not have
    // closed it.
    EXPECT_NE(t.fromHost(msgReturnValue, 0, {5, 0, 0, 0}).find("re msgNppWriteReady ready=5"),
              std::string::npos);
}

TEST(TraceFormatter, Quoting)
{
    // Quotes and backslashes get a backslash, a tab its letter, and other bytes outside printable
    // ASCII two hex digits.
    EXPECT_EQ(traceFormatter::quoted("a\"b\\c\t\x01\xff"), "\"a\\\"b\\\\c\\t\\x01\\xff\"");
    // The limit counts characters of the text, and the dots stand after the closing quote, so they
    // cannot be taken for content.
    EXPECT_EQ(traceFormatter::quoted("abcdef", 3), "\"abc\"...");
    // The number in front is the size of the data, which stays known when the quoted part is cut.
    EXPECT_EQ(traceFormatter::preview(byteVector{'o', 'k'}), "2:\"ok\"");
}
