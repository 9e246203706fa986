// The host's records of instances and streams: the stream list, the parameter
// copies, and the record keeping around the plugin's stream calls. The plugin
// here is a function table filled by the test, since what is checked is the
// host's bookkeeping around each call, not a plugin's behaviour.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"

using namespace kelvo;

namespace {

// ---------------------------------------------------------------------------
// Helpers

std::vector<int> idsForward(pluginStream* first)
{
    std::vector<int> ids;
    for (pluginStream* s = first; s; s = s->mNext)
        ids.push_back(s->mStreamId);
    return ids;
}

// Every forward link has its matching backward link and the first stream has
// no predecessor.
::testing::AssertionResult linksConsistent(pluginStream* first)
{
    if (first && first->mPrev)
        return ::testing::AssertionFailure() << "first stream has a predecessor";
    for (pluginStream* s = first; s; s = s->mNext) {
        if (s->mNext && s->mNext->mPrev != s)
            return ::testing::AssertionFailure()
                   << "stream " << s->mNext->mStreamId << " does not point back at " << s->mStreamId;
    }
    return ::testing::AssertionSuccess();
}

// The first stream of the instance with this id, as the browser's requests
// would look for it.
pluginStream* streamWithId(pluginInstance* instance, int id)
{
    pluginStream* s = instance->mStreams;
    while (s && s->mStreamId != id)
        s = s->mNext;
    return s;
}

pluginStream* makeStream(int id)
{
    pluginStream* s = new pluginStream();
    s->mStreamId = id;
    return s;
}

void deleteList(pluginStream* first)
{
    while (first) {
        pluginStream* next = first->mNext;
        delete first;
        first = next;
    }
}

// A list a(1), q(2), p(3) built the way the host builds it: p inserted after
// a, then q.
struct threeStreams {
    pluginStream* a = makeStream(1);
    pluginStream* p = makeStream(3);
    pluginStream* q = makeStream(2);
    threeStreams()
    {
        a->insertStream(p);
        a->insertStream(q);
    }
    pluginStream* byName(char name) { return name == 'a' ? a : name == 'q' ? q : p; }
};

// ---------------------------------------------------------------------------
// Stream list

TEST(StreamList, LaterStreamsGoDirectlyAfterTheFirst)
{
    threeStreams l;
    EXPECT_EQ(idsForward(l.a), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(linksConsistent(l.a));
    EXPECT_EQ(l.p->mNext, nullptr);
    deleteList(l.a);
}

TEST(StreamList, InsertingNullChangesNothing)
{
    threeStreams l;
    l.a->insertStream(nullptr);
    EXPECT_EQ(idsForward(l.a), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(linksConsistent(l.a));
    deleteList(l.a);
}

TEST(StreamList, InsertingTakesTheStreamOutOfTheListItWasIn)
{
    threeStreams l;
    pluginStream* other = makeStream(9);
    other->insertStream(l.q);
    EXPECT_EQ(idsForward(l.a), (std::vector<int>{1, 3}));
    EXPECT_EQ(idsForward(other), (std::vector<int>{9, 2}));
    EXPECT_TRUE(linksConsistent(l.a));
    EXPECT_TRUE(linksConsistent(other));
    deleteList(l.a);
    deleteList(other);
}

TEST(StreamList, RemovingJoinsTheNeighbours)
{
    struct testCase {
        char removed;
        char newFirst;
        std::vector<int> rest;
    };
    const testCase cases[] = {
        {'q', 'a', {1, 3}},
        {'a', 'q', {2, 3}},
        {'p', 'a', {1, 2}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(std::string("removing ") + c.removed);
        threeStreams l;
        pluginStream* removed = l.byName(c.removed);
        pluginStream* first = l.byName(c.newFirst);
        removed->removeStream();
        EXPECT_EQ(idsForward(first), c.rest);
        EXPECT_TRUE(linksConsistent(first));
        delete removed;
        EXPECT_EQ(idsForward(first), c.rest) << "destroying the removed stream changed the list";
        deleteList(first);
    }
}

// A stream taken out early is removed once more by its destructor; whatever
// was linked in its old place meanwhile must survive that.
TEST(StreamList, StreamRemovedEarlyCanBeDestroyedAfterTheListChanged)
{
    threeStreams l;
    l.q->removeStream();
    pluginStream* r = makeStream(4);
    l.a->insertStream(r);
    delete l.q;
    EXPECT_EQ(idsForward(l.a), (std::vector<int>{1, 4, 3}));
    EXPECT_TRUE(linksConsistent(l.a));
    deleteList(l.a);
}

TEST(StreamList, IsStreamInListWalksForwardOnly)
{
    threeStreams l;
    pluginStream* stranger = makeStream(1);
    struct testCase {
        const char* what;
        pluginStream* start;
        pluginStream* p;
        bool expected;
    };
    const testCase cases[] = {
        {"null counts as met", l.a, nullptr, true},
        {"the start stream", l.a, l.a, true},
        {"the last stream", l.a, l.p, true},
        {"a stream of another list", l.a, stranger, false},
        {"a stream before the start", l.q, l.a, false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.start->isStreamInList(c.p), c.expected);
    }
    delete stranger;
    deleteList(l.a);
}

// The sanitizer build turns a wrong release (a record left behind, a free of
// the constant URL) into a failure.
TEST(StreamList, DestructionReleasesTheRecordAndOnlyItsOwnUrlCopy)
{
    static const char kEmpty[] = "";
    struct testCase {
        const char* what;
        bool urlCopy;
    };
    const testCase cases[] = {
        {"browser's stream", true},
        {"plugin's stream with constant url", false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        threeStreams l;
        NPStream* record = new NPStream();
        record->ndata = l.q;
        record->url = kEmpty;
        if (c.urlCopy) {
            l.q->mUrl = strdup("http://example.invalid/a");
            record->url = l.q->mUrl;
        }
        l.q->mStream = record;
        delete l.q;
        EXPECT_EQ(idsForward(l.a), (std::vector<int>{1, 3}));
        EXPECT_TRUE(linksConsistent(l.a));
        deleteList(l.a);
    }
}

// ---------------------------------------------------------------------------
// Instance parameters

struct parameterCase {
    const char* what;
    std::vector<const char*> names;
    std::vector<const char*> values;
};

TEST(InstanceParameters, CopiesKeepEveryIndexAndNullEntries)
{
    const parameterCase cases[] = {
        {"no parameters", {}, {}},
        {"plain pairs", {"src", "width", "loop"}, {"movie.bin", "300", "true"}},
        {"null name in the middle", {"a", nullptr, "c"}, {"1", "2", "3"}},
        {"null value first", {"a", "b"}, {nullptr, "2"}},
        {"both null at the end", {"a", "b", nullptr}, {"1", "2", nullptr}},
        {"empty strings", {"", "x"}, {"", ""}},
    };
    for (const parameterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The copies must not depend on the caller's buffers.
        std::vector<std::string> nameStore, valueStore;
        std::vector<char*> names, values;
        for (size_t j = 0; j < c.names.size(); j++) {
            nameStore.push_back(c.names[j] ? c.names[j] : "");
            valueStore.push_back(c.values[j] ? c.values[j] : "");
        }
        for (size_t j = 0; j < c.names.size(); j++) {
            names.push_back(c.names[j] ? &nameStore[j][0] : nullptr);
            values.push_back(c.values[j] ? &valueStore[j][0] : nullptr);
        }
        pluginInstance instance;
        instance.setParameters(static_cast<int>(names.size()), names.data(), values.data());
        for (std::string& s : nameStore)
            for (char& ch : s)
                ch = '#';
        for (std::string& s : valueStore)
            for (char& ch : s)
                ch = '#';

        ASSERT_EQ(instance.getArgc(), static_cast<int>(c.names.size()));
        ASSERT_NE(instance.mArgn, nullptr);
        ASSERT_NE(instance.mArgv, nullptr);
        for (size_t j = 0; j < c.names.size(); j++) {
            SCOPED_TRACE("index " + std::to_string(j));
            if (c.names[j])
                EXPECT_STREQ(instance.mArgn[j], c.names[j]);
            else
                EXPECT_EQ(instance.mArgn[j], nullptr);
            if (c.values[j])
                EXPECT_STREQ(instance.mArgv[j], c.values[j]);
            else
                EXPECT_EQ(instance.mArgv[j], nullptr);
        }
    }
}

// The check must stay in release builds as well, which is how this program is
// normally built.
TEST(InstanceParametersDeathTest, SecondSetStopsTheProgramNamingTheCondition)
{
    const char* names[] = {"a"};
    const char* values[] = {"1"};
    for (int firstCount : {0, 1}) {
        SCOPED_TRACE("first count " + std::to_string(firstCount));
        EXPECT_DEATH(
            {
                pluginInstance instance;
                instance.setParameters(firstCount, names, values);
                instance.setParameters(1, names, values);
            },
            "plugininstance.*mArgv == 0 && mArgn == 0");
    }
}

// ---------------------------------------------------------------------------
// Streams of an instance, with a plugin made of the test's own functions

struct newStreamCall {
    NPP npp;
    std::string type;
    NPStream* stream;
    NPStream seen;
    std::string url;
    NPBool seekable;
    uint16_t stypeIn;
};

struct destroyStreamCall {
    NPP npp;
    NPStream* stream;
    NPReason reason;
    int streamId;
    bool stillFound;
};

struct fakePlugin {
    NPError newStreamResult = NPERR_NO_ERROR;
    uint16_t stypeOut = 0; // 0: leave the caller's value
    NPError destroyStreamResult = NPERR_NO_ERROR;
    std::function<void(NPP, NPStream*)> duringDestroy;

    std::vector<newStreamCall> newStreams;
    std::vector<destroyStreamCall> destroyStreams;
};

fakePlugin* fake = nullptr;

NPError fakeNewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    newStreamCall call{npp,   type ? type : "", stream, *stream, stream->url ? stream->url : "", seekable,
                       *stype};
    fake->newStreams.push_back(call);
    if (fake->stypeOut)
        *stype = fake->stypeOut;
    return fake->newStreamResult;
}

NPError fakeDestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    pluginStream* host = static_cast<pluginStream*>(stream->ndata);
    pluginInstance* instance = static_cast<pluginInstance*>(npp->ndata);
    fake->destroyStreams.push_back(
        {npp, stream, reason, host->mStreamId, streamWithId(instance, host->mStreamId) == host});
    if (fake->duringDestroy)
        fake->duringDestroy(npp, stream);
    return fake->destroyStreamResult;
}

class InstanceStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTable = NPP_table;
        NPP_table.newstream = fakeNewStream;
        NPP_table.destroystream = fakeDestroyStream;
        fake = &plugin_;
        instance = makeInstance(npp, 1);
        other = makeInstance(otherNpp, 2);
    }
    void TearDown() override
    {
        delete instance;
        delete other;
        NPP_table = savedTable;
        fake = nullptr;
    }
    static pluginInstance* makeInstance(NPP_t& record, int id)
    {
        pluginInstance* i = new pluginInstance();
        record.pdata = nullptr;
        record.ndata = i;
        i->mNpp = &record;
        i->mInstanceId = id;
        return i;
    }
    NPError offer(pluginInstance* to, int id, const char* url = "http://example.invalid/s")
    {
        unsigned short stype = NP_NORMAL;
        return to->newStream(const_cast<char*>("text/plain"), id, 100, 200, false, url, nullptr, &stype);
    }

    NPPluginFuncs savedTable;
    fakePlugin plugin_;
    NPP_t npp{};
    NPP_t otherNpp{};
    pluginInstance* instance = nullptr;
    pluginInstance* other = nullptr;
};

TEST_F(InstanceStreams, OfferedStreamReachesThePluginFilledAndIsLinked)
{
    struct testCase {
        bool seekable;
        uint16_t stypeOut;
    };
    const testCase cases[] = {{true, NP_ASFILE}, {false, 0}};
    int id = 40;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.seekable ? "seekable" : "not seekable");
        plugin_.newStreams.clear();
        plugin_.stypeOut = c.stypeOut;
        std::string url = "http://example.invalid/data?x=1";
        int notify = 0;
        unsigned short stype = NP_NORMAL;
        NPError err = instance->newStream(const_cast<char*>("application/x-test"), ++id, 123456, 654321,
                                          c.seekable, url.c_str(), &notify, &stype);
        url.assign(url.size(), '#'); // the record must carry the host's own copy

