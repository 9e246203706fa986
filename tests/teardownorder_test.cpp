// Orders in which a browser may tear down what the plugin is using at that
// moment: while one of the plugin's calls waits for the browser, the browser
// destroys the instance, one of its streams, changes its window again, quits,
// or floods it with more requests. The browser side answers in the hostile
// order: it sends its request from inside its handler of the plugin's call
// and waits for that reply before it answers the plugin, so a host that held
// the reply back would deadlock here (the wait has a deadline).
//
// Every case runs through the real host with the recording plugin, whose
// log says, for each of its calls, which calls of the plugin were still
// running when it began (`within=`). Each case checks the replies the
// browser got (every request answered once, nothing stray), that the plugin
// heard NPP_Destroy (NPP_DestroyStream, NPP_SetWindow) only once its calls
// on that instance (stream) had returned, and that the host ends cleanly,
// which under the sanitizer build also says it touched no freed memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing/bytevectors.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

const uint16_t kInstance = 0x0203; // the instance whose call waits
const uint16_t kOther = 0x0304;    // another one, made first
const uint16_t kStream = 0x0405;   // offered to kInstance beforehand
const uint16_t kLateStream = 0x0406;
const uint16_t kOwnStream = 0x0607; // the id the browser gives the plugin's stream
const int kTimeoutMs = 15000;
// A window id the X server does not know: reparenting into it fails, and the
// host ignores X errors, but the plugin window is made all the same.
const uint32_t kBrowserWindow = 0x0badf00d;
const char kStreamUrl[] = "http://example.test/offered";
const char kLateUrl[] = "http://example.test/late";
const byteVector kNoSavedData = {0, 0, 0, 0};

// The recording plugin numbers instances in the order of their NPP_New.
const long long kOtherInst = 1;
const long long kMainInst = 2;

// --- reading the plugin's log --------------------------------------------------

struct frame {
    std::string name;
    long long inst = 0;
    long long stream = 0;
};

std::vector<frame> framesOf(const logRecord& r)
{
    std::vector<frame> out;
    const std::string within = r.text("within");
    size_t start = 0;
    while (start < within.size()) {
        size_t end = within.find('>', start);
        if (end == std::string::npos)
            end = within.size();
        const std::string text = within.substr(start, end - start);
        frame f;
        const size_t a = text.find(':');
        const size_t b = text.find(':', a + 1);
        f.name = text.substr(0, a);
        f.inst = atoll(text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1).c_str());
        if (b != std::string::npos)
            f.stream = atoll(text.substr(b + 1).c_str());
        out.push_back(f);
        start = end + 1;
    }
    return out;
}

bool withinInstance(const logRecord& r, long long inst)
{
    const auto frames = framesOf(r);
    return std::any_of(frames.begin(), frames.end(), [&](const frame& f) { return f.inst == inst; });
}

bool withinStream(const logRecord& r, long long stream)
{
    const auto frames = framesOf(r);
    return std::any_of(frames.begin(), frames.end(), [&](const frame& f) { return f.stream == stream; });
}

std::vector<logRecord> eventsOf(recordingLog& log, const std::string& event, long long inst)
{
    std::vector<logRecord> out;
    for (const logRecord& r : log.events(event)) {
        if (r.num("inst") == inst)
            out.push_back(r);
    }
    return out;
}

// The plugin's number of the stream offered with `url`; 0 when none.
long long streamNumberOf(recordingLog& log, const std::string& url)
{
    for (const logRecord& r : log.events("NPP_NewStream")) {
        if (r.text("url") == url)
            return r.num("stream");
    }
    return 0;
}

// What holds for every case in which the plugin's instance kMainInst went:
// NPP_Destroy once, outside each of its own calls, and nothing after it.
void expectDestroyedOutsideItsCalls(recordingLog& log, long long inst)
{
    const auto destroys = eventsOf(log, "NPP_Destroy", inst);
    ASSERT_EQ(destroys.size(), 1u) << "NPP_Destroy for one instance";
    EXPECT_FALSE(withinInstance(destroys[0], inst))
        << "NPP_Destroy inside a call of the same instance: " << destroys[0].line;
    bool after = false;
    for (const logRecord& r : log.records()) {
        if (r.line == destroys[0].line)
            after = true;
        else if (after && r.event.compare(0, 4, "NPP_") == 0 && r.num("inst") == inst)
            ADD_FAILURE() << "a call after NPP_Destroy: " << r.line;
        // The plugin logs 0 for a call on an instance it has let go of.
        if (r.event.compare(0, 4, "NPP_") == 0 && r.num("inst", -1) == 0)
            ADD_FAILURE() << "a call on an instance the plugin no longer has: " << r.line;
    }
}

