// The host's dispatch of the browser's instance requests, seen from the
// browser: creating and destroying instances, windows, quitting, messages
// nobody handles, malformed requests, and loading the library.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <optional>

#include "testing/bytevectors.h"
#include "testing/drivenclock.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/hostsessiontest.h"
#include "testing/transporttest.h"
#include "testing/xserverhold.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// A plugin that keeps no state of its own, so the browser may destroy an
// instance while the instance's NPP_New waits for it (tests/plugins/reentry).
const char kReentryPlugin[] = KELVO_REENTRY_PLUGIN;

// Fields of a msgNppNew payload (see buildNppNew).
const size_t kArgcField = 4;
const size_t kSavedLengthField = 6;
const size_t kMimeField = 10;

byteVector bytes(const std::string& text)
{
    return byteVector(text.begin(), text.end());
}

// The reply to a msgNppNew: 0 made, 1 not; 0xFFFF when the call failed.
uint16_t create(browserConnection& b, const nppNewRequest& request)
{
    uint16_t result = 0xFFFF;
    const callStatus status = b.nppNew(request, &result);
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    return result;
}

byteVector destroyPayload(uint16_t id)
{
    byteVector p;
    put16(p, id);
    return p;
}

const byteVector kNoSavedData = {0, 0, 0, 0};

// Every request before this one has been handled, and none of them was
// answered where no answer was due.
void expectNothingAnswered(browserConnection& b)
{
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_TRUE(b.strayReplies().empty()) << "a reply for request " << b.strayReplies()[0].id;
    EXPECT_TRUE(b.seen().empty()) << messageTypeName(b.seen()[0].type);
}

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// --- msgNppNew ---------------------------------------------------------------

TEST(DispatchNew, NoParametersAndNoSavedData)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    nppNewRequest r = instanceRequest(3);
    r.mode = NP_FULL;
    r.mimeType = "application/x-kelvo-full";
    EXPECT_EQ(create(s.connection(), r), 0);

    const auto record = s.log().first("NPP_New");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->num("argc"), 0) << record->line;
    EXPECT_EQ(record->num("mode"), NP_FULL) << record->line;
    EXPECT_EQ(record->text("mime"), "application/x-kelvo-full") << record->line;
    EXPECT_EQ(record->num("saved_rec"), 1) << "the saved-data record is passed on every request";
    EXPECT_EQ(record->num("saved_len"), 0) << record->line;
    EXPECT_TRUE(record->isNull("saved")) << "saved-data buffer not null: " << record->line;
    expectCleanQuit(s);
}

// A name or value position of 0 gives a null entry at its own index; the
// entries around it keep theirs.
TEST(DispatchNew, NullNameOrValueKeepsItsIndex)
{
    using opt = std::optional<std::string>;
    const std::vector<std::vector<embedParameter>> cases = {
        {{opt("a"), opt("1")}, {opt("b"), std::nullopt}, {opt("c"), opt("3")}},
        {{std::nullopt, opt("v")}, {opt("b"), opt("2")}},
        {{opt("a"), opt("1")}, {std::nullopt, std::nullopt}, {opt("c"), opt("")}},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(create(s.connection(), instanceRequest(static_cast<uint16_t>(10 + k), cases[k])), 0);

    const auto records = s.log().events("NPP_New");
    ASSERT_EQ(records.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(records[k].line);
        ASSERT_EQ(records[k].num("argc"), static_cast<long long>(cases[k].size()));
        for (size_t i = 0; i < cases[k].size(); ++i) {
            const std::string n = std::to_string(i);
            const embedParameter& p = cases[k][i];
            EXPECT_EQ(records[k].isNull("argn" + n), !p.name) << "name " << i;
            EXPECT_EQ(records[k].isNull("argv" + n), !p.value) << "value " << i;
            if (p.name) {
                EXPECT_EQ(records[k].text("argn" + n), *p.name);
            }
            if (p.value) {
                EXPECT_EQ(records[k].text("argv" + n), *p.value);
            }
        }
    }
}

// An instance whose NPP_New fails is taken off the list at once; an older
// instance with the same id is the one that stays.
TEST(DispatchNew, RefusedInstanceLeavesNoTrace)
{
    for (const char* error : {"error:1", "error:5"}) {
        SCOPED_TRACE(error);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        ASSERT_EQ(create(b, instanceRequest(4)), 0);
        EXPECT_EQ(create(b, instanceRequest(4, {{"newp", error}})), 1);
        EXPECT_EQ(create(b, instanceRequest(5, {{"newp", error}})), 1);
        EXPECT_EQ(s.log().count("NPP_Destroy"), 0u) << "a refused instance is not destroyed";

        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(5)), kNoSavedData);
        EXPECT_EQ(s.log().count("NPP_Destroy"), 0u);
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(4)), kNoSavedData);
        const auto destroyed = s.log().events("NPP_Destroy");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0].num("inst"), 1) << "the destroy reached the older instance";
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(4)), kNoSavedData);
        EXPECT_EQ(s.log().count("NPP_Destroy"), 1u);
        expectCleanQuit(s);
    }
}