        ASSERT_EQ(err, NPERR_NO_ERROR);
        ASSERT_EQ(plugin_.newStreams.size(), 1u);
        const newStreamCall& call = plugin_.newStreams[0];
        pluginStream* stream = streamWithId(instance, id);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(call.npp, &npp);
        EXPECT_EQ(call.type, "application/x-test");
        EXPECT_EQ(call.stream, stream->mStream);
        EXPECT_EQ(call.seen.pdata, nullptr);
        EXPECT_EQ(call.seen.ndata, stream);
        EXPECT_EQ(call.url, "http://example.invalid/data?x=1");
        EXPECT_STREQ(stream->mStream->url, "http://example.invalid/data?x=1");
        EXPECT_EQ(call.seen.end, 123456u);
        EXPECT_EQ(call.seen.lastmodified, 654321u);
        EXPECT_EQ(call.seen.notifyData, &notify);
        EXPECT_EQ(call.seen.headers, nullptr);
        EXPECT_EQ(call.seekable, c.seekable ? 1 : 0);
        EXPECT_EQ(call.stypeIn, NP_NORMAL);
        EXPECT_EQ(stype, c.stypeOut ? c.stypeOut : NP_NORMAL);
        EXPECT_EQ(stream->mInstance, instance);
    }
}

TEST_F(InstanceStreams, FirstStreamStaysFirstAndLaterOnesRunNewestFirst)
{
    for (int id : {1, 2, 3, 4})
        ASSERT_EQ(offer(instance, id), NPERR_NO_ERROR);
    EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{1, 4, 3, 2}));
    EXPECT_TRUE(linksConsistent(instance->mStreams));
}

