// gtest first: the X headers define None, which clashes with its names.
#include <gtest/gtest.h>

#include "support/scriptedhost.h"

#include <fcntl.h>
#include <unistd.h>

scriptedHost::scriptedHost()
{
    // Each pipe carries one direction, and the two ends cross over: what mPeer writes to
    // toBrowser[1], mBrowser reads from toBrowser[0].
    int toBrowser[2], fromBrowser[2];
    EXPECT_EQ(pipe2(toBrowser, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromBrowser, O_CLOEXEC), 0);
    mPeer.reset(new messageTransceiver(fromBrowser[0], toBrowser[1]));
    mBrowser.reset(new browserConnection(toBrowser[0], fromBrowser[1]));
    mBrowser->setTimeout(5000);
}

void scriptedHost::send(int type, int id, const byteVector& payload)
{
    pluginMessage m;
    m.mType = type;
    m.mId = id;
    // An empty payload appends no data block at all.
    if (!payload.empty())
        m.appendDataPtr(payload.data(), static_cast<int>(payload.size()));
    ASSERT_EQ(mPeer->sendMessageToSocket(m, mPeer->writeFd()), transferOk);
}

void scriptedHost::raw(const byteVector& bytes)
{
    // The bytes go out as given, without a pluginMessage around them; a short write fails the
    // assertion.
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
    // Callers may reuse one hostRequest, as skipAll does, so old bytes must go first.
    out->payload.clear();
    void* data;
    int length;
    // Blocks are joined without their boundaries: blocks of 2 and 4 bytes give a 6-byte payload.
    for (int i = 0; m->getDataIndexed(i, &data, &length); ++i)
        out->payload.insert(out->payload.end(), static_cast<uint8_t*>(data),
                            static_cast<uint8_t*>(data) + length);
    delete m;
    return true;
}

void scriptedHost::skipAll()
{
    hostRequest m;
    // A failed read ends the loop too, just like having nothing to read.
    while (next(&m)) {
    }
}
