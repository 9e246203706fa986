// The host's waits for the browser's replies, with the response time-out
// lowered in-process: a silent browser gives every call its default, a
// browser that keeps sending other messages keeps the wait alive, and a reply
// that comes too late is dropped without harm.
//
// The host's objects run in this process; a forked child plays the browser
// with the client library on the other end of a socket pair, or of two
// pipes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kelvo/browserconnection.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"
#include "testing/drivenclock.h"
#include "testing/transporttest.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// The transceiver keeps its descriptor numbers for the whole process; each
// test puts fresh ends on them (on a socket pair, the same socket on both).
const int kHostReadFd = 100;
const int kHostWriteFd = 101;

class ResponseTimeout : public transportTest {
protected:
    static void SetUpTestSuite()
    {
        static bool once = false;
        if (once)
            return;
        once = true;
        static int argc = 1;
        static char name[] = "responsetimeout_test";
        static char* argv[] = {name, nullptr};
        initMotif(&argc, argv);
        plugin.setSockets(kHostReadFd, kHostWriteFd);
        gResponseTimeout = 1;
    }

    void SetUp() override
    {
        hostLaunch launch;
        launch.channel = transport();
        hostChannel channel;
        ASSERT_TRUE(openHostChannel(launch, &channel));
        ASSERT_EQ(dup2(channel.hostRead, kHostReadFd), kHostReadFd);
        ASSERT_EQ(dup2(channel.hostWrite, kHostWriteFd), kHostWriteFd);
        closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
        mBrowserRead = channel.fromHost;
        mBrowserWrite = channel.toHost;

        mInstance.mInstanceId = 5;
        mNpp.pdata = nullptr;
        mNpp.ndata = &mInstance;
        mInstance.mNpp = &mNpp;
    }

