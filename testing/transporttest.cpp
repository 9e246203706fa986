#include "testing/transporttest.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

const char* nameOf(hostLaunch::transport transport)
{
    return transport == hostLaunch::transport::pipes ? "pipes" : "socketpair";
}

} // namespace

std::string transportName(const ::testing::TestParamInfo<hostLaunch::transport>& info)
{
    return nameOf(info.param);
}

void PrintTo(hostLaunch::transport transport, std::ostream* out)
{
    *out << nameOf(transport);
}

void stopReadingFromHost(browserConnection& b)
{
    struct stat st;
    ASSERT_EQ(fstat(b.fromHostFd(), &st), 0);
    if (S_ISSOCK(st.st_mode)) {
        // The host's end can no longer send; ours can.
        ASSERT_EQ(shutdown(b.fromHostFd(), SHUT_RD), 0);
        return;
    }
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(dup3(devnull, b.fromHostFd(), O_CLOEXEC), b.fromHostFd());
    close(devnull);
}

} // namespace kelvo