// Two instances with one id: the newer one answers to it until it is
// destroyed, then the older one.
TEST(DispatchNew, SameIdTwiceTheNewerAnswersFirst)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(7)), 0);
    ASSERT_EQ(create(b, instanceRequest(7)), 0);

    auto streamTo = [&](uint16_t streamId) {
        nppNewStreamRequest r;
        r.instanceId = 7;
        r.streamId = streamId;
        r.url = "http://kelvo.test/" + std::to_string(streamId);
        nppNewStreamReply reply;
        EXPECT_EQ(b.nppNewStream(r, &reply), callStatus::ok);
        EXPECT_EQ(reply.error, NPERR_NO_ERROR);
        const auto offered = s.log().events("NPP_NewStream");
        return offered.empty() ? -1 : offered.back().num("inst");
    };
    EXPECT_EQ(streamTo(1), 2);
    EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(7)), kNoSavedData);
    EXPECT_EQ(streamTo(2), 1);
    EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(7)), kNoSavedData);
    EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(7)), kNoSavedData);

    const auto destroyed = s.log().events("NPP_Destroy");
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(destroyed[0].num("inst"), 2);
    EXPECT_EQ(destroyed[1].num("inst"), 1);
}

// The saved-data length and position are believed only as far as the bytes
// of the message go.
TEST(DispatchNew, SavedDataIsOfferedOnlyAsFarAsItIsPresent)
{
    struct {
        const char* name;
        uint32_t announced;   // the length field
        bool dropPosition;    // saved-data position 0
        bool positionPastEnd; // saved-data position just past the payload
        long long len;
        const char* offered; // null: a null buffer
    } cases[] = {
        {"as announced", 5, false, false, 5, "hello"},
        {"shorter than present", 3, false, false, 3, "hel"},
        {"longer than present", 1000, false, false, 5, "hello"},
        {"far longer than present", 0xFFFFFFFFu, false, false, 5, "hello"},
        {"position 0", 5, true, false, 0, nullptr},
        {"position past the payload", 5, false, true, 0, nullptr},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    uint16_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nppNewRequest r = instanceRequest(id++);
        r.savedData = bytes("hello");
        wireMessage m = buildNppNew(r);
        byteVector& p = m.payload;
        const size_t savedPositionField = 14; // argc 0
        set32(p, kSavedLengthField, c.announced);
        if (c.dropPosition)
            set32(p, savedPositionField, 0);
        if (c.positionPastEnd)
            set32(p, savedPositionField, static_cast<uint32_t>(p.size() + 2));
        EXPECT_EQ(rawCall(s.connection(), m.type, p), (byteVector{0, 0}));
        const auto records = s.log().events("NPP_New");
        ASSERT_FALSE(records.empty());
        const logRecord& got = records.back();
        EXPECT_EQ(got.num("saved_len"), c.len) << got.line;
        if (c.offered) {
            EXPECT_EQ(got.text("saved"), c.offered) << got.line;
        } else {
            EXPECT_TRUE(got.isNull("saved")) << got.line;
        }
    }
    expectCleanQuit(s);
}