// --- the browser side ------------------------------------------------------------

// Sends a request and waits for its reply as a browser that does not hold a
// destroy back would: from inside a handler, before that handler answers.
callStatus hostileCall(browserConnection& b, const wireMessage& m, byteVector* reply)
{
    int id = -1;
    if (b.send(m, -1, &id) != transferOk)
        return callStatus::sendFailed;
    return b.awaitReply(id, reply);
}

nppSetWindowRequest windowRequest(uint32_t window, uint32_t width = 60)
{
    nppSetWindowRequest r;
    r.instanceId = kInstance;
    r.window = window;
    r.width = width;
    r.height = 40;
    return r;
}

nppNewStreamRequest offerRequest(uint16_t stream, const char* url)
{
    nppNewStreamRequest r;
    r.instanceId = kInstance;
    r.streamId = stream;
    r.url = url;
    return r;
}

callStatus writeTo(browserConnection& b, uint16_t stream, int32_t* consumed)
{
    nppWriteRequest w;
    w.instanceId = kInstance;
    w.streamId = stream;
    w.data = {'x', 'y'};
    return b.nppWrite(w, consumed);
}

// The browser request whose plugin call waits while the browser acts.
enum class trigger {
    create,        // msgNppNew of kInstance
    giveWindow,    // msgNppSetWindow with a window
    takeWindow,    // msgNppSetWindow 0 (the window was given beforehand)
    offer,         // msgNppNewStream of kLateStream
    write,         // msgNppWrite on kStream
    writeReady,    // msgNppWriteReady on kStream
    asFile,        // msgNppStreamAsFile on kStream
    destroyStream, // msgNppDestroyStream of kStream
    urlNotify,     // msgNppUrlNotify
    destroy        // msgNppDestroy of kInstance
};

// Runs the trigger; ok when its reply came (or, for the two requests that
// get none, when the host answered a round trip after it).
callStatus runTrigger(browserConnection& b, trigger t, const std::vector<embedParameter>& params)
{
    switch (t) {
    case trigger::create: {
        uint16_t made = 0;
        return b.nppNew(instanceRequest(kInstance, params), &made);
    }
    case trigger::giveWindow: {
        NPError error = 1;
        return b.nppSetWindow(windowRequest(kBrowserWindow), &error);
    }
    case trigger::takeWindow: {
        NPError error = 1;
        return b.nppSetWindow(windowRequest(0), &error);
    }
    case trigger::offer: {
        nppNewStreamReply reply;
        return b.nppNewStream(offerRequest(kLateStream, kLateUrl), &reply);
    }
    case trigger::write: {
        int32_t consumed = 0;
        return writeTo(b, kStream, &consumed);
    }
    case trigger::writeReady: {
        int32_t ready = 0;
        return b.nppWriteReady(kInstance, kStream, &ready);
    }
    case trigger::asFile:
        if (!b.nppStreamAsFile(kInstance, kStream, "/nonexistent/file"))
            return callStatus::sendFailed;
        return b.roundTrip();
    case trigger::destroyStream: {
        uint16_t error = 1;
        return b.nppDestroyStream(kInstance, kStream, NPRES_DONE, &error);
    }
    case trigger::urlNotify: {
        nppUrlNotifyRequest n;
        n.instanceId = kInstance;
        n.url = "http://example.test/notified";
        if (!b.nppUrlNotify(n))
            return callStatus::sendFailed;
        return b.roundTrip();
    }
    case trigger::destroy: {
        byteVector saved;
        return b.nppDestroy(kInstance, &saved);
    }
    }
    return callStatus::badReply;
}

// One host with kOther and, unless the trigger makes it, kInstance with
// `params`, which has been given a window when the trigger takes it away,
// and offered kStream when the trigger uses it. The plugin's own streams get
// the id kOwnStream.
class teardownSession {
public:
    ::testing::AssertionResult start(trigger t, std::vector<embedParameter> params)
    {
        if (!mSession.start())
            return ::testing::AssertionFailure() << mSession.failure();
        browserConnection& b = connection();
        b.setTimeout(kTimeoutMs);
        b.handlers().newStream = [](const npnNewStream&) {
            return newStreamAnswer{NPERR_NO_ERROR, kOwnStream};
        };
        b.handlers().intercept = [this](const hostRequest& r, byteVector* reply) {
            if (!mArmed || r.type != mWaitsIn)
                return interceptAction::useHandler;
            mArmed = false;
            mActed = true;
            mAct(r, reply);
            return interceptAction::useHandler;
        };
        auto made = createInstance(b, kOther, {{"tag", "other"}, {"destroy_saved", "other"}});
        if (!made)
            return made;
        mParams = {{"tag", "main"}};
        mParams.insert(mParams.end(), params.begin(), params.end());
        if (t == trigger::create)
            return ::testing::AssertionSuccess();
        made = createInstance(b, kInstance, mParams);
        if (!made)
            return made;
        if (t == trigger::takeWindow) {
            NPError error = 1;
            if (b.nppSetWindow(windowRequest(kBrowserWindow), &error) != callStatus::ok)
                return ::testing::AssertionFailure() << "giving the window";
        }
        if (t != trigger::write && t != trigger::writeReady && t != trigger::asFile &&
            t != trigger::destroyStream)
            return ::testing::AssertionSuccess();
        nppNewStreamReply offered;
        const callStatus status = b.nppNewStream(offerRequest(kStream, kStreamUrl), &offered);
        if (status != callStatus::ok || offered.error != NPERR_NO_ERROR)
            return ::testing::AssertionFailure() << "offering the stream: " << callStatusName(status);
        return ::testing::AssertionSuccess();
    }

