// Linked into the programs built against a host other than the native one:
// when that host or its plugins were not built, every case is skipped with
// the reason instead of failing on a missing file.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kelvo {

namespace {

class hostBuildCheck : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (const char* path : {KELVO_HOST_PATH, KELVO_RECORDING_PLUGIN, KELVO_SAMPLE_PLUGIN}) {
            if (access(path, R_OK) != 0)
                GTEST_SKIP() << "the " KELVO_HOST_BUILD " host build is not there (" << path
                             << " is missing): tools/install-deps.sh --i386 installs what it needs, "
                                "then configure with -DKELVO_I386=ON";
        }
    }
};

const ::testing::Environment* const kCheck = ::testing::AddGlobalTestEnvironment(new hostBuildCheck);

} // namespace

} // namespace kelvo
