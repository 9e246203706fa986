#include "testing/hostrequests.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "clientbase/monotonicclock.h"

namespace kelvo {

nppNewRequest instanceRequest(uint16_t id, std::vector<embedParameter> parameters)
{
    nppNewRequest r;
    r.instanceId = id;
    r.parameters = std::move(parameters);
    return r;
}

::testing::AssertionResult createInstance(browserConnection& b, uint16_t id,
                                          std::vector<embedParameter> parameters)
{
    nppNewRequest request;
    request.instanceId = id;
    request.parameters = std::move(parameters);
    uint16_t result = 1;
    const callStatus status = b.nppNew(request, &result);
    if (status != callStatus::ok)
        return ::testing::AssertionFailure() << "msgNppNew: " << callStatusName(status);
    if (result != 0)
        return ::testing::AssertionFailure() << "msgNppNew answered " << result;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult offerStream(browserConnection& b, uint16_t instance, uint16_t stream,
                                       const char* url)
{
    nppNewStreamRequest offer;
    offer.instanceId = instance;
    offer.streamId = stream;
    offer.url = url;
    nppNewStreamReply reply;
    const callStatus status = b.nppNewStream(offer, &reply);
    if (status != callStatus::ok || reply.error != kNpErrNoError)
        return ::testing::AssertionFailure()
               << "msgNppNewStream: " << callStatusName(status) << ", error " << reply.error;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult startHost(hostSession& s)
{
    if (!s.start())
        return ::testing::AssertionFailure() << s.failure();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult startWithInstance(hostSession& s, uint16_t id,
                                             std::vector<embedParameter> parameters)
{
    ::testing::AssertionResult started = startHost(s);
    if (!started)
        return started;
    return createInstance(s.connection(), id, std::move(parameters));
}

::testing::AssertionResult serveUntilLogged(hostSession& s, const std::function<bool(recordingLog&)>& done,
                                            const char* what, int waitMs)
{
    // Woken by what can change the answer: the plugin writing its log (the
    // log's folder is watched, as the file may not exist yet) and the host
    // sending something to serve.
    const std::string& logPath = s.log().path();
    const std::string folder = logPath.substr(0, logPath.rfind('/') + 1);
    const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0)
        inotify_add_watch(changes, folder.empty() ? "." : folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    browserConnection& b = s.connection();
    const long long end = nowMs() + waitMs;
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "never saw " << what;
    for (;;) {
        const callStatus status = b.servePending();
        if (done(s.log())) {
            result = ::testing::AssertionSuccess();
            break;
        }
        if (status != callStatus::ok) {
            result = ::testing::AssertionFailure()
                     << "the connection ended (" << callStatusName(status) << ") waiting for " << what;
            break;
        }
        const long long left = end - nowMs();
        if (left <= 0)
            break;
        if (b.hasBufferedMessage())
            continue;
        pollfd fds[2] = {{b.fromHostFd(), POLLIN, 0}, {changes, POLLIN, 0}};
        if (poll(fds, changes >= 0 ? 2 : 1, int(left)) > 0 && (fds[1].revents & POLLIN)) {
            char events[4096];
            while (read(changes, events, sizeof events) > 0) {}
        }
    }
    if (changes >= 0)
        close(changes);
    return result;
}

byteVector rawCall(browserConnection& b, int type, const byteVector& payload)
{
    byteVector reply;
    const callStatus status = b.callRaw(type, payload, &reply);
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    return reply;
}

void expectExit(hostSession& s, int code, int timeoutMs)
{
    hostExit e;
    ASSERT_TRUE(s.process().waitForExit(timeoutMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == code) << e.describe();
}

void expectCleanExit(hostSession& s)
{
    expectExit(s, 0);
}

void expectCleanQuit(hostSession& s)
{
    EXPECT_TRUE(s.connection().quit());
    expectExit(s, 0);
}

void quitCleanly(hostSession& s)
{
    ASSERT_TRUE(s.connection().quit());
    expectExit(s, 0);
}

} // namespace kelvo
