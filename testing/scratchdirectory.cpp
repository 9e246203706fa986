#include "testing/scratchdirectory.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kelvo {

scratchDirectory::scratchDirectory(const std::string& prefix)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]))
        mPath = pattern;
}

scratchDirectory::~scratchDirectory()
{
    if (mPath.empty())
        return;
    // Whatever a test left there, read-only folders too, goes; an error
    // leaves the rest behind rather than ending the test run.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

} // namespace kelvo
