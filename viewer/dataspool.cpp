#include "viewer/dataspool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

dataSpool::dataSpool()
    : mFd(-1), mTemporary(false), mComplete(false), mFailed(false), mSize(0), mExpected(0), mLastModified(0)
{
}

dataSpool::~dataSpool()
{
    if (mFd >= 0)
        close(mFd);
    if (mTemporary && !mPath.empty())
        unlink(mPath.c_str());
}

bool dataSpool::openFile(const std::string& path, std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return false;
    }
    mFd = fd;
    mPath = path;
    mSize = static_cast<uint64_t>(st.st_size);
    mLastModified = static_cast<uint32_t>(st.st_mtime);
    mComplete = true;
    return true;
}

bool dataSpool::createTemporary(std::string* error)
{
    const char* dir = getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/pluginviewer-XXXXXX";
    const int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot make a temporary file: " + std::string(strerror(errno));
        return false;
    }
    mFd = fd;
    mPath = pattern;
    mTemporary = true;
    return true;
}

bool dataSpool::append(const void* data, size_t n)
{
    if (mFd < 0 || ended())
        return false;
    const char* p = static_cast<const char*>(data);
    size_t left = n;
    while (left > 0) {
        const ssize_t w = pwrite(mFd, p, left, static_cast<off_t>(mSize));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            fail("cannot write " + mPath + ": " + strerror(errno));
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
        mSize += static_cast<uint64_t>(w);
    }
    return true;
}

void dataSpool::finish()
{
    if (!ended())
        mComplete = true;
}

void dataSpool::fail(const std::string& why)
{
    if (ended())
        return;
    mFailed = true;
    mFailure = why;
}

bool dataSpool::read(uint64_t offset, size_t n, std::vector<uint8_t>* out) const
{
    out->clear();
    if (mFd < 0)
        return false;
    if (offset >= mSize)
        return true;
    if (n > mSize - offset)
        n = static_cast<size_t>(mSize - offset);
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(mFd, out->data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    out->resize(got);
    return got == n;
}

uint32_t dataSpool::endField() const
{
    const uint64_t n = mComplete ? mSize : mExpected;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

} // namespace kelvo
