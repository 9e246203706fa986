// The Debian package of this build tree: made with cpack, unpacked into a
// scratch root with dpkg -x, and the viewer run from there. The viewer must
// find the host next to itself (bin/../libexec/kelvo), not in the build tree.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/pngimage.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool haveProgram(const char* name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with its output in `outPath`; the exit status.
int shell(const std::string& command, const std::string& outPath)
{
    const int r = system((command + " >'" + outPath + "' 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

class ViewerPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/viewerpackage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    void TearDown() override
    {
        if (!mDir.empty())
            (void)!system(("rm -rf '" + mDir + "'").c_str());
    }
    std::string path(const std::string& name) const { return mDir + "/" + name; }

    std::string mDir;
};

TEST_F(ViewerPackage, UnpackedPackageRunsTheSamplePlugin)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_EQ(shell("cpack -G DEB -B '" + path("pkg") + "' --config '" KELVO_BINARY_DIR "/CPackConfig.cmake'",
                    path("cpack.log")),
              0)
        << readFile(path("cpack.log"));
    std::string deb;
    if (DIR* d = opendir(path("pkg").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                deb = path("pkg/" + name);
        }
        closedir(d);
    }
    ASSERT_FALSE(deb.empty()) << "no .deb made\n" << readFile(path("cpack.log"));

    ASSERT_EQ(shell("dpkg-deb -f '" + deb + "' Depends", path("depends")), 0);
    const std::string depends = readFile(path("depends"));
    for (const char* package : {"libxm4", "libxt6", "libx11-6", "libcurl4", "libmagic1", "libpng16-16"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " not in Depends: " << depends;

    ASSERT_EQ(shell("dpkg-deb -c '" + deb + "'", path("contents")), 0);
    const std::string contents = readFile(path("contents"));
    for (const char* file : {"./usr/bin/pluginviewer", "./usr/libexec/kelvo/kelvomotifwrapper",
                             "./usr/libexec/kelvo/kelvopluginprobe",
                             "./usr/lib/kelvo/plugins/libkelvosampleplugin.so",
                             "./usr/share/kelvo/samples/hello.txt"})
        EXPECT_NE(contents.find(file), std::string::npos) << file << " not in the package:\n" << contents;

    const std::string root = path("root");
    ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
        << readFile(path("unpack.log"));
    const std::string run = "XDG_CACHE_HOME='" + path("cache") + "' '" + root + "/usr/bin/pluginviewer' --trace --screenshot '" + path("shot.png") +
                            "' --after 300 --size 320x200 --param bgcolor=#40a040 '" + root +
                            "/usr/lib/kelvo/plugins/libkelvosampleplugin.so' '" + root +
                            "/usr/share/kelvo/samples/hello.txt'";
    const int status = shell(run, path("viewer.log"));
    const std::string output = readFile(path("viewer.log"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("starting " + root + "/usr/bin/../libexec/kelvo/kelvomotifwrapper"), std::string::npos)
        << "not the packaged host:\n" << output;

    pngImage shot;
    std::string why;
    ASSERT_TRUE(shot.load(path("shot.png"), &why)) << why;
    ASSERT_EQ(shot.width(), 320u);
    EXPECT_GT(double(shot.countColour(0, 0, 320, 200, 0x40a040)) / (320 * 200), 0.6)
        << "the sample plugin's background is not in the screenshot";

    // The installation's own plugin folder is one of the plugin folders:
    // the list has the sample plugin, and a document alone finds it.
    const std::string env = "XDG_CACHE_HOME='" + path("cache") + "' HOME='" + path("home") + "' MOZ_PLUGIN_PATH= ";
    ASSERT_EQ(shell(env + "'" + root + "/usr/bin/pluginviewer' --list", path("list.log")), 0)
        << readFile(path("list.log"));
    EXPECT_NE(readFile(path("list.log"))
                  .find(root + "/usr/lib/kelvo/plugins/libkelvosampleplugin.so: Kelvo sample plugin: "
                               "text/plain, application/x-kelvo-sample\n"),
              std::string::npos)
        << readFile(path("list.log"));
    unlink(path("shot.png").c_str());
    ASSERT_EQ(shell(env + "'" + root + "/usr/bin/pluginviewer' --screenshot '" + path("shot.png") +
                        "' --after 300 --size 320x200 --param bgcolor=#40a040 '" + root +
                        "/usr/share/kelvo/samples/hello.txt'",
                    path("picked.log")),
              0)
        << readFile(path("picked.log"));
    pngImage picked;
    ASSERT_TRUE(picked.load(path("shot.png"), &why)) << why;
    EXPECT_GT(double(picked.countColour(0, 0, 320, 200, 0x40a040)) / (320 * 200), 0.6)
        << "the sample plugin was not found for the document";

    // A plugin the host cannot load: the packaged probe, beside the
    // packaged host, says why.
    const int refused = shell("XDG_CACHE_HOME='" + path("cache") + "' '" + root + "/usr/bin/pluginviewer' --trace '" KELVO_BROKEN_PLUGIN_DIR
                              "/libbrokeniniterror.so' '" + root + "/usr/share/kelvo/samples/hello.txt'",
                              path("refused.log"));
    const std::string refusal = readFile(path("refused.log"));
    EXPECT_EQ(refused, 2) << refusal;
    EXPECT_NE(refusal.find("checking the library with " + root + "/usr/bin/../libexec/kelvo/kelvopluginprobe"),
              std::string::npos)
        << "not the packaged probe:\n" << refusal;
    EXPECT_NE(refusal.find("NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"), std::string::npos)
        << refusal;
}

} // namespace