// Requests that cannot make an instance: the reply is 1, the plugin is not
// called and no instance with the id exists afterwards.
TEST(DispatchNew, UnservableRequestsMakeNoInstance)
{
    struct {
        const char* name;
        size_t field;
        bool sixteenBits;
        uint32_t value; // 0xFFFFFFFF: patched to the payload length + 2
    } cases[] = {
        {"argc -1", kArgcField, true, 0xFFFF},
        {"argc -32768", kArgcField, true, 0x8000},
        {"MIME position 0", kMimeField, false, 0},
        {"MIME position just past the payload", kMimeField, false, 0xFFFFFFFFu},
        {"MIME position far outside", kMimeField, false, 0x7FFFFFF0u},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wireMessage m = buildNppNew(instanceRequest(30, {{"a", "1"}}));
        const uint32_t value = c.value == 0xFFFFFFFFu ? static_cast<uint32_t>(m.payload.size() + 2) : c.value;
        if (c.sixteenBits)
            set16(m.payload, c.field, static_cast<uint16_t>(value));
        else
            set32(m.payload, c.field, value);
        EXPECT_EQ(rawCall(b, m.type, m.payload), (byteVector{1, 0}));
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(30)), kNoSavedData);
    }
    recordingLog& log = s.log();
    EXPECT_EQ(log.count("NPP_New"), 0u);
    EXPECT_EQ(log.count("NPP_Destroy"), 0u);
    expectCleanQuit(s);
}

// An argc far beyond the payload: every position past the message reads as
// absent, so names and values are null; the instance is still made.
TEST(DispatchNew, HugeArgcWithAShortPayload)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    const int argc = 30000;
    byteVector p;
    put16(p, NP_EMBED);
    put16(p, 40);
    put16(p, static_cast<uint16_t>(argc));
    put32(p, 0);
    put32(p, 18); // MIME type right after the fields, at payload offset 16
    put16(p, 0);  // first name position: 0 and then the MIME type's bytes
    const std::string mime = "text/x-kelvo";
    p.insert(p.end(), mime.begin(), mime.end());
    p.push_back(0);
    ASSERT_EQ(p.size(), 16u + mime.size() + 1);
    EXPECT_EQ(rawCall(s.connection(), msgNppNew, p), (byteVector{0, 0}));

    const auto record = s.log().first("NPP_New");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text("mime"), mime);
    ASSERT_EQ(record->num("argc"), argc);
    int entries = 0;
    int nonNull = 0;
    for (const auto& field : record->fields) {
        if (field.first.compare(0, 4, "argn") == 0 || field.first.compare(0, 4, "argv") == 0) {
            ++entries;
            nonNull += field.second.has_value();
        }
    }
    EXPECT_EQ(entries, 2 * argc);
    EXPECT_EQ(nonNull, 0);
    EXPECT_TRUE(record->isNull("saved"));
    EXPECT_EQ(rawCall(s.connection(), msgNppDestroy, destroyPayload(40)), kNoSavedData);
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u);
    expectCleanQuit(s);
}

// --- msgNppSetWindow -----------------------------------------------------------

class xWindow {
public:
    xWindow()
    {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay)
            return;
        mWindow = XCreateSimpleWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, 320, 240, 0, 0, 0);
        XMapWindow(mDisplay, mWindow);
        XSync(mDisplay, False);
    }
    ~xWindow()
    {
        if (!mDisplay)
            return;
        XDestroyWindow(mDisplay, mWindow);
        XCloseDisplay(mDisplay);
    }
    Window id() const { return mWindow; }
    bool ok() const { return mDisplay != nullptr; }

private:
    Display* mDisplay = nullptr;
    Window mWindow = 0;
};

