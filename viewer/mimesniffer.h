// MIME types from content, through libmagic, for documents that come
// without one (local files, standard input, servers that send none).
#ifndef KELVO_VIEWER_MIMESNIFFER_H
#define KELVO_VIEWER_MIMESNIFFER_H

#include <stddef.h>

#include <string>

// libmagic's cookie (magic_t), kept out of this header.
struct magic_set;

namespace kelvo {

class mimeSniffer {
public:
    mimeSniffer();
    ~mimeSniffer();
    mimeSniffer(const mimeSniffer&) = delete;
    mimeSniffer& operator=(const mimeSniffer&) = delete;

    // "text/plain", "image/png", ...; kFallback when nothing is known.
    std::string ofFile(const std::string& path);
    std::string ofBytes(const void* data, size_t n);

    static const char kFallback[];
    // How much of the data content sniffing looks at.
    static constexpr size_t kBytesLookedAt = 4096;

private:
    std::string checked(const char* result) const;

    ::magic_set* mCookie;
};

} // namespace kelvo

#endif