TEST_F(InstanceStreams, RefusedStreamLeavesNoTrace)
{
    struct testCase {
        const char* what;
        bool slotFilled;
        NPError pluginResult;
        NPError expected;
    };
    const testCase cases[] = {
        {"generic error", true, NPERR_GENERIC_ERROR, NPERR_GENERIC_ERROR},
        {"other error passed through", true, NPERR_INVALID_URL, NPERR_INVALID_URL},
        {"library without the slot", false, 0, NPERR_GENERIC_ERROR},
    };
    ASSERT_EQ(offer(instance, 1), NPERR_NO_ERROR);
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        plugin_.newStreamResult = c.pluginResult;
        NPP_table.newstream = c.slotFilled ? fakeNewStream : nullptr;
        EXPECT_EQ(offer(instance, 7), c.expected);
        EXPECT_EQ(streamWithId(instance, 7), nullptr);
        EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{1}));
    }
}

TEST_F(InstanceStreams, DestroyStreamTellsThePluginAndUnlinks)
{
    struct testCase {
        int id;
        std::vector<int> remaining;
    };
    // The list runs 1, 3, 2.
    const testCase cases[] = {{1, {3, 2}}, {3, {1, 2}}, {2, {1, 3}}};
    for (const testCase& c : cases) {
        SCOPED_TRACE("destroying " + std::to_string(c.id));
        NPP_t localNpp{};
        pluginInstance* i = makeInstance(localNpp, 1);
        for (int id : {1, 2, 3})
            ASSERT_EQ(offer(i, id), NPERR_NO_ERROR);
        NPStream* record = streamWithId(i, c.id)->mStream;
        plugin_.destroyStreams.clear();
        plugin_.destroyStreamResult = NPERR_INVALID_PARAM;

        EXPECT_EQ(i->destroyStream(c.id, NPRES_USER_BREAK), NPERR_INVALID_PARAM);
        ASSERT_EQ(plugin_.destroyStreams.size(), 1u);
        EXPECT_EQ(plugin_.destroyStreams[0].npp, &localNpp);
        EXPECT_EQ(plugin_.destroyStreams[0].stream, record);
        EXPECT_EQ(plugin_.destroyStreams[0].reason, NPRES_USER_BREAK);
        EXPECT_EQ(plugin_.destroyStreams[0].streamId, c.id);
        EXPECT_EQ(streamWithId(i, c.id), nullptr);
        EXPECT_EQ(idsForward(i->mStreams), c.remaining);
        EXPECT_TRUE(linksConsistent(i->mStreams));
        delete i;
    }
}