    void TearDown() override
    {
        // End of file for the browser child, then collect it.
        close(kHostWriteFd);
        close(kHostReadFd);
        if (mChild > 0) {
            int status = 0;
            waitpid(mChild, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "browser child failed";
        }
        mInstance.mNpp = nullptr;
    }

    // Starts the browser: `script` sets up its handlers, then it serves until
    // the host closes its end.
    void startBrowser(const std::function<void(browserConnection&)>& script)
    {
        mChild = fork();
        ASSERT_GE(mChild, 0);
        if (mChild == 0) {
            close(kHostReadFd);
            close(kHostWriteFd);
            browserConnection connection(mBrowserRead, mBrowserWrite);
            connection.setTimeout(30000);
            script(connection);
            callStatus status = connection.serveUntil([] { return false; });
            _exit(status == callStatus::closed ? 0 : 1);
        }
        closeDescriptorPair(&mBrowserRead, &mBrowserWrite);
    }

    // A browser that reads every request and answers none.
    void startSilentBrowser()
    {
        startBrowser([](browserConnection& c) {
            c.handlers().intercept = [](const hostRequest&, byteVector*) {
                return interceptAction::sendNothing;
            };
        });
    }

    pluginStream* addStream(int id)
    {
        pluginStream* stream = new pluginStream;
        NPStream* record = new NPStream();
        record->ndata = stream;
        stream->mStream = record;
        stream->mStreamId = id;
        mInstance.insertStream(stream);
        return stream;
    }

    pluginStream* streamWithId(int id)
    {
        pluginStream* s = mInstance.mStreams;
        while (s && s->mStreamId != id)
            s = s->mNext;
        return s;
    }

    pluginInstance mInstance;
    NPP_t mNpp;
    int mBrowserRead = -1;
    int mBrowserWrite = -1;
    pid_t mChild = -1;
};

KELVO_ON_EVERY_TRANSPORT(ResponseTimeout);

TEST_P(ResponseTimeout, SilentBrowserGivesEveryCallItsDefault)
{
    startSilentBrowser();
    NPP npp = &mNpp;
    pluginStream* stream = addStream(3);
    NPStream* record = stream->mStream;
    char data[16] = "0123456789abcde";
    NPByteRange range{0, 10, nullptr};
    NPBool flag = 7;
    NPStream* created = reinterpret_cast<NPStream*>(0x1);

    const struct {
        const char* call;
        std::function<int()> run;
        int expected;
    } cases[] = {
        {"GetUrl", [&] { return int(pluginController::NPN_GetUrl(npp, "http://a/", nullptr)); }, 1},
        {"PostUrl", [&] { return int(pluginController::NPN_PostUrl(npp, "http://a/", "t", 4, data, 0)); }, 1},
        {"GetUrlNotify",
         [&] { return int(pluginController::NPN_GetUrlNotify(npp, "http://a/", nullptr, data)); }, 1},
        {"PostUrlNotify",
         [&] { return int(pluginController::NPN_PostUrlNotify(npp, "http://a/", nullptr, 4, data, 0, data)); },
         1},
        {"NewStream",
         [&] {
             return int(
                 pluginController::NPN_NewStream(npp, const_cast<char*>("text/plain"), nullptr, &created));
         },
         1},
        {"Write", [&] { return int(pluginController::NPN_Write(npp, record, 10, data)); }, -1},
        {"RequestRead", [&] { return int(pluginController::NPN_RequestRead(record, &range)); }, 1},
        {"GetValue", [&] { return int(pluginController::NPN_GetValue(npp, NPNVjavascriptEnabledBool, &flag)); },
         1},
        {"DestroyStream", [&] { return int(pluginController::NPN_DestroyStream(npp, record, NPRES_DONE)); }, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.call;

    EXPECT_STREQ(pluginController::NPN_UAgent(npp), "");
    EXPECT_EQ(created, reinterpret_cast<NPStream*>(0x1)) << "NewStream must leave *stream alone";
    EXPECT_EQ(flag, 7) << "GetValue must copy nothing without a reply";
    // Without a reply the stream stays, still the plugin's to use.
    EXPECT_EQ(streamWithId(3), stream);
    EXPECT_EQ(record->ndata, stream);
}

TEST_P(ResponseTimeout, UserAgentWithoutReplyIsEmptyEvenWithACachedText)
{
    startBrowser([](browserConnection& c) {
        int answered = 0;
        c.handlers().intercept = [answered](const hostRequest&, byteVector*) mutable {
            return answered++ == 0 ? interceptAction::useHandler : interceptAction::sendNothing;
        };
        c.setUserAgent("first agent/1.0");
    });
    EXPECT_STREQ(pluginController::NPN_UAgent(&mNpp), "first agent/1.0");
    EXPECT_STREQ(pluginController::NPN_UAgent(&mNpp), "");
}

// The response time-out for one test, put back after it.
class responseTimeoutFor {
public:
    explicit responseTimeoutFor(int seconds) : mOld(gResponseTimeout) { gResponseTimeout = seconds; }
    ~responseTimeoutFor() { gResponseTimeout = mOld; }

private:
    int mOld;
};

TEST_P(ResponseTimeout, OtherMessagesKeepTheWaitAlive)
{
    // The host's waits run on a clock the test drives: the browser sends
    // each of its messages, and then the reply, when the host has waited
    // 2.5 s of it for that one (it is told so on a pipe of its own), less
    // than the time-out; all of them together take far longer: the wait
    // must last as long as messages keep coming.
    const responseTimeoutFor timeout(3);
    const int messages = 14;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    startBrowser([go](browserConnection& c) {
        close(go[1]);
        c.handlers().getUrl = [&c, go](const npnGetUrl&) {
            // The last token is for the reply itself.
            for (int i = 0; i <= messages; ++i) {
                char token;
                while (read(go[0], &token, 1) < 0 && errno == EINTR) {}
                if (i < messages)
                    c.sendRaw(msgReturnValue, byteVector{}, 60000 + i);
            }
            return NPError(7);
        };
    });
    close(go[0]);
    drivenClock clock;
    const long long start = clock.nowMs();
    // Each step lets the host's wait block for real until the message it
    // asked for is there.
    for (int i = 1; i <= messages + 1; ++i)
        clock.at(
            start + i * 2500, [&go] { ASSERT_EQ(write(go[1], "g", 1), 1); }, 60000);
    plugin.transceiver()->setClock(&clock);
    EXPECT_EQ(pluginController::NPN_GetUrl(&mNpp, "http://slow/", nullptr), 7);
    plugin.transceiver()->setClock(nullptr);
    close(go[1]);
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(clock.nowMs() - start, (messages + 1) * 2500LL);
}

TEST_P(ResponseTimeout, LateReplyIsDroppedAndTheNextCallGetsItsOwn)
{
    // The browser holds its first reply until the host has given up on it
    // (the test says so on a pipe of its own): late, however slow the
    // machine. A pipe whose writer has gone lets it go on.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    startBrowser([release](browserConnection& c) {
        close(release[1]);
        int calls = 0;
        c.handlers().getUrl = [calls, release](const npnGetUrl&) mutable {
            if (calls++ == 0) {
                char go;
                while (read(release[0], &go, 1) < 0 && errno == EINTR) {}
                return NPError(7);
            }
            return NPError(3);
        };
    });
    close(release[0]);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } releaseOnEveryPath{release[1]};
    EXPECT_EQ(pluginController::NPN_GetUrl(&mNpp, "http://late/", nullptr), NPERR_GENERIC_ERROR);
    ASSERT_EQ(write(release[1], "g", 1), 1);
    // The late reply arrives while the host is idle: dispatch drops it.
    messageTransceiver* link = plugin.transceiver();
    ASSERT_EQ(link->timeoutRead(kHostReadFd, 60), 1);
    pluginMessage* late = plugin.readMessage();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->mType, msgReturnValue);
    plugin.handlePendingMessages();
    EXPECT_EQ(link->getAndRemoveFirstMessage(), nullptr);
    EXPECT_EQ(pluginController::NPN_GetUrl(&mNpp, "http://next/", nullptr), 3);
}

} // namespace
