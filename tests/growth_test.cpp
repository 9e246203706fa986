// Instances that come and go leave nothing behind: after 10,000 cycles of
// creating an instance, giving it a window and a stream, writing to the
// stream and destroying the instance, the host's resident memory is within
// 1 MiB of where the first 100 cycles left it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "testing/hostsession.h"
#include "testing/hostsessiontest.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const int kTimeoutMs = 15000;
const int kWarmUpCycles = 100;
const int kCycles = 10000;
const long kAllowedGrowthKiB = 1024;

// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

::testing::AssertionResult cycle(browserConnection& b, uint16_t id)
{
    nppNewRequest create;
    create.instanceId = id;
    create.parameters = {{"writeready", "4096"}};
    uint16_t created = 1;
    if (b.nppNew(create, &created) != callStatus::ok || created != 0)
        return ::testing::AssertionFailure() << "msgNppNew";

    nppSetWindowRequest window;
    window.instanceId = id;
    window.window = 0x0badf00d; // unknown to the X server: the error is ignored
    window.width = 120;
    window.height = 90;
    NPError error = 1;
    if (b.nppSetWindow(window, &error) != callStatus::ok || error != NPERR_NO_ERROR)
        return ::testing::AssertionFailure() << "msgNppSetWindow";

    nppNewStreamRequest stream;
    stream.instanceId = id;
    stream.streamId = 7;
    stream.url = "http://example.test/cycle/" + std::to_string(id);
    nppNewStreamReply streamReply;
    if (b.nppNewStream(stream, &streamReply) != callStatus::ok || streamReply.error != NPERR_NO_ERROR)
        return ::testing::AssertionFailure() << "msgNppNewStream";

    nppWriteRequest write;
    write.instanceId = id;
    write.streamId = 7;
    write.data = byteVector(512, 'g');
    int32_t consumed = 0;
    if (b.nppWrite(write, &consumed) != callStatus::ok || consumed != 512)
        return ::testing::AssertionFailure() << "msgNppWrite";

    byteVector saved;
    if (b.nppDestroy(id, &saved) != callStatus::ok)
        return ::testing::AssertionFailure() << "msgNppDestroy";
    return ::testing::AssertionSuccess();
}

class Growth : public hostSessionTest {};

TEST_F(Growth, InstanceCyclesLeaveTheResidentSizeWhereItWas)
{
    // A sanitizer build keeps freed memory in quarantine; without one, what
    // is freed can be used again, as in a normal build.
    const char* asan = getenv("ASAN_OPTIONS");
    s.launch().environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                     ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);

    int n = 0;
    for (; n < kWarmUpCycles; ++n)
        ASSERT_TRUE(cycle(b, static_cast<uint16_t>(n))) << "cycle " << n;
    const long warm = residentKiB(s.process().pid());
    ASSERT_GT(warm, 0);
    for (; n < kCycles; ++n)
        ASSERT_TRUE(cycle(b, static_cast<uint16_t>(n))) << "cycle " << n;
    const long after = residentKiB(s.process().pid());
    EXPECT_LE(after - warm, kAllowedGrowthKiB) << "VmRSS " << warm << " KiB after " << kWarmUpCycles
                                               << " cycles, " << after << " KiB after " << kCycles;
    EXPECT_EQ(s.log().count("NPP_Destroy"), static_cast<size_t>(kCycles));
    ASSERT_TRUE(b.quit());
    hostExit e;
    ASSERT_TRUE(s.process().waitForExit(kTimeoutMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
}

} // namespace