    // Arms `act` for the first host request of type `waitsIn`, runs the
    // trigger, and says whether the browser acted at all.
    callStatus run(trigger t, int waitsIn, std::function<void(const hostRequest&, byteVector*)> act)
    {
        mWaitsIn = waitsIn;
        mAct = std::move(act);
        mArmed = true;
        mActed = false;
        const callStatus status = runTrigger(connection(), t, mParams);
        mArmed = false;
        return status;
    }

    bool acted() const { return mActed; }
    browserConnection& connection() { return mSession.connection(); }
    hostSession& session() { return mSession; }
    recordingLog& log() { return mSession.log(); }

private:
    hostSession mSession;
    std::vector<embedParameter> mParams;
    int mWaitsIn = 0;
    bool mArmed = false;
    bool mActed = false;
    std::function<void(const hostRequest&, byteVector*)> mAct;
};

// Every request the browser sent was answered once, and the host goes on
// serving.
void expectAllAnswered(teardownSession& t)
{
    EXPECT_EQ(t.connection().roundTrip(), callStatus::ok) << "the host no longer serves";
    EXPECT_TRUE(t.connection().strayReplies().empty()) << "a reply nobody waited for";
}

// --- the instance on the stack -----------------------------------------------------

struct orderRow {
    const char* name;
    std::vector<embedParameter> params; // of kInstance
    trigger call;                       // the request whose plugin call waits
    int waitsIn;                        // the host request the browser acts inside
    bool recreate = false;              // make kInstance again at once, inside the handler
};

const std::vector<orderRow>& instanceOrders()
{
    static const std::vector<orderRow> rows = {
        {"NPP_New waits in NPN_GetUrl",
         {{"on_new", "geturl:http%3A//example.test/;uagent"}},
         trigger::create,
         msgNpnGetUrl},
        {"NPP_New waits in NPN_NewStream, then writes to the stream",
         {{"on_new", "newstream:text/plain;write:5;status:after"}},
         trigger::create,
         msgNpnNewStream},
        {"NPP_SetWindow waits in NPN_Write",
         {{"on_new", "newstream:text/plain"}, {"on_setwindow", "write:5;write:3"}},
         trigger::giveWindow,
         msgNpnWrite},
        {"NPP_SetWindow taking the window away waits in NPN_GetValue",
         {{"on_setwindow", "getvalue:4;geturl:x"}},
         trigger::takeWindow,
         msgNpnGetValue},
        {"NPP_NewStream waits in NPN_RequestRead on its stream",
         {{"on_newstream", "requestread:0:10;requestread:10:10"}},
         trigger::offer,
         msgNpnRequestRead},
        {"NPP_NewStream waits in NPN_GetUrl",
         {{"on_newstream", "geturl:http%3A//example.test/"}},
         trigger::offer,
         msgNpnGetUrl},
        {"NPP_SetWindow taking the window away waits in NPN_GetUrl",
         {{"on_setwindow", "geturl:http%3A//example.test/"}},
         trigger::takeWindow,
         msgNpnGetUrl},
        {"NPP_NewStream waits in NPN_GetUrlNotify",
         {{"on_newstream", "geturlnotify:http%3A//example.test/:~:5"}},
         trigger::offer,
         msgNpnGetUrlNotify},
        {"NPP_Write waits in NPN_Write on the plugin's own stream",
         {{"on_new", "newstream:text/plain"}, {"on_write", "write:4;write:4"}},
         trigger::write,
         msgNpnWrite},
        {"NPP_Write waits in NPN_DestroyStream of the plugin's own stream",
         {{"on_new", "newstream:text/plain"}, {"on_write", "destroystream:0;geturl:x"}},
         trigger::write,
         msgNpnDestroyStream},
        {"NPP_Write waits in NPN_RequestRead on the stream it is given",
         {{"on_write", "requestread:0:1;requestread:1:1"}},
         trigger::write,
         msgNpnRequestRead},
        {"NPP_DestroyStream waits in NPN_GetUrl",
         {{"on_destroystream", "geturl:x;status:after"}},
         trigger::destroyStream,
         msgNpnGetUrl},
        {"NPP_DestroyStream waits in NPN_NewStream",
         {{"on_destroystream", "newstream:text/plain;write:2"}},
         trigger::destroyStream,
         msgNpnNewStream},
        {"NPP_URLNotify waits in NPN_GetValue",
         {{"on_urlnotify", "getvalue:5;getvalue:6"}},
         trigger::urlNotify,
         msgNpnGetValue},
        {"NPP_URLNotify waits in NPN_GetUrlNotify",
         {{"on_urlnotify", "geturlnotify:http%3A//example.test/:~:7;uagent"}},
         trigger::urlNotify,
         msgNpnGetUrlNotify},
        {"NPP_WriteReady waits in NPN_GetUrl",
         {{"on_writeready", "geturl:x;geturl:y"}},
         trigger::writeReady,
         msgNpnGetUrl},
        {"NPP_StreamAsFile waits in NPN_PostUrl",
         {{"on_asfile", "posturl:x:~:data:0;status:s"}},
         trigger::asFile,
         msgNpnPostUrl},
        {"NPP_Destroy waits in NPN_GetUrl: a second destroy",
         {{"on_destroy", "geturl:x;status:after"}, {"destroy_saved", "kept"}},
         trigger::destroy,
         msgNpnGetUrl},
        {"NPP_Write waits in NPN_GetUrl; the id is used again at once",
         {{"on_write", "geturl:x;geturl:y"}},
         trigger::write,
         msgNpnGetUrl,
         true},
        {"NPP_New waits in NPN_GetUrl; the id is used again at once",
         {{"on_new", "geturl:x;geturl:y"}},
         trigger::create,
         msgNpnGetUrl,
         true},
    };
    return rows;
}

