// Tests that run once on every kind of connection the client library can
// give a host (a socket pair, the default, and pipes):
//
//   class HostHang : public transportTest {};
//   TEST_P(HostHang, Something) { hostSession s(transport()); ... }
//   KELVO_ON_EVERY_TRANSPORT(HostHang);
//
// Each case is named after its transport: Transport/HostHang.Something/pipes.
#ifndef KELVO_TESTING_TRANSPORTTEST_H
#define KELVO_TESTING_TRANSPORTTEST_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelvo/browserconnection.h"
#include "kelvo/hostprocess.h"

namespace kelvo {

class transportTest : public ::testing::TestWithParam<hostLaunch::transport> {
public:
    hostLaunch::transport transport() const { return GetParam(); }
    bool onSocket() const { return GetParam() == hostLaunch::transport::socketPair; }
};

std::string transportName(const ::testing::TestParamInfo<hostLaunch::transport>& info);
// How GoogleTest prints the parameter in its messages.
void PrintTo(hostLaunch::transport transport, std::ostream* out);

#define KELVO_ON_EVERY_TRANSPORT(suite) \
    INSTANTIATE_TEST_SUITE_P( \
        Transport, suite, ::testing::Values(hostLaunch::transport::socketPair, hostLaunch::transport::pipes), \
        transportName)

// The browser stops reading what the host writes, as a browser that has
// gone would: the host's next write fails (EPIPE, or SIGPIPE where that is
// not ignored). The descriptor stays open for writing.
void stopReadingFromHost(browserConnection& b);

} // namespace kelvo

#endif