TEST(DispatchSetWindow, AnswerByInstanceAndPayloadLength)
{
    xWindow parent;
    ASSERT_TRUE(parent.ok()) << "tests need an X display";
    struct {
        const char* name;
        uint16_t instanceId;
        size_t length; // payload bytes sent, of the 22 of the request
        bool window;   // a browser window, else 0
        int reply;
        bool pluginCalled;
    } cases[] = {
        {"21 bytes", 1, 21, true, NPERR_GENERIC_ERROR, false},
        {"22 bytes", 1, 22, true, NPERR_NO_ERROR, true},
        {"no window yet taken away", 2, 22, false, NPERR_NO_ERROR, false},
        {"unknown instance", 9, 22, true, NPERR_INVALID_INSTANCE_ERROR, false},
        {"unknown instance, short", 9, 10, true, NPERR_INVALID_INSTANCE_ERROR, false},
        {"no instance id", 1, 1, true, NPERR_INVALID_INSTANCE_ERROR, false},
        {"empty", 1, 0, true, NPERR_INVALID_INSTANCE_ERROR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        ASSERT_EQ(create(b, instanceRequest(1)), 0);
        ASSERT_EQ(create(b, instanceRequest(2)), 0);
        nppSetWindowRequest r;
        r.instanceId = c.instanceId;
        r.window = c.window ? static_cast<uint32_t>(parent.id()) : 0;
        r.width = 300;
        r.height = 200;
        wireMessage m = buildNppSetWindow(r);
        ASSERT_EQ(m.payload.size(), 22u);
        m.payload.resize(c.length);
        const byteVector reply = rawCall(b, m.type, m.payload);
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(static_cast<int16_t>(get16(reply, 0)), c.reply);

        const auto calls = s.log().events("NPP_SetWindow");
        ASSERT_EQ(calls.size(), c.pluginCalled ? 1u : 0u);
        if (c.pluginCalled) {
            EXPECT_EQ(calls[0].num("inst"), 1) << calls[0].line;
            EXPECT_EQ(calls[0].num("width"), 300) << calls[0].line;
            EXPECT_EQ(calls[0].num("height"), 200) << calls[0].line;
            EXPECT_NE(calls[0].num("window", 0), 0) << calls[0].line;
        }
    }
}

// --- msgNppDestroy -------------------------------------------------------------

// The reply carries the saved data the plugin returns, length first.
TEST(DispatchDestroy, SavedDataComesBackInTheReply)
{
    struct {
        const char* name;
        std::optional<std::string> saved; // destroy_saved
        byteVector reply;
    } cases[] = {
        {"no saved data", std::nullopt, kNoSavedData},
        {"five bytes", std::string("hello"), {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}},
        {"an empty record", std::string(""), kNoSavedData},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    uint16_t id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<embedParameter> parameters;
        if (c.saved)
            parameters.push_back({std::string("destroy_saved"), *c.saved});
        ASSERT_EQ(create(b, instanceRequest(id, parameters)), 0);
        const size_t before = s.log().count("NPP_Destroy");
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(id)), c.reply);
        EXPECT_EQ(s.log().count("NPP_Destroy"), before + 1);
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(id)), kNoSavedData) << "still there";
        EXPECT_EQ(s.log().count("NPP_Destroy"), before + 1);
        ++id;
    }
    expectCleanQuit(s);
}

// No instance has the id, or the payload carries none: four zero bytes and
// no call into the plugin, even with a live instance of id 0.
TEST(DispatchDestroy, WithoutAnInstanceTheReplyIsFourZeroBytes)
{
    struct {
        const char* name;
        byteVector payload;
    } cases[] = {
        {"empty payload", {}},
        {"one byte", {0}},
        {"unknown id", destroyPayload(9)},
        {"unknown id 0xFFFF", destroyPayload(0xFFFF)},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(0)), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawCall(b, msgNppDestroy, c.payload), kNoSavedData);
    }
    EXPECT_EQ(s.log().count("NPP_Destroy"), 0u);
    EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(0)), kNoSavedData);
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u) << "the instance with id 0 had gone";
}

