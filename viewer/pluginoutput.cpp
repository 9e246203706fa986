#include "viewer/pluginoutput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

pluginOutput::pluginOutput(const std::string& path) : mPath(path), mFd(-1), mOwnFd(false), mBytes(0) {}

pluginOutput::~pluginOutput()
{
    if (mOwnFd && mFd >= 0)
        ::close(mFd);
}

bool pluginOutput::openOutput()
{
    if (mFd >= 0)
        return true;
    if (mPath.empty()) {
        mFd = 1;
        return true;
    }
    mFd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mFd < 0) {
        mError = mPath + ": " + strerror(errno);
        return false;
    }
    mOwnFd = true;
    return true;
}

bool pluginOutput::open(uint16_t streamId)
{
    if (!openOutput())
        return false;
    if (!has(streamId))
        mStreams.push_back(streamId);
    return true;
}

bool pluginOutput::has(uint16_t streamId) const
{
    return std::find(mStreams.begin(), mStreams.end(), streamId) != mStreams.end();
}

int32_t pluginOutput::write(uint16_t streamId, const void* data, size_t n)
{
    if (!has(streamId) || mFd < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    size_t left = n;
    while (left > 0) {
        const ssize_t w = ::write(mFd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            mError = (mPath.empty() ? std::string("standard output") : mPath) + ": " + strerror(errno);
            return -1;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    mBytes += n;
    return static_cast<int32_t>(n);
}

bool pluginOutput::close(uint16_t streamId)
{
    auto it = std::find(mStreams.begin(), mStreams.end(), streamId);
    if (it == mStreams.end())
        return false;
    mStreams.erase(it);
    return true;
}

} // namespace kelvo
