#include "viewer/mimesniffer.h"

#include <magic.h>

namespace kelvo {

const char mimeSniffer::kFallback[] = "application/octet-stream";

mimeSniffer::mimeSniffer() : mCookie(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR))
{
    if (mCookie && magic_load(mCookie, nullptr) != 0) {
        magic_close(mCookie);
        mCookie = nullptr;
    }
}

mimeSniffer::~mimeSniffer()
{
    if (mCookie)
        magic_close(mCookie);
}

std::string mimeSniffer::checked(const char* result) const
{
    if (!result || !*result)
        return kFallback;
    const std::string type = result;
    // libmagic's own words for "nothing to say" (an empty file is
    // inode/x-empty).
    if (type.find('/') == std::string::npos || type.compare(0, 6, "inode/") == 0 ||
        type == "application/x-empty")
        return kFallback;
    return type;
}

std::string mimeSniffer::ofFile(const std::string& path)
{
    return mCookie ? checked(magic_file(mCookie, path.c_str())) : kFallback;
}

std::string mimeSniffer::ofBytes(const void* data, size_t n)
{
    if (!mCookie || n == 0)
        return kFallback;
    return checked(magic_buffer(mCookie, data, n));
}

} // namespace kelvo