TEST_F(InstanceStreams, DestroyStreamWithoutAMatchDoesNotCallThePlugin)
{
    EXPECT_EQ(instance->destroyStream(5, NPRES_DONE), NPERR_NO_ERROR);
    ASSERT_EQ(offer(instance, 1), NPERR_NO_ERROR);
    plugin_.destroyStreamResult = NPERR_GENERIC_ERROR;
    EXPECT_EQ(instance->destroyStream(5, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_TRUE(plugin_.destroyStreams.empty());
    EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{1}));
}

TEST_F(InstanceStreams, DestroyStreamOnALibraryWithoutTheSlotStillRemovesIt)
{
    for (int id : {1, 2})
        ASSERT_EQ(offer(instance, id), NPERR_NO_ERROR);
    NPP_table.destroystream = nullptr;
    EXPECT_EQ(instance->destroyStream(1, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{2}));
}

// What the plugin's NPN_DestroyStream and NPN_NewStream do to the list, done
// from inside its NPP_DestroyStream. The sanitizer build reports a stream
// destroyed twice.
TEST_F(InstanceStreams, PluginMayChangeTheListFromInsideDestroyStream)
{
    for (int id : {1, 2, 3})
        ASSERT_EQ(offer(instance, id), NPERR_NO_ERROR);
    pluginStream* opened = nullptr;
    plugin_.duringDestroy = [&](NPP n, NPStream* s) {
        pluginInstance* self = static_cast<pluginInstance*>(n->ndata);
        self->deleteStream(static_cast<pluginStream*>(s->ndata));
        opened = makeStream(8);
        self->insertStream(opened);
    };
    plugin_.destroyStreamResult = NPERR_NO_ERROR;
    EXPECT_EQ(instance->destroyStream(3, NPRES_DONE), NPERR_NO_ERROR);
    ASSERT_EQ(plugin_.destroyStreams.size(), 1u);
    EXPECT_FALSE(plugin_.destroyStreams[0].stillFound);
    EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{1, 8, 2}));
    EXPECT_TRUE(linksConsistent(instance->mStreams));
    EXPECT_EQ(opened->mInstance, instance);
}