// The browser destroys kInstance while one of its calls waits. The destroy
// is answered at once (no saved data), the waiting call still gets the
// browser's answer, its later browser calls fail without a message, and the
// plugin hears NPP_Destroy once that call has returned. A new instance with
// the same id may be made at once and gets the requests for that id.
TEST(TeardownOrder, DestroyOfTheInstanceOnTheStackWaitsForItsCalls)
{
    for (const orderRow& row : instanceOrders()) {
        SCOPED_TRACE(row.name);
        teardownSession t;
        ASSERT_TRUE(t.start(row.call, row.params));
        browserConnection& b = t.connection();
        callStatus nested = callStatus::badReply;
        byteVector nestedReply;
        uint16_t remade = 1;
        size_t requestsBefore = 0;
        const callStatus status = t.run(row.call, row.waitsIn, [&](const hostRequest&, byteVector*) {
            nested = hostileCall(b, buildNppDestroy(kInstance), &nestedReply);
            if (row.recreate)
                b.nppNew(instanceRequest(kInstance, {{"tag", "again"}}), &remade);
            requestsBefore = b.seen().size();
        });
        ASSERT_TRUE(t.acted()) << "the plugin call made no such request";
        EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
        EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
        EXPECT_EQ(nestedReply, kNoSavedData);
        expectAllAnswered(t);
        // What the plugin asked after the destroy did not reach the browser.
        size_t laterOfIt = 0;
        for (size_t k = requestsBefore; k < b.seen().size(); ++k) {
            const hostRequest& r = b.seen()[k];
            if (r.payload.size() >= 2 && get16(r.payload, 0) == kInstance)
                ++laterOfIt;
        }
        if (!row.recreate) {
            EXPECT_EQ(laterOfIt, 0u) << "a browser call of the destroyed instance was sent";
        }

        recordingLog& log = t.log();
        expectDestroyedOutsideItsCalls(log, kMainInst);
        EXPECT_TRUE(eventsOf(log, "NPP_Destroy", kOtherInst).empty()) << "the other instance went";
        if (row.recreate) {
            EXPECT_EQ(remade, 0) << "the id was not free again";
            int32_t ready = -1;
            nppNewStreamReply offered;
            ASSERT_EQ(b.nppNewStream(offerRequest(kLateStream, kLateUrl), &offered), callStatus::ok);
            EXPECT_EQ(offered.error, NPERR_NO_ERROR);
            ASSERT_EQ(b.nppWriteReady(kInstance, kLateStream, &ready), callStatus::ok);
            log.reload();
            const auto readies = log.events("NPP_WriteReady");
            ASSERT_FALSE(readies.empty());
            EXPECT_EQ(readies.back().num("inst"), 3) << "the request did not reach the new one";
        }
        quitCleanly(t.session());
    }
}

