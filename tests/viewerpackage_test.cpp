// The Debian package of this build tree: made with cpack, unpacked into a
// scratch root with dpkg -x, and the viewer run from there. The viewer must
// find the host next to itself (bin/../libexec/kelvo), not in the build tree.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser/elfidentity.h"
#include "browser/loadverdict.h"
#include "viewer/pngimage.h"
#include "testing/filecontents.h"
#include "testing/manualpagecheck.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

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
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
    }
    std::string path(const std::string& name) const { return mDir + "/" + name; }

    // Makes the packages of the build tree `tree` in `out` (under the
    // scratch directory), once per directory; the path of the one named
    // `package`, or empty with a failure.
    std::string makePackage(const std::string& tree, const std::string& out, const std::string& package)
    {
        const std::string log = path(out + ".log");
        if (access(path(out).c_str(), F_OK) != 0 &&
            shell("cpack -G DEB -B '" + path(out) + "' --config '" + tree + "/CPackConfig.cmake'", log) != 0) {
            ADD_FAILURE() << "cpack failed:\n" << readFile(log);
            return "";
        }
        std::string deb;
        std::string made;
        if (DIR* d = opendir(path(out).c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".deb") != 0)
                    continue;
                made += " " + name;
                // Debian's file names: package_version_architecture.deb.
                if (name.compare(0, package.size() + 1, package + "_") == 0)
                    deb = path(out + "/" + name);
            }
            closedir(d);
        }
        if (deb.empty())
            ADD_FAILURE() << "no " << package << " .deb among the packages made:" << made << "\n" << readFile(log);
        return deb;
    }

    scratchDirectory mScratch{"viewerpackage"};
    std::string mDir;
};