TEST_F(InstanceStreams, DeleteStreamRemovesOnlyItsOwnStreamsWithoutThePlugin)
{
    struct testCase {
        const char* what;
        bool ofOther;
        int id;
        std::vector<int> mine;
        std::vector<int> others;
    };
    // Both lists run 1, 3, 2.
    const testCase cases[] = {
        {"first", false, 1, {3, 2}, {1, 3, 2}},
        {"middle", false, 3, {1, 2}, {1, 3, 2}},
        {"another instance's", true, 3, {1, 3, 2}, {1, 3, 2}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        NPP_t mineNpp{}, theirNpp{};
        pluginInstance* me = makeInstance(mineNpp, 3);
        pluginInstance* them = makeInstance(theirNpp, 4);
        for (int id : {1, 2, 3}) {
            ASSERT_EQ(offer(me, id), NPERR_NO_ERROR);
            ASSERT_EQ(offer(them, id), NPERR_NO_ERROR);
        }
        pluginStream* target = streamWithId(c.ofOther ? them : me, c.id);
        me->deleteStream(target);
        EXPECT_EQ(idsForward(me->mStreams), c.mine);
        EXPECT_EQ(idsForward(them->mStreams), c.others);
        EXPECT_TRUE(linksConsistent(me->mStreams));
        EXPECT_TRUE(linksConsistent(them->mStreams));
        EXPECT_TRUE(plugin_.destroyStreams.empty());
        delete me;
        delete them;
    }
}

TEST_F(InstanceStreams, DeleteStreamOnAnInstanceWithoutStreams)
{
    ASSERT_EQ(offer(other, 1), NPERR_NO_ERROR);
    instance->deleteStream(other->mStreams);
    EXPECT_EQ(instance->mStreams, nullptr);
    EXPECT_EQ(idsForward(other->mStreams), (std::vector<int>{1}));
}

TEST_F(InstanceStreams, InsertStreamAdoptsThePluginsOwnStreams)
{
    pluginStream* first = makeStream(5);
    pluginStream* second = makeStream(6);
    pluginStream* third = makeStream(7);
    instance->insertStream(first);
    instance->insertStream(second);
    instance->insertStream(third);
    EXPECT_EQ(idsForward(instance->mStreams), (std::vector<int>{5, 7, 6}));
    EXPECT_TRUE(linksConsistent(instance->mStreams));
    for (pluginStream* s : {first, second, third})
        EXPECT_EQ(s->mInstance, instance);
}

// Destroying an instance happens after NPP_Destroy: the plugin hears nothing,
// and the sanitizer build reports any stream, record or copy left behind.
TEST_F(InstanceStreams, DestroyingTheInstanceReleasesEverythingSilently)
{
    const char* names[] = {"src", nullptr};
    const char* values[] = {nullptr, "v"};
    instance->setParameters(2, names, values);
    for (int id : {1, 2, 3})
        ASSERT_EQ(offer(instance, id), NPERR_NO_ERROR);
    pluginStream* own = makeStream(9);
    own->mStream = new NPStream();
    own->mStream->ndata = own;
    own->mStream->url = "";
    instance->insertStream(own);
    EXPECT_TRUE(instance->setWindow(0, 0, 0, 10, 10));
    EXPECT_EQ(instance->mWindow, nullptr) << "taking away a window never given made one";

    delete instance;
    instance = nullptr;
    EXPECT_TRUE(plugin_.destroyStreams.empty());
}

TEST_F(InstanceStreams, DestroyingTheInstanceReleasesItsNotifyTokens)
{
    int mine = 0, theirs = 0;
    uint32_t myToken = plugin.tokens().issue(&mine, instance);
    uint32_t theirToken = plugin.tokens().issue(&theirs, other);
    ASSERT_NE(myToken, 0u);
    delete instance;
    instance = nullptr;
    EXPECT_EQ(plugin.tokens().lookup(myToken), nullptr);
    EXPECT_EQ(plugin.tokens().lookup(theirToken), &theirs);
    plugin.tokens().release(theirToken);
}

// ---------------------------------------------------------------------------
// Instance list link

TEST(InstanceList, DropNextUnlinksOnlyTheSuccessor)
{
    pluginInstance a, b, c;
    a.mNext = &b;
    b.mNext = &c;
    EXPECT_EQ(a.dropNext(), &c);
    EXPECT_EQ(a.mNext, &c);
    EXPECT_EQ(b.mNext, &c) << "the unlinked successor must stay untouched";
    EXPECT_EQ(c.dropNext(), nullptr);
    EXPECT_EQ(a.dropNext(), nullptr);
    EXPECT_EQ(a.mNext, nullptr);
}

} // namespace
