// A folder of a test's own under $TMPDIR (or /tmp), removed with everything
// in it when the object goes.
#ifndef KELVO_TESTING_SCRATCHDIRECTORY_H
#define KELVO_TESTING_SCRATCHDIRECTORY_H

#include <string>

namespace kelvo {

class scratchDirectory {
public:
    // Makes the folder, named `prefix`-XXXXXX; path() is empty when it could
    // not be made.
    explicit scratchDirectory(const std::string& prefix = "kelvo-test");
    ~scratchDirectory();
    scratchDirectory(const scratchDirectory&) = delete;
    scratchDirectory& operator=(const scratchDirectory&) = delete;

    bool made() const { return !mPath.empty(); }
    const std::string& path() const { return mPath; }
    // A path inside the folder.
    std::string path(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

} // namespace kelvo

#endif