// The browser destroys another instance while a call of kInstance waits:
// served at once, inside the wait, with its saved data, as ever; kInstance
// is not touched.
TEST(TeardownOrder, DestroyOfAnotherInstanceIsServedAtOnce)
{
    const orderRow rows[] = {
        {"NPP_Write waits in NPN_GetUrl", {{"on_write", "geturl:x;geturl:y"}}, trigger::write, msgNpnGetUrl},
        {"NPP_New waits in NPN_NewStream",
         {{"on_new", "newstream:text/plain;write:3"}},
         trigger::create,
         msgNpnNewStream},
        {"NPP_SetWindow waits in NPN_GetValue",
         {{"on_setwindow", "getvalue:4"}},
         trigger::giveWindow,
         msgNpnGetValue},
    };
    for (const orderRow& row : rows) {
        SCOPED_TRACE(row.name);
        teardownSession t;
        ASSERT_TRUE(t.start(row.call, row.params));
        browserConnection& b = t.connection();
        callStatus nested = callStatus::badReply;
        byteVector saved;
        const callStatus status = t.run(row.call, row.waitsIn, [&](const hostRequest&, byteVector*) {
            nested = b.nppDestroy(kOther, &saved);
        });
        ASSERT_TRUE(t.acted());
        EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
        EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
        EXPECT_EQ(std::string(saved.begin(), saved.end()), "other");
        expectAllAnswered(t);

        recordingLog& log = t.log();
        const auto destroys = eventsOf(log, "NPP_Destroy", kOtherInst);
        ASSERT_EQ(destroys.size(), 1u);
        EXPECT_TRUE(withinInstance(destroys[0], kMainInst))
            << "not served inside the wait: " << destroys[0].line;
        EXPECT_TRUE(eventsOf(log, "NPP_Destroy", kMainInst).empty());
        quitCleanly(t.session());
        EXPECT_EQ(eventsOf(t.log(), "NPP_Destroy", kMainInst).size(), 1u);
    }
}

// --- a stream on the stack ------------------------------------------------------------

struct streamRow {
    const char* name;
    std::vector<embedParameter> params;
    trigger call;
    uint16_t stream; // the stream the browser destroys
    bool told;       // the plugin hears NPP_DestroyStream for it
};

// The browser destroys a stream while a call that uses it waits, or while
// the stream is still being made: answered at once with 0, the stream no
// longer takes data, and the plugin hears NPP_DestroyStream (with the
// browser's reason) once those calls have returned, or never when it refused
// the stream.
TEST(TeardownOrder, DestroyOfAStreamInUseWaitsForItsCalls)
{
    const streamRow rows[] = {
        {"inside NPP_Write", {{"on_write", "geturl:x;requestread:0:1"}}, trigger::write, kStream, true},
        {"inside NPP_WriteReady",
         {{"on_writeready", "geturl:x;requestread:0:1"}},
         trigger::writeReady,
         kStream,
         true},
        {"inside NPP_StreamAsFile",
         {{"on_asfile", "geturl:x;requestread:0:1"}},
         trigger::asFile,
         kStream,
         true},
        {"inside its own NPP_NewStream",
         {{"on_newstream", "geturl:x;requestread:0:1"}},
         trigger::offer,
         kLateStream,
         true},
        {"inside its own NPP_NewStream, which refuses it",
         {{"on_newstream", "geturl:x"}, {"newstream", "error:3"}},
         trigger::offer,
         kLateStream,
         false},
    };
    for (const streamRow& row : rows) {
        SCOPED_TRACE(row.name);
        teardownSession t;
        ASSERT_TRUE(t.start(row.call, row.params));
        browserConnection& b = t.connection();
        callStatus nested = callStatus::badReply;
        byteVector nestedReply;
        const callStatus status = t.run(row.call, msgNpnGetUrl, [&](const hostRequest&, byteVector*) {
            nested =
                hostileCall(b, buildNppDestroyStream(kInstance, row.stream, NPRES_USER_BREAK), &nestedReply);
        });
        ASSERT_TRUE(t.acted());
        EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
        EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
        EXPECT_EQ(nestedReply, byteVector({0, 0}));
        expectAllAnswered(t);

        // No more data for it: refused without the plugin.
        recordingLog& log = t.log();
        const size_t writesBefore = log.count("NPP_Write");
        int32_t consumed = 0;
        ASSERT_EQ(writeTo(b, row.stream, &consumed), callStatus::ok);
        EXPECT_EQ(consumed, -1);
        int32_t ready = -1;
        ASSERT_EQ(b.nppWriteReady(kInstance, row.stream, &ready), callStatus::ok);
        EXPECT_EQ(ready, 0);
        uint16_t again = 9;
        ASSERT_EQ(b.nppDestroyStream(kInstance, row.stream, NPRES_DONE, &again), callStatus::ok);
        EXPECT_EQ(again, 0);
        log.reload();
        EXPECT_EQ(log.count("NPP_Write"), writesBefore);

        const long long number = streamNumberOf(log, row.stream == kStream ? kStreamUrl : kLateUrl);
        ASSERT_NE(number, 0);
        std::vector<logRecord> told;
        for (const logRecord& r : log.events("NPP_DestroyStream")) {
            if (r.num("stream") == number)
                told.push_back(r);
        }
        // The requestread after the wait ran on a stream that is going: not
        // sent, and its failure is what the plugin got.
        for (const logRecord& r : log.events("NPN_RequestRead"))
            EXPECT_NE(r.num("result"), NPERR_NO_ERROR) << r.line;
        EXPECT_TRUE(b.seenOfType(msgNpnRequestRead).empty());
        if (!row.told) {
            EXPECT_TRUE(told.empty()) << told[0].line;
        } else {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].num("reason"), NPRES_USER_BREAK) << told[0].line;
            EXPECT_FALSE(withinStream(told[0], number))
                << "NPP_DestroyStream inside a call on the stream: " << told[0].line;
        }
        quitCleanly(t.session());
    }
}