// The browser destroys an instance while the instance's NPP_New waits for
// the browser's answer to NPN_GetUrl. The destroy is answered at once; the
// instance is gone when NPP_New returns, whatever NPP_New says, so the host
// must not claim it was made. NPP_Destroy comes after NPP_New has returned,
// and only for an instance that NPP_New made.
TEST(DispatchDestroy, InstanceDestroyedWhileItsNppNewWaits)
{
    struct {
        const char* name;
        const char* newp;
        std::vector<std::string> events;
    } cases[] = {
        {"NPP_New succeeds", "0", {"NP_Initialize", "NPP_New", "NPN_GetUrl", "NPP_New_return", "NPP_Destroy"}},
        {"NPP_New fails", "1", {"NP_Initialize", "NPP_New", "NPN_GetUrl", "NPP_New_return"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        s.launch().pluginPath = kReentryPlugin;
        ASSERT_TRUE(s.start()) << s.failure() << " (" << kReentryPlugin << ")";
        browserConnection& b = s.connection();
        bool asked = false;
        byteVector nestedReply;
        b.handlers().getUrl = [&](const npnGetUrl& request) {
            EXPECT_EQ(request.instanceId, 12);
            nestedReply = rawCall(b, msgNppDestroy, destroyPayload(request.instanceId));
            asked = true;
            return NPERR_NO_ERROR;
        };
        EXPECT_EQ(create(b, instanceRequest(12, {{"newp", c.newp}})), 1);
        EXPECT_TRUE(asked) << "the plugin did not ask for the URL";
        EXPECT_EQ(nestedReply, kNoSavedData);
        EXPECT_EQ(s.log().eventNames(), c.events);

        b.handlers().getUrl = nullptr;
        EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(12)), kNoSavedData);
        ASSERT_EQ(create(b, instanceRequest(13)), 0) << "the host no longer serves";
        EXPECT_TRUE(b.quit());
        expectExit(s, 0);
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NPP_Destroy"), c.events.size() - 3)
            << "one for 12 when NPP_New made it, one for 13";
        EXPECT_EQ(log.count("NP_Shutdown"), 1u);
    }
}

// --- msgQuit -------------------------------------------------------------------

// Every live instance is destroyed, newest first, then the library is shut
// down; nothing is answered, and requests after the quit are not served.
class DispatchQuit : public hostSessionTest {};

TEST_F(DispatchQuit, DestroysNewestFirstThenShutsDown)
{
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(5)), 0);
    ASSERT_EQ(create(b, instanceRequest(6)), 0);
    ASSERT_EQ(create(b, instanceRequest(5)), 0);
    ASSERT_EQ(create(b, instanceRequest(8, {{"newp", "error:1"}})), 1);
    ASSERT_TRUE(b.quit());
    // May find the host gone already; when it does not, it must go unserved.
    b.sendRaw(msgNppDestroy, destroyPayload(6));
    expectExit(s, 0);
    EXPECT_EQ(b.serveUntil([] { return false; }), callStatus::closed);
    EXPECT_TRUE(b.strayReplies().empty()) << "answered after the quit";

    recordingLog& log = s.log();
    std::vector<std::string> tail = log.eventNames();
    ASSERT_GE(tail.size(), 4u);
    tail.erase(tail.begin(), tail.end() - 4);
    EXPECT_EQ(tail, (std::vector<std::string>{"NPP_Destroy", "NPP_Destroy", "NPP_Destroy", "NP_Shutdown"}));
    std::vector<long long> order;
    for (const logRecord& r : log.events("NPP_Destroy"))
        order.push_back(r.num("inst"));
    EXPECT_EQ(order, (std::vector<long long>{3, 2, 1}));
}

// --- requests that arrive together ------------------------------------------------

// Requests written while the host is stopped lie on the way together, so
// the host reads past the first of them. Every one is still answered, in
// order, without more input to wake the host: small ones, one larger than
// what is read ahead, one for an instance an earlier one in the row made.
class DispatchInARow : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(DispatchInARow);

