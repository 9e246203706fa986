// Streams that the plugin makes (NPN_NewStream, NPN_Write,
// NPN_DestroyStream): their bytes go, one stream after the other as they are
// written, into one file or to standard output.
#ifndef KELVO_VIEWER_PLUGINOUTPUT_H
#define KELVO_VIEWER_PLUGINOUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kelvo {

class pluginOutput {
public:
    // Empty path: standard output. The file is made (emptied) by prepare()
    // or else when the first stream opens.
    explicit pluginOutput(const std::string& path);
    ~pluginOutput();
    pluginOutput(const pluginOutput&) = delete;
    pluginOutput& operator=(const pluginOutput&) = delete;

    // Makes (empties) the file now; true for standard output. False with
    // the reason in error().
    bool prepare() { return openOutput(); }
    // A new stream with the browser's id. False (reason in error()) when
    // the output cannot be opened.
    bool open(uint16_t streamId);
    bool has(uint16_t streamId) const;
    // Bytes taken, or -1 when the stream is unknown or the write failed.
    int32_t write(uint16_t streamId, const void* data, size_t n);
    // False when the stream is unknown.
    bool close(uint16_t streamId);
    // Ends every stream (their plugin is gone); what they wrote stays.
    void closeAll() { mStreams.clear(); }

    const std::string& error() const { return mError; }
    unsigned long long bytesWritten() const { return mBytes; }

private:
    bool openOutput();

    std::string mPath;
    int mFd;
    bool mOwnFd;
    std::string mError;
    std::vector<uint16_t> mStreams;
    unsigned long long mBytes;
};

} // namespace kelvo

#endif
