// gtest first: the X headers define None, which clashes with its names.
#include <gtest/gtest.h>

#include "testing/scriptedhost.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

scriptedHost::scriptedHost(hostLaunch::transport channel)
{
    hostLaunch launch;
    launch.channel = channel;
    // The system's sizes: a test that needs more asks with widen().
    launch.pipeBytes = 0;
    launch.socketBytes = 0;
    hostChannel c;
    EXPECT_TRUE(openHostChannel(launch, &c));
    mPeer.reset(new messageTransceiver(c.hostRead, c.hostWrite));
    mBrowser.reset(new browserConnection(c.fromHost, c.toHost));
    mBrowser->setTimeout(5000);
}

void scriptedHost::widen(int bytes)
{
    for (int fd : {mPeer->writeFd(), mBrowser->toHostFd()}) {
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        if (S_ISSOCK(st.st_mode)) {
            // What one end may have on the way is its send buffer (the
            // system doubles what is asked).
            const int half = bytes / 2;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half), 0);
        } else {
            ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, bytes), bytes);
        }
    }
}

void scriptedHost::send(int type, int id, const byteVector& payload)
{
    pluginMessage m;
    m.mType = type;
    m.mId = id;
    if (!payload.empty())
        m.appendDataPtr(payload.data(), static_cast<int>(payload.size()));
    ASSERT_EQ(mPeer->writeMessage(m, mPeer->writeFd()), transferOk);
}

void scriptedHost::raw(const byteVector& bytes)
{
    ASSERT_EQ(write(mPeer->writeFd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

bool scriptedHost::next(hostRequest* out)
{
    if (mPeer->timeoutRead(mPeer->readFd(), 0) != 1)
        return false;
    pluginMessage* m = nullptr;
    if (mPeer->readMessage(&m, 1) != transferOk)
        return false;
    mPeer->removeFromQueue(m);
    out->type = m->mType;
    out->id = m->mId;
    out->payload.clear();
    void* data;
    int length;
    for (int i = 0; m->getDataIndexed(i, &data, &length); ++i)
        out->payload.insert(out->payload.end(), static_cast<uint8_t*>(data),
                            static_cast<uint8_t*>(data) + length);
    delete m;
    return true;
}

void scriptedHost::skipAll()
{
    hostRequest m;
    while (next(&m)) {}
}

} // namespace kelvo