TEST_P(DispatchInARow, RequestsThatArriveTogetherAreAllAnswered)
{
    hostSession s(transport());
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(3)), 0);

    struct sent {
        int id;
        byteVector reply;
    };
    std::vector<sent> row;
    auto send = [&](int type, const byteVector& payload, const byteVector& reply) {
        int id = -1;
        ASSERT_EQ(b.sendRaw(type, payload, -1, &id), transferOk);
        row.push_back({id, reply});
    };
    ASSERT_EQ(kill(s.process().pid(), SIGSTOP), 0);
    for (int i = 0; i < 30; ++i)
        send(msgNppDestroy, destroyPayload(9), kNoSavedData);
    send(msgNppNew, buildNppNew(instanceRequest(7, {{"pad", std::string(1000, 'p')}})).payload, {0, 0});
    send(msgNppDestroy, destroyPayload(7), kNoSavedData);
    send(msgNppDestroy, destroyPayload(9), kNoSavedData);
    ASSERT_EQ(kill(s.process().pid(), SIGCONT), 0);

    for (const sent& r : row) {
        byteVector reply;
        ASSERT_EQ(b.awaitReply(r.id, &reply), callStatus::ok) << "request " << r.id;
        EXPECT_EQ(reply, r.reply) << "request " << r.id;
    }
    EXPECT_EQ(s.log().count("NPP_New"), 2u);
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u);
    expectCleanQuit(s);
}

// The connection the client library makes holds the largest request whole,
// so the browser never waits for the host in the middle of one; with
// buffers smaller than that (64 KiB pipes, the system's default; socket
// buffers of 64 KiB asked) the same request waits until the host reads,
// here until the library gives up on a stopped host.
TEST_P(DispatchInARow, LargestWriteGoesOutWhileTheHostIsStopped)
{
    struct {
        const char* name;
        bool librarySizes;
        bool goesOut;
    } cases[] = {
        {"the library's sizes", true, true},
        {"buffers smaller than the request", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s(transport());
        if (!c.librarySizes)
            s.launch().pipeBytes = s.launch().socketBytes = 64 * 1024;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        ASSERT_EQ(create(b, instanceRequest(3)), 0);
        // While the host is stopped the connection's deadline runs on a
        // clock the test drives: a write that waits for the host gives up
        // at once, one that needs no wait takes none of it.
        drivenClock clock;
        b.setClock(&clock);
        b.setTimeout(1500);
        nppWriteRequest write;
        write.instanceId = 3;
        write.streamId = 1;
        write.data.assign(204800, 'w');
        ASSERT_EQ(kill(s.process().pid(), SIGSTOP), 0);
        int id = -1;
        const long long start = clock.nowMs();
        const int sent = b.sendRaw(msgNppWrite, buildNppWrite(write).payload, -1, &id);
        const long long took = clock.nowMs() - start;
        ASSERT_EQ(kill(s.process().pid(), SIGCONT), 0);
        b.setClock(nullptr);
        EXPECT_EQ(took, c.goesOut ? 0 : 1500);
        if (!c.goesOut) {
            EXPECT_NE(sent, transferOk);
            continue;
        }
        ASSERT_EQ(sent, transferOk);
        // The host, going on, has the whole request to read and answer: a
        // deadline that no loaded machine or sanitizer build comes near.
        b.setTimeout(30000);
        byteVector reply;
        EXPECT_EQ(b.awaitReply(id, &reply), callStatus::ok);
        expectCleanQuit(s);
    }
}

// --- messages nobody handles -----------------------------------------------------

// Dropped without a reply and without touching the plugin: the next request
// is answered as the first thing the host sends.
class DispatchUnhandled : public hostSessionTest {};

TEST_F(DispatchUnhandled, DroppedWithoutAReply)
{
    struct {
        const char* name;
        int type;
    } cases[] = {
        {"unclaimed msgReturnValue", msgReturnValue},
        {"msgContinuation", msgContinuation},
        {"type 0", 0},
        {"type 100", 100},
        {"msgNpnGetUrl", msgNpnGetUrl},
        {"msgNpnNewStream", msgNpnNewStream},
        {"msgNpnStatus", msgNpnStatus},
        {"msgNpnWrite", msgNpnWrite},
        {"msgNpnDestroyStream", msgNpnDestroyStream},
        {"msgUnset", msgUnset},
        {"type 0xFFFF", 0xFFFF},
    };
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(3)), 0);
    const size_t events = s.log().records().size();
    // Shaped like a request for the live instance, so a misrouted message
    // would reach the plugin.
    wireMessage shape = buildNppNewStream({3, 1, 10, 0, false, 0, "text/plain", "http://x/"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(b.sendRaw(c.type, shape.payload, 4000), transferOk);
        expectNothingAnswered(b);
    }
    EXPECT_EQ(s.log().records().size(), events) << s.log().records().back().line;
    EXPECT_EQ(rawCall(b, msgNppDestroy, destroyPayload(3)), kNoSavedData);
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u);
    expectCleanQuit(s);
}