TEST_F(ViewerPackage, UnpackedPackageRunsTheSamplePlugin)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    ASSERT_FALSE(deb.empty());

    ASSERT_EQ(shell("dpkg-deb -f '" + deb + "' Depends", path("depends")), 0);
    const std::string depends = readFile(path("depends"));
    for (const char* package : {"libxm4", "libxt6", "libx11-6", "libcurl4", "libmagic1", "libpng16-16"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " not in Depends: " << depends;

    ASSERT_EQ(shell("dpkg-deb -c '" + deb + "'", path("contents")), 0);
    const std::string contents = readFile(path("contents"));
    for (const char* file : {"./usr/bin/pluginviewer", "./usr/libexec/kelvo/kelvomotifwrapper",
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
                  .find(root + "/usr/lib/kelvo/plugins/libkelvosampleplugin.so (" +
                        architectureName(elfIdentity::thisProcess()) +
                        "): Kelvo sample plugin: text/plain, application/x-kelvo-sample\n"),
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

// The unpacked kelvoreplay replays what the unpacked viewer recorded in the
// packaged host, and checks a plugin it cannot load with the packaged probe,
// not with the build tree's. Which ones ran shows for certain: the packaged
// host and probe are replaced by scripts that write their own path to a
// file and then run the real program.
TEST_F(ViewerPackage, UnpackedReplayerRunsThePackagedHostAndProbe)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    ASSERT_FALSE(deb.empty());
    const std::string root = path("root");
    ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
        << readFile(path("unpack.log"));
    const std::string plugin = root + "/usr/lib/kelvo/plugins/libkelvosampleplugin.so";
    const std::string env = "XDG_CACHE_HOME='" + path("cache") + "' ";
    ASSERT_EQ(shell(env + "'" + root + "/usr/bin/pluginviewer' --record '" + path("session.rec") + "' --screenshot '" +
                        path("shot.png") + "' --after 300 --size 320x200 '" + plugin + "' '" + root +
                        "/usr/share/kelvo/samples/hello.txt'",
                    path("record.log")),
              0)
        << readFile(path("record.log"));

    const std::string libexec = root + "/usr/libexec/kelvo/";
    for (const char* program : {"kelvomotifwrapper", "kelvopluginprobe"}) {
        const std::string real = libexec + program;
        ASSERT_EQ(rename(real.c_str(), (real + ".real").c_str()), 0) << real;
        ASSERT_TRUE(writeFile(real, "#!/bin/sh\necho \"$0\" >>'" + path("ran") + "'\nexec \"$0.real\" \"$@\"\n"));
        ASSERT_EQ(chmod(real.c_str(), 0755), 0) << real;
    }
    const std::string packagedHost = root + "/usr/bin/../libexec/kelvo/kelvomotifwrapper\n";
    const std::string packagedProbe = root + "/usr/bin/../libexec/kelvo/kelvopluginprobe\n";

    const int same = shell(env + "'" + root + "/usr/bin/kelvoreplay' '" + path("session.rec") + "' '" + plugin + "'",
                           path("replay.log"));
    const std::string replay = readFile(path("replay.log"));
    EXPECT_EQ(same, 0) << replay;
    EXPECT_NE(replay.find(": no difference"), std::string::npos) << replay;
    EXPECT_EQ(readFile(path("ran")), packagedHost) << "not (only) the packaged host ran:\n" << replay;

    // A plugin whose NP_Initialize fails: the host ends before its first
    // message, and the probe beside it says why.
    unlink(path("ran").c_str());
    const int refused = shell(env + "'" + root + "/usr/bin/kelvoreplay' '" + path("session.rec") +
                                  "' '" KELVO_BROKEN_PLUGIN_DIR "/libbrokeniniterror.so'",
                              path("refused.log"));
    const std::string refusal = readFile(path("refused.log"));
    EXPECT_EQ(refused, 3) << refusal;
    EXPECT_NE(refusal.find("NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"), std::string::npos)
        << refusal;
    EXPECT_EQ(readFile(path("ran")), packagedHost + packagedProbe) << "not the packaged host and probe:\n" << refusal;
}

// The client library is split as Debian splits a library: the shared object
// under its SONAME with the programs, everything a build needs in -dev, which
// asks for the runtime package of its own version.
TEST_F(ViewerPackage, DevelopmentPackageHoldsWhatABuildOfTheClientLibraryNeeds)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const std::string runtime = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    const std::string dev = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper-dev");
    ASSERT_FALSE(runtime.empty());
    ASSERT_FALSE(dev.empty());
    ASSERT_EQ(shell("dpkg-deb -c '" + runtime + "'", path("runtime")), 0);
    ASSERT_EQ(shell("dpkg-deb -c '" + dev + "'", path("dev")), 0);
    const std::string inRuntime = readFile(path("runtime"));
    const std::string inDev = readFile(path("dev"));
    struct placed {
        const char* file;
        bool dev; // in -dev, and not in the runtime package; else the other way round
    };
    const placed files[] = {
        {"./usr/lib/libkelvopluginhost.so.0 -> libkelvopluginhost.so." KELVO_VERSION_TEXT, false},
        {"./usr/lib/libkelvopluginhost.so." KELVO_VERSION_TEXT "\n", false},
        {"./usr/share/doc/kelvomotifwrapper/copyright", false},
        {"./usr/share/doc/kelvomotifwrapper/changelog.gz", false},
        {"./usr/lib/libkelvopluginhost.so -> libkelvopluginhost.so.0", true},
        {"./usr/lib/libkelvopluginhost.a", true},
        {"./usr/include/kelvo/browser/pluginhost.h", true},
        {"./usr/include/kelvo/browser/browserconnection.h", true},
        {"./usr/include/kelvo/wire/messagetype.h", true},
        {"./usr/include/kelvo/npapi/npapi.h", true},
        {"./usr/lib/cmake/KelvoPluginHost/KelvoPluginHostConfig.cmake", true},
        {"./usr/lib/cmake/KelvoPluginHost/KelvoPluginHostConfigVersion.cmake", true},
        {"./usr/lib/cmake/KelvoPluginHost/KelvoPluginHostTargets.cmake", true},
        {"./usr/lib/pkgconfig/kelvo-pluginhost.pc", true},
        {"./usr/share/doc/kelvomotifwrapper-dev/copyright", true},
        {"./usr/share/doc/kelvomotifwrapper-dev/changelog.gz", true},
    };
    for (const placed& f : files) {
        const std::string& has = f.dev ? inDev : inRuntime;
        const std::string& lacks = f.dev ? inRuntime : inDev;
        EXPECT_NE(has.find(f.file), std::string::npos) << f.file << " missing:\n" << has;
        EXPECT_EQ(lacks.find(f.file), std::string::npos) << f.file << " in the wrong package:\n" << lacks;
    }
    EXPECT_EQ(inRuntime.find("./usr/include/"), std::string::npos) << inRuntime;

    ASSERT_EQ(shell("dpkg-deb -f '" + dev + "' Depends Section", path("fields")), 0);
    const std::string fields = readFile(path("fields"));
    EXPECT_NE(fields.find("Depends: kelvomotifwrapper (= " KELVO_VERSION_TEXT ")"), std::string::npos) << fields;
    // Its headers include Xlib's.
    EXPECT_NE(fields.find(", libx11-dev"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Section: libdevel"), std::string::npos) << fields;
    // Programs built against it get their dependency from the shlibs file.
    ASSERT_EQ(shell("dpkg-deb --info '" + runtime + "' shlibs", path("shlibs")), 0) << readFile(path("shlibs"));
    EXPECT_NE(readFile(path("shlibs")).find("libkelvopluginhost 0 kelvomotifwrapper"), std::string::npos)
        << readFile(path("shlibs"));
}

// The 32-bit host's package unpacked over the native one: the installed
// viewer runs a 32-bit plugin in the installed 32-bit host.
TEST_F(ViewerPackage, I386PackageBesideTheNativeOneRunsA32BitPlugin)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    if (access(KELVO_I386_SAMPLE_PLUGIN, R_OK) != 0)
        GTEST_SKIP() << "the 32-bit x86 build is not there (" KELVO_I386_SAMPLE_PLUGIN ")";
    const std::string native = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    const std::string i386 = makePackage(KELVO_BINARY_DIR "/i386", "pkg-i386", "kelvomotifwrapper-i386");
    ASSERT_FALSE(native.empty());
    ASSERT_FALSE(i386.empty());

    ASSERT_EQ(shell("dpkg-deb -f '" + i386 + "' Package Architecture Depends", path("fields")), 0);
    const std::string fields = readFile(path("fields"));
    EXPECT_NE(fields.find("Package: kelvomotifwrapper-i386"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Architecture: i386"), std::string::npos) << fields;
    // Packages of the i386 architecture, as dpkg-shlibdeps found them; the
    // multilib C++ runtime in /lib32 belongs to an amd64 package. (A
    // sanitizer build's package also names the multilib sanitizer runtimes.)
    for (const char* package : {"libxm4", "libxt6", "libx11-6", "libc6", "libstdc++6"})
        EXPECT_NE(fields.find(package), std::string::npos) << package << " not in Depends: " << fields;
    EXPECT_EQ(fields.find("lib32stdc++"), std::string::npos) << fields;
    ASSERT_EQ(shell("dpkg-deb -c '" + i386 + "'", path("contents")), 0);
    const std::string contents = readFile(path("contents"));
    EXPECT_NE(contents.find("./usr/libexec/kelvo/i386/kelvomotifwrapper"), std::string::npos) << contents;
    EXPECT_EQ(contents.find("./usr/bin/"), std::string::npos) << "more than the host:\n" << contents;
    EXPECT_EQ(contents.find("./usr/lib/"), std::string::npos) << "more than the host:\n" << contents;

    const std::string root = path("root");
    for (const std::string& deb : {native, i386})
        ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
            << readFile(path("unpack.log"));
    const std::string run = "'" + root + "/usr/bin/pluginviewer' --trace --screenshot '" + path("shot.png") +
                            "' --after 300 --size 320x200 --param bgcolor=#4040c0 '" KELVO_I386_SAMPLE_PLUGIN
                            "' '" + root + "/usr/share/kelvo/samples/hello.txt'";
    const int status = shell(run, path("viewer.log"));
    const std::string output = readFile(path("viewer.log"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("starting " + root + "/usr/bin/../libexec/kelvo/i386/kelvomotifwrapper"),
              std::string::npos)
        << "not the packaged 32-bit host:\n" << output;

    pngImage shot;
    std::string why;
    ASSERT_TRUE(shot.load(path("shot.png"), &why)) << why;
    ASSERT_EQ(shot.width(), 320u);
    EXPECT_GT(double(shot.countColour(0, 0, 320, 200, 0x4040c0)) / (320 * 200), 0.6)
        << "the 32-bit sample plugin's background is not in the screenshot";
}

// The native package alone: a 32-bit plugin gets one line that says what
// is missing and how to get it, before anything is started.
TEST_F(ViewerPackage, NativePackageAloneSaysHowToGetThe32BitHost)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    if (access(KELVO_I386_SAMPLE_PLUGIN, R_OK) != 0)
        GTEST_SKIP() << "the 32-bit x86 build is not there (" KELVO_I386_SAMPLE_PLUGIN ")";
    const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    ASSERT_FALSE(deb.empty());
    const std::string root = path("root");
    ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
        << readFile(path("unpack.log"));
    const int status = shell("XDG_CACHE_HOME='" + path("cache") + "' '" + root + "/usr/bin/pluginviewer' '" +
                                 KELVO_I386_SAMPLE_PLUGIN "' '" + root + "/usr/share/kelvo/samples/hello.txt'",
                             path("viewer.log"));
    const std::string output = readFile(path("viewer.log"));
    EXPECT_EQ(status, 2) << output;
    EXPECT_EQ(output, "pluginviewer: " KELVO_I386_SAMPLE_PLUGIN ": the plugin could not be loaded: it is built "
                      "for another architecture: the plugin is 32-bit i386 code, the plugin host runs 64-bit "
                      "x86-64 code; no 32-bit host is installed: the 32-bit x86 plugin host comes with the "
                      "kelvomotifwrapper-i386 package, or from a build with -DKELVO_I386=ON\n");
}

// What Debian's checker says of the package (errors fail), and the manual
// pages it carries: each shows every option the program's --help lists.
TEST_F(ViewerPackage, PassesLintianAndItsManualPagesMatchTheHelp)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    ASSERT_FALSE(deb.empty());
    const std::string dev = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper-dev");
    ASSERT_FALSE(dev.empty());
    std::vector<std::string> packages = {deb, dev};
    // The 32-bit host's package too, where this tree has built it.
    if (access(KELVO_BINARY_DIR "/i386/CPackConfig.cmake", R_OK) == 0) {
        packages.push_back(makePackage(KELVO_BINARY_DIR "/i386", "pkg-i386", "kelvomotifwrapper-i386"));
        ASSERT_FALSE(packages.back().empty());
    }
    ASSERT_TRUE(haveProgram("lintian")) << "lintian is not installed (tools/install-deps.sh installs it)";
    for (const std::string& package : packages) {
        const int status = shell("lintian --fail-on error '" + package + "'", path("lintian.log"));
        EXPECT_EQ(status, 0) << package << "\n" << readFile(path("lintian.log"));
    }

    const std::string root = path("root");
    ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0);
    const struct {
        const char* name;
        const char* path; // in the package
    } programs[] = {
        {"pluginviewer", "/usr/bin/pluginviewer"},
        {"kelvoreplay", "/usr/bin/kelvoreplay"},
        {"kelvopluginprobe", "/usr/libexec/kelvo/kelvopluginprobe"},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        ASSERT_EQ(shell("'" + root + program.path + "' --help", path("help")), 0);
        const std::string page = root + "/usr/share/man/man1/" + program.name + ".1.gz";
        ASSERT_EQ(shell("LC_ALL=C MANWIDTH=200 man -l '" + page + "' | col -b", path("man")), 0)
            << readFile(path("man"));
        const std::string man = readFile(path("man"));
        EXPECT_NE(man.find("EXIT STATUS"), std::string::npos) << man;
        EXPECT_NE(man.find("SEE ALSO"), std::string::npos) << man;
        std::istringstream help(readFile(path("help")));
        std::string line;
        int options = 0;
        while (std::getline(help, line)) {
            if (line.compare(0, 4, "  --") != 0)
                continue;
            const std::string option = line.substr(2, line.find(' ', 2) - 2);
            ++options;
            EXPECT_NE(man.find(option), std::string::npos) << option << " is not in the manual page";
        }
        EXPECT_GT(options, 0) << "no options read from --help";
        // Each usage form in SYNOPSIS, each option's term and text its own.
        ASSERT_EQ(shell("gzip -dc '" + page + "'", path("roff")), 0);
        const std::vector<std::string> faults = manualPageFaults(readFile(path("help")), readFile(path("roff")));
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
    }
}

} // namespace