// What the plugin says from the NPP_DestroyStream that comes as its call
// returns (the browser destroyed the stream while NPP_Write waited) follows
// the answer to the write: the browser, which got that answer first, has
// heard nothing of it before.
TEST(TeardownOrder, WhatTheEndOfAHoldBringsFollowsTheAnswer)
{
    teardownSession t;
    ASSERT_TRUE(t.start(trigger::write,
                        {{"on_write", "geturl:x"}, {"on_destroystream", "status:after%20the%20answer"}}));
    browserConnection& b = t.connection();
    std::vector<std::string> statuses;
    b.handlers().status = [&statuses](const npnStatus& s) { statuses.push_back(s.message); };
    callStatus nested = callStatus::badReply;
    byteVector nestedReply;
    const callStatus status = t.run(trigger::write, msgNpnGetUrl, [&](const hostRequest&, byteVector*) {
        nested = hostileCall(b, buildNppDestroyStream(kInstance, kStream, NPRES_USER_BREAK), &nestedReply);
    });
    ASSERT_TRUE(t.acted());
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
    EXPECT_TRUE(statuses.empty()) << "before the answer to the write: " << statuses[0];
    expectAllAnswered(t);
    EXPECT_EQ(statuses, std::vector<std::string>{"after the answer"});
    quitCleanly(t.session());
}

// --- quitting on the stack --------------------------------------------------------------