// A reply that arrives for no waiting request is not kept for the next wait
// that happens to use its id.
TEST_F(DispatchUnhandled, UnclaimedReplyIsNotTakenByALaterWait)
{
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    std::vector<int> ids;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        ids.push_back(b.seen().back().id);
        return static_cast<NPError>(NPERR_INVALID_URL);
    };
    ASSERT_EQ(create(b, instanceRequest(
                            3, {{"on_new", "geturl:http%3A//a/"}, {"on_newstream", "geturl:http%3A//b/"}})),
              0);
    ASSERT_EQ(ids.size(), 1u);
    b.clearSeen();
    // The host numbers its requests one after another.
    ASSERT_EQ(b.sendRaw(msgReturnValue, {NPERR_NO_ERROR, 0}, ids[0] + 1), transferOk);
    expectNothingAnswered(b);

    nppNewStreamReply reply;
    ASSERT_EQ(b.nppNewStream({3, 1, 0, 0, false, 0, "text/plain", "http://s/"}, &reply), callStatus::ok);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    const auto calls = s.log().events("NPN_GetUrl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].num("result"), NPERR_INVALID_URL) << calls[1].line;
}

// --- the library ---------------------------------------------------------------

TEST(LibraryHost, TablesAtInitialiseAndShutdownOnceAtTheEnd)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    ASSERT_EQ(create(b, instanceRequest(1)), 0);
    ASSERT_TRUE(b.quit());
    expectExit(s, 0);

    recordingLog& log = s.log();
    ASSERT_EQ(log.count("NP_Initialize"), 1u);
    const logRecord init = *log.first("NP_Initialize");
    // The whole later tables, all 58 browser slots filled, at the host's
    // pointer size; the version stays.
    const bool narrow = KELVO_HOST_POINTER_BYTES == 4;
    EXPECT_EQ(init.num("size"), narrow ? 236 : 472) << init.line;
    EXPECT_EQ(init.num("version"), 11) << init.line;
    EXPECT_EQ(init.num("slots"), 21) << init.line;
    EXPECT_EQ(init.num("all_slots"), 58) << init.line;
    EXPECT_EQ(init.num("plugin_size"), narrow ? 84 : 168) << init.line;
    EXPECT_EQ(log.records().front().event, "NP_Initialize");
    EXPECT_EQ(log.count("NP_Shutdown"), 1u);
    EXPECT_EQ(log.records().back().event, "NP_Shutdown");
}

// A library the host cannot use: the handshake is out, then status 1 without
// the library ever being shut down.
TEST(LibraryHost, UnusableLibraryEndsWithStatus1)
{
    struct {
        const char* name;
        const char* path;
        const char* environment;
    } cases[] = {
        {"no NP_Initialize", "libz.so.1", nullptr},
        {"NP_Initialize fails with 3", KELVO_RECORDING_PLUGIN, "KELVO_RECORD_INIT=error:3"},
        {"NP_Initialize fails with -1", KELVO_RECORDING_PLUGIN, "KELVO_RECORD_INIT=error:-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        s.launch().pluginPath = c.path;
        if (c.environment)
            s.launch().environment.push_back(c.environment);
        ASSERT_TRUE(s.start()) << s.failure();
        expectExit(s, 1);
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NP_Initialize"), c.environment ? 1u : 0u);
        EXPECT_EQ(log.count("NP_Shutdown"), 0u);
    }
}

} // namespace
