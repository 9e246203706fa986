#include "testing/hostrequests.h"

#include <unistd.h>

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
    for (int waited = 0; waited < waitMs; waited += 2) {
        if (done(s.log()))
            return ::testing::AssertionSuccess();
        const callStatus status = s.connection().servePending();
        if (status != callStatus::ok)
            return ::testing::AssertionFailure()
                   << "the connection ended (" << callStatusName(status) << ") waiting for " << what;
        usleep(2000);
    }
    return ::testing::AssertionFailure() << "never saw " << what;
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