// msgQuit while a call waits: the waiting call returns its failure at once
// (as on a closed connection), the stack unwinds, and only then is every
// instance destroyed, outside all calls, and the library shut down. Nothing
// is answered after the quit.
TEST(TeardownOrder, QuitInsideACallUnwindsFirst)
{
    struct {
        const char* name;
        std::vector<embedParameter> params;
        trigger call;
        int waitsIn;
        const char* event; // the plugin's log of the waiting call
        long long failure; // its result
    } rows[] = {
        {"NPP_Write waits in NPN_GetUrl",
         {{"on_write", "geturl:x;geturl:y;status:z"}},
         trigger::write,
         msgNpnGetUrl,
         "NPN_GetUrl",
         NPERR_GENERIC_ERROR},
        {"NPP_New waits in NPN_NewStream",
         {{"on_new", "newstream:text/plain;write:3"}},
         trigger::create,
         msgNpnNewStream,
         "NPN_NewStream",
         NPERR_GENERIC_ERROR},
        {"NPP_SetWindow waits in NPN_Write",
         {{"on_new", "newstream:text/plain"}, {"on_setwindow", "write:5;uagent"}},
         trigger::giveWindow,
         msgNpnWrite,
         "NPN_Write",
         -1},
        {"NPP_DestroyStream waits in NPN_GetValue",
         {{"on_destroystream", "getvalue:4;geturl:x"}},
         trigger::destroyStream,
         msgNpnGetValue,
         "NPN_GetValue",
         NPERR_GENERIC_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        teardownSession t;
        ASSERT_TRUE(t.start(row.call, row.params));
        browserConnection& b = t.connection();
        const callStatus status =
            t.run(row.call, row.waitsIn, [&](const hostRequest&, byteVector*) { b.quit(); });
        ASSERT_TRUE(t.acted());
        EXPECT_EQ(status, callStatus::closed) << callStatusName(status);
        expectExit(t.session(), 0);
        EXPECT_TRUE(b.strayReplies().empty()) << "answered after the quit";

        recordingLog& log = t.log();
        ASSERT_FALSE(log.records().empty());
        EXPECT_EQ(log.records().back().event, "NP_Shutdown");
        const auto destroys = log.events("NPP_Destroy");
        ASSERT_EQ(destroys.size(), 2u);
        for (const logRecord& d : destroys)
            EXPECT_EQ(d.text("within"), "") << "NPP_Destroy inside a call: " << d.line;
        const auto waited = log.events(row.event);
        ASSERT_FALSE(waited.empty());
        EXPECT_EQ(waited[0].num("result"), row.failure) << waited[0].line;
        // Nothing the plugin asked after the quit went out.
        const hostRequest& last = b.seen().back();
        EXPECT_EQ(last.type, row.waitsIn) << "a request after the quit";
    }
}

// --- window changes on the stack -----------------------------------------------------

// msgNppSetWindow for the instance whose NPP_SetWindow waits: answered at
// once, and only the latest of such changes reaches the plugin, once the
// outer NPP_SetWindow has returned.
TEST(TeardownOrder, WindowChangeInsideSetWindowWaitsForIt)
{
    teardownSession t;
    ASSERT_TRUE(t.start(trigger::giveWindow, {{"on_setwindow", "geturl:x"}}));
    browserConnection& b = t.connection();
    NPError first = 9;
    NPError second = 9;
    callStatus nested = callStatus::badReply;
    const callStatus status = t.run(trigger::giveWindow, msgNpnGetUrl, [&](const hostRequest&, byteVector*) {
        byteVector reply;
        nested = hostileCall(b, buildNppSetWindow(windowRequest(kBrowserWindow, 61)), &reply);
        parseNppSetWindowReply(reply, &first);
        if (hostileCall(b, buildNppSetWindow(windowRequest(kBrowserWindow, 62)), &reply) == callStatus::ok)
            parseNppSetWindowReply(reply, &second);
    });
    ASSERT_TRUE(t.acted());
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    EXPECT_EQ(nested, callStatus::ok);
    EXPECT_EQ(first, NPERR_NO_ERROR);
    EXPECT_EQ(second, NPERR_NO_ERROR);
    expectAllAnswered(t);

    const auto calls = eventsOf(t.log(), "NPP_SetWindow", kMainInst);
    ASSERT_EQ(calls.size(), 2u) << "the first call and the latest change";
    EXPECT_EQ(calls[0].num("width"), 60);
    EXPECT_EQ(calls[1].num("width"), 62);
    for (const frame& f : framesOf(calls[1]))
        EXPECT_NE(f.name, "NPP_SetWindow") << calls[1].line;
    quitCleanly(t.session());
}

// --- nesting without end ------------------------------------------------------------

// A browser that answers every NPN_GetUrl of NPP_Write only after it has
// sent the next msgNppWrite nests the host one level deeper each time. Past
// a fixed depth the host leaves new requests queued and serves them as the
// stack unwinds: every request is answered once and the host survives.
TEST(TeardownOrder, NestingIsBoundedAndEveryRequestServed)
{
    const int kWrites = 300;
    teardownSession t;
    ASSERT_TRUE(t.start(trigger::write, {{"on_write", "geturl:x"}}));
    browserConnection& b = t.connection();
    std::vector<int> sent;
    nppWriteRequest w;
    w.instanceId = kInstance;
    w.streamId = kStream;
    w.data = {'z'};
    b.handlers().getUrl = [&](const npnGetUrl&) {
        if (static_cast<int>(sent.size()) < kWrites) {
            int id = -1;
            if (b.send(buildNppWrite(w), -1, &id) == transferOk)
                sent.push_back(id);
        }
        return NPERR_NO_ERROR;
    };
    int32_t consumed = 0;
    ASSERT_EQ(writeTo(b, kStream, &consumed), callStatus::ok);
    ASSERT_EQ(b.serveUntil([&] {
        return b.strayReplies().size() >= sent.size() && static_cast<int>(sent.size()) == kWrites;
    }),
              callStatus::ok);
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    std::vector<int> answered;
    for (const hostRequest& r : b.strayReplies())
        answered.push_back(r.id);
    std::sort(answered.begin(), answered.end());
    std::vector<int> expected = sent;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected) << "each msgNppWrite answered once";

    size_t deepest = 0;
    for (const logRecord& r : t.log().events("NPP_Write")) {
        const auto frames = framesOf(r);
        deepest = std::max<size_t>(deepest, std::count_if(frames.begin(), frames.end(), [](const frame& f) {
                                       return f.name == "NPP_Write";
                                   }));
    }
    EXPECT_EQ(t.log().count("NPP_Write"), static_cast<size_t>(kWrites + 1));
    EXPECT_GE(deepest, 32u) << "the requests did not nest";
    EXPECT_LE(deepest, 64u) << "nested deeper than the bound";
    quitCleanly(t.session());
}

