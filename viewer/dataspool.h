// The bytes of one stream as the viewer gets them: an existing local file,
// complete from the start, or a temporary file that grows while the data
// comes in (network, standard input). Streams read from it at any offset,
// and as-file delivery hands out its path.
#ifndef KELVO_VIEWER_DATASPOOL_H
#define KELVO_VIEWER_DATASPOOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kelvo {

class dataSpool {
public:
    dataSpool();
    // Closes the file; a temporary file is removed.
    ~dataSpool();
    dataSpool(const dataSpool&) = delete;
    dataSpool& operator=(const dataSpool&) = delete;

    // An existing regular file, complete at once. False with the reason
    // ("No such file or directory", "is a directory") in *error.
    bool openFile(const std::string& path, std::string* error);
    // An empty temporary file in $TMPDIR (or /tmp) that append() fills.
    bool createTemporary(std::string* error);

    bool append(const void* data, size_t n);
    // All data is in.
    void finish();
    // The data will not come; what arrived so far stays readable.
    void fail(const std::string& why);

    bool complete() const { return mComplete; }
    bool failed() const { return mFailed; }
    const std::string& failure() const { return mFailure; }
    bool ended() const { return mComplete || mFailed; }
    uint64_t size() const { return mSize; }

    // Up to n bytes from offset (fewer at the end of what is there).
    bool read(uint64_t offset, size_t n, std::vector<uint8_t>* out) const;

    const std::string& path() const { return mPath; }
    bool temporary() const { return mTemporary; }

    // What the source said about the content, for the stream offer.
    void setMimeType(const std::string& type) { mMimeType = type; }
    const std::string& mimeType() const { return mMimeType; }
    // The length the source announced (0: not known).
    void setExpectedLength(uint64_t n) { mExpected = n; }
    // The stream's `end`: the whole length once known, else the announced one.
    uint32_t endField() const;
    void setLastModified(uint32_t seconds) { mLastModified = seconds; }
    uint32_t lastModified() const { return mLastModified; }

private:
    int mFd;
    std::string mPath;
    bool mTemporary;
    bool mComplete;
    bool mFailed;
    std::string mFailure;
    uint64_t mSize;
    uint64_t mExpected;
    uint32_t mLastModified;
    std::string mMimeType;
};

} // namespace kelvo

#endif