// --- streams of either side --------------------------------------------------------

// The browser's stream requests reach only the streams it offered: naming
// the id of the plugin's own stream, they reach nothing, also when a browser
// stream with the same id exists; the plugin's own stream goes on taking
// its NPN_Write.
TEST(TeardownOrder, BrowserStreamRequestsNeverReachThePluginsStreams)
{
    for (bool sameIdOffered : {false, true}) {
        SCOPED_TRACE(sameIdOffered ? "a browser stream has the same id" : "only the plugin's");
        teardownSession t;
        ASSERT_TRUE(t.start(trigger::write, {{"on_new", "newstream:text/plain"}, {"on_write", "write:3"}}));
        browserConnection& b = t.connection();
        if (sameIdOffered) {
            nppNewStreamReply offered;
            ASSERT_EQ(b.nppNewStream(offerRequest(kOwnStream, kLateUrl), &offered), callStatus::ok);
            ASSERT_EQ(offered.error, NPERR_NO_ERROR);
        }
        recordingLog& log = t.log();
        const long long own = log.events("NPN_NewStream").at(0).num("stream");

        int32_t consumed = 0;
        ASSERT_EQ(writeTo(b, kOwnStream, &consumed), callStatus::ok);
        int32_t ready = -1;
        ASSERT_EQ(b.nppWriteReady(kInstance, kOwnStream, &ready), callStatus::ok);
        ASSERT_TRUE(b.nppStreamAsFile(kInstance, kOwnStream, "/nonexistent/file"));
        uint16_t error = 9;
        ASSERT_EQ(b.nppDestroyStream(kInstance, kOwnStream, NPRES_DONE, &error), callStatus::ok);
        EXPECT_EQ(error, 0);
        log.reload();
        for (const char* event : {"NPP_Write", "NPP_WriteReady", "NPP_StreamAsFile", "NPP_DestroyStream"}) {
            for (const logRecord& r : log.events(event))
                EXPECT_NE(r.num("stream"), own) << "reached the plugin's stream: " << r.line;
        }
        if (sameIdOffered) {
            EXPECT_EQ(consumed, 2) << "the browser's stream of that id took the data";
            EXPECT_EQ(log.count("NPP_DestroyStream"), 1u);
        } else {
            EXPECT_EQ(consumed, -1);
            EXPECT_EQ(ready, 0);
            EXPECT_EQ(log.count("NPP_DestroyStream"), 0u);
        }

        // The plugin's own stream is still there for its NPN_Write.
        b.clearSeen();
        ASSERT_EQ(writeTo(b, kStream, &consumed), callStatus::ok);
        const auto writes = b.seenOfType(msgNpnWrite);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(get16(writes[0].payload, 2), kOwnStream);
        quitCleanly(t.session());
    }
}

// --- the client library's side ----------------------------------------------------------

// A browser using the client library asks to destroy the instance from
// inside its handler of that instance's request (a script run from
// NPN_GetUrl closes the page): the library sends it only once the handler
// has returned and its answer is out. The host then destroys the instance
// the usual way, with its saved data, after the plugin's call has returned.
TEST(TeardownOrder, ClientLibraryDefersADestroyAskedInsideAHandlerOfThatInstance)
{
    teardownSession t;
    ASSERT_TRUE(t.start(trigger::write, {{"on_write", "geturl:x"}, {"destroy_saved", "kept"}}));
    browserConnection& b = t.connection();
    std::vector<std::pair<uint16_t, std::string>> destroyed;
    b.setDeferredDestroyObserver([&](uint16_t id, callStatus status, const byteVector& saved) {
        EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
        destroyed.emplace_back(id, std::string(saved.begin(), saved.end()));
    });
    callStatus asked = callStatus::badReply;
    bool pendingInside = false;
    const callStatus status = t.run(trigger::write, msgNpnGetUrl, [&](const hostRequest&, byteVector*) {
        byteVector saved;
        asked = b.nppDestroy(kInstance, &saved);
        pendingInside = b.destroyDeferred(kInstance);
    });
    ASSERT_TRUE(t.acted());
    EXPECT_EQ(asked, callStatus::deferred);
    EXPECT_TRUE(pendingInside);
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    EXPECT_FALSE(b.destroyDeferred(kInstance));
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].first, kInstance);
    EXPECT_EQ(destroyed[0].second, "kept") << "not destroyed the usual way";
    expectAllAnswered(t);
    expectDestroyedOutsideItsCalls(t.log(), kMainInst);
    quitCleanly(t.session());
}

} // namespace

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);
