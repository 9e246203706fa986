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

#include "kelvo/elfidentity.h"
#include "kelvo/loadverdict.h"
#include "testing/filecontents.h"
#include "testing/manualpagecheck.h"
#include "testing/scratchdirectory.h"
#include "viewer/pngimage.h"

using namespace kelvo;

namespace {

// The shell's own lookup answers here: "command -v" exits with 0 when the name resolves, and
// system() returns 0 just for that. The name goes into the command line unquoted, so it has to be
// a plain word, as the literals passed in this file are.
bool haveProgram(const char* name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with its output in `outPath`; the exit status.
int shell(const std::string& command, const std::string& outPath)
{
    // The redirection is appended to the text, so in a pipeline it catches the output of the last
    // command alone. outPath stands in single quotes: blanks in it are fine, a single quote is
    // not.
    const int r = system((command + " >'" + outPath + "' 2>&1").c_str());
    // A shell that did not exit normally, or could not be started, gives -1. No caller expects
    // that value, so it fails the status checks like a wrong exit code.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

class ViewerPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on
        // mDir naming a real directory.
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
            ADD_FAILURE() << "no " << package << " .deb among the packages made:" << made << "\n"
                          << readFile(log);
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
    for (const char* file :
         {"./usr/bin/pluginviewer", "./usr/libexec/kelvo/kelvomotifwrapper",
          "./usr/lib/kelvo/plugins/libkelvosampleplugin.so", "./usr/share/kelvo/samples/hello.txt"})
        EXPECT_NE(contents.find(file), std::string::npos) << file << " not in the package:\n" << contents;

    const std::string root = path("root");
    ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
        << readFile(path("unpack.log"));
    const std::string run =
        "XDG_CACHE_HOME='" + path("cache") + "' '" + root + "/usr/bin/pluginviewer' --trace --screenshot '" +
        path("shot.png") + "' --after 300 --size 320x200 --param bgcolor=#40a040 '" + root +
        "/usr/lib/kelvo/plugins/libkelvosampleplugin.so' '" + root + "/usr/share/kelvo/samples/hello.txt'";
    const int status = shell(run, path("viewer.log"));
    const std::string output = readFile(path("viewer.log"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("starting " + root + "/usr/bin/../libexec/kelvo/kelvomotifwrapper"),
              std::string::npos)
        << "not the packaged host:\n"
        << output;

    pngImage shot;
    std::string why;
    ASSERT_TRUE(shot.load(path("shot.png"), &why)) << why;
    ASSERT_EQ(shot.width(), 320u);
    EXPECT_GT(double(shot.countColour(0, 0, 320, 200, 0x40a040)) / (320 * 200), 0.6)
        << "the sample plugin's background is not in the screenshot";

    // The installation's own plugin folder is one of the plugin folders:
    // the list has the sample plugin, and a document alone finds it.
    const std::string env =
        "XDG_CACHE_HOME='" + path("cache") + "' HOME='" + path("home") + "' MOZ_PLUGIN_PATH= ";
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
    const int refused =
        shell("XDG_CACHE_HOME='" + path("cache") + "' '" + root +
                  "/usr/bin/pluginviewer' --trace '" KELVO_BROKEN_PLUGIN_DIR "/libbrokeniniterror.so' '" +
                  root + "/usr/share/kelvo/samples/hello.txt'",
              path("refused.log"));
    const std::string refusal = readFile(path("refused.log"));
    EXPECT_EQ(refused, 2) << refusal;
    EXPECT_NE(refusal.find("checking the library with " + root + "/usr/bin/../libexec/kelvo/kelvopluginprobe"),
              std::string::npos)
        << "not the packaged probe:\n"
        << refusal;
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
    ASSERT_EQ(shell(env + "'" + root + "/usr/bin/pluginviewer' --record '" + path("session.rec") +
                        "' --screenshot '" + path("shot.png") + "' --after 300 --size 320x200 '" + plugin +
                        "' '" + root + "/usr/share/kelvo/samples/hello.txt'",
                    path("record.log")),
              0)
        << readFile(path("record.log"));

    const std::string libexec = root + "/usr/libexec/kelvo/";
    for (const char* program : {"kelvomotifwrapper", "kelvopluginprobe"}) {
        const std::string real = libexec + program;
        ASSERT_EQ(rename(real.c_str(), (real + ".real").c_str()), 0) << real;
        ASSERT_TRUE(
            writeFile(real, "#!/bin/sh\necho \"$0\" >>'" + path("ran") + "'\nexec \"$0.real\" \"$@\"\n"));
        ASSERT_EQ(chmod(real.c_str(), 0755), 0) << real;
    }
    const std::string packagedHost = root + "/usr/bin/../libexec/kelvo/kelvomotifwrapper\n";
    const std::string packagedProbe = root + "/usr/bin/../libexec/kelvo/kelvopluginprobe\n";

    const int same =
        shell(env + "'" + root + "/usr/bin/kelvoreplay' '" + path("session.rec") + "' '" + plugin + "'",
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
    EXPECT_EQ(readFile(path("ran")), packagedHost + packagedProbe) << "not the packaged host and probe:\n"
                                                                   << refusal;
}

// The client library is split as Debian splits a library: the shared object
// under its SONAME in a package of its own (named after it), in the
// multiarch folder; everything a build needs in -dev, which asks for the
// library package of its own version; the programs, the host and the plugins
// in the runtime package.
TEST_F(ViewerPackage, ClientLibraryIsSplitAsDebianSplitsALibrary)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "readelf"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    enum which { runtime, library, dev };
    const std::string debs[] = {makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper"),
                                makePackage(KELVO_BINARY_DIR, "pkg", "libkelvopluginhost0"),
                                makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper-dev")};
    std::string contents[3];
    for (int i : {runtime, library, dev}) {
        ASSERT_FALSE(debs[i].empty());
        const std::string list = path("contents" + std::to_string(i));
        ASSERT_EQ(shell("dpkg-deb -c '" + debs[i] + "'", list), 0) << readFile(list);
        contents[i] = readFile(list);
    }
#define KELVO_LIB "./usr/" KELVO_MULTIARCH_LIBDIR "/"
    const struct {
        const char* file;
        which package; // in that one, and in neither of the others
    } files[] = {
        {KELVO_LIB "libkelvopluginhost.so.0 -> libkelvopluginhost.so." KELVO_VERSION_TEXT, library},
        {KELVO_LIB "libkelvopluginhost.so." KELVO_VERSION_TEXT "\n", library},
        {"./usr/share/doc/libkelvopluginhost0/copyright", library},
        {"./usr/share/doc/libkelvopluginhost0/changelog.gz", library},
        {"./usr/share/doc/kelvomotifwrapper/copyright", runtime},
        {"./usr/share/doc/kelvomotifwrapper/changelog.gz", runtime},
        {"./usr/share/doc/kelvomotifwrapper/README.md", runtime},
        {"./usr/lib/kelvo/plugins/libkelvosampleplugin.so", runtime},
        {KELVO_LIB "libkelvopluginhost.so -> libkelvopluginhost.so.0", dev},
        {KELVO_LIB "libkelvopluginhost.a", dev},
        {"./usr/include/kelvo/kelvo.h", dev},
        {"./usr/include/kelvo/version.h", dev},
        {"./usr/include/kelvo/pluginhost.h", dev},
        {"./usr/include/kelvo/browserconnection.h", dev},
        {"./usr/include/kelvo/messagetype.h", dev},
        {KELVO_LIB "cmake/KelvoPluginHost/KelvoPluginHostConfig.cmake", dev},
        {KELVO_LIB "cmake/KelvoPluginHost/KelvoPluginHostConfigVersion.cmake", dev},
        {KELVO_LIB "cmake/KelvoPluginHost/KelvoPluginHostTargets.cmake", dev},
        {KELVO_LIB "pkgconfig/kelvo-pluginhost.pc", dev},
        {"./usr/share/doc/kelvomotifwrapper-dev/copyright", dev},
        {"./usr/share/doc/kelvomotifwrapper-dev/changelog.gz", dev},
        {"./usr/share/doc/kelvomotifwrapper-dev/examples/embed/embed.cpp", dev},
        {"./usr/share/doc/kelvomotifwrapper-dev/examples/embed/CMakeLists.txt", dev},
    };
#undef KELVO_LIB
    for (const auto& f : files) {
        for (int i : {runtime, library, dev}) {
            if (i == f.package)
                EXPECT_NE(contents[i].find(f.file), std::string::npos) << f.file << " missing:\n"
                                                                       << contents[i];
            else
                EXPECT_EQ(contents[i].find(f.file), std::string::npos) << f.file << " in the wrong package:\n"
                                                                       << contents[i];
        }
    }
    // Nothing of the library's in the folder of the programs' plugins and
    // none at all outside the multiarch folder.
    for (int i : {runtime, library, dev})
        EXPECT_EQ(contents[i].find("./usr/lib/libkelvopluginhost"), std::string::npos) << contents[i];
    EXPECT_EQ(contents[runtime].find("./usr/include/"), std::string::npos) << contents[runtime];

    const struct {
        which package;
        const char* field;
    } fields[] = {
        {dev, "Depends: libkelvopluginhost0 (= " KELVO_VERSION_TEXT ")\n"},
        {dev, "Section: libdevel"},
        // The library starts the host of its own version.
        {library, "Depends: kelvomotifwrapper (= " KELVO_VERSION_TEXT ")"},
        {library, "Section: libs"},
    };
    for (const auto& f : fields) {
        ASSERT_EQ(shell("dpkg-deb -f '" + debs[f.package] + "' Depends Section", path("fields")), 0);
        EXPECT_NE(readFile(path("fields")).find(f.field), std::string::npos) << readFile(path("fields"));
    }
    // The programs link the client library statically: no dependency.
    ASSERT_EQ(shell("dpkg-deb -f '" + debs[runtime] + "' Depends", path("fields")), 0);
    EXPECT_EQ(readFile(path("fields")).find("libkelvopluginhost"), std::string::npos)
        << readFile(path("fields"));

    // Programs built against the library depend on this version or a later
    // one; ldconfig runs through the trigger, from no script of ours.
    ASSERT_EQ(shell("dpkg-deb --info '" + debs[library] + "' shlibs", path("shlibs")), 0)
        << readFile(path("shlibs"));
    EXPECT_EQ(readFile(path("shlibs")),
              "libkelvopluginhost 0 libkelvopluginhost0 (>= " KELVO_VERSION_TEXT ")\n");
    ASSERT_EQ(shell("dpkg-deb --info '" + debs[library] + "' triggers", path("triggers")), 0);
    EXPECT_EQ(readFile(path("triggers")), "activate-noawait ldconfig\n");
    for (int i : {runtime, library, dev}) {
        ASSERT_EQ(shell("dpkg-deb --ctrl-tarfile '" + debs[i] + "' | tar t", path("control")), 0);
        const std::string control = readFile(path("control"));
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
            EXPECT_EQ(control.find(script), std::string::npos) << debs[i] << " has a " << script << ":\n"
                                                               << control;
    }

    // The static library comes without its debug information.
    const std::string root = path("devroot");
    ASSERT_EQ(shell("dpkg -x '" + debs[dev] + "' '" + root + "'", path("unpack.log")), 0)
        << readFile(path("unpack.log"));
    ASSERT_EQ(shell("readelf -S --wide '" + root + "/usr/" KELVO_MULTIARCH_LIBDIR "/libkelvopluginhost.a'",
                    path("sections")),
              0);
    const std::string sections = readFile(path("sections"));
    EXPECT_NE(sections.find(" .text"), std::string::npos) << sections.substr(0, 2000);
    EXPECT_EQ(sections.find(" .debug_info"), std::string::npos) << "not stripped";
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
                            "' '" +
                            root + "/usr/share/kelvo/samples/hello.txt'";
    const int status = shell(run, path("viewer.log"));
    const std::string output = readFile(path("viewer.log"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("starting " + root + "/usr/bin/../libexec/kelvo/i386/kelvomotifwrapper"),
              std::string::npos)
        << "not the packaged 32-bit host:\n"
        << output;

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

// The packaged programs and libraries are built as Debian hardens them:
// read-only relocations resolved at start (relro, bind-now), position-
// independent executables, the stack protector and the fortified libc calls
// (what lintian's hardening tags look for). The sanitizer builds go without.
TEST_F(ViewerPackage, PackagedProgramsAndLibrariesAreHardened)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "readelf"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    if (!KELVO_HARDENED)
        GTEST_SKIP() << "this build is not hardened (a sanitizer or fuzz build, or -DKELVO_HARDENING=OFF)";
    const std::string root = path("root");
    for (const char* package : {"kelvomotifwrapper", "libkelvopluginhost0"}) {
        const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", package);
        ASSERT_FALSE(deb.empty());
        ASSERT_EQ(shell("dpkg -x '" + deb + "' '" + root + "'", path("unpack.log")), 0)
            << readFile(path("unpack.log"));
    }
    const struct {
        const char* file;
        bool executable;
    } files[] = {
        {"/usr/bin/pluginviewer", true},
        {"/usr/bin/kelvoreplay", true},
        {"/usr/libexec/kelvo/kelvomotifwrapper", true},
        {"/usr/libexec/kelvo/kelvopluginprobe", true},
        {"/usr/lib/kelvo/plugins/libkelvosampleplugin.so", false},
        {"/usr/" KELVO_MULTIARCH_LIBDIR "/libkelvopluginhost.so." KELVO_VERSION_TEXT, false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        ASSERT_EQ(shell("readelf -W -h -l -d --dyn-syms '" + root + f.file + "'", path("elf")), 0)
            << readFile(path("elf"));
        const std::string elf = readFile(path("elf"));
        EXPECT_NE(elf.find("GNU_RELRO"), std::string::npos) << "no relro";
        EXPECT_NE(elf.find("BIND_NOW"), std::string::npos) << "not bound at start";
        EXPECT_NE(elf.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
        EXPECT_NE(elf.find("_chk@"), std::string::npos) << "no fortified call";
        if (f.executable) {
            const size_t flags = elf.find("(FLAGS_1)");
            const std::string line =
                flags == std::string::npos ? "" : elf.substr(flags, elf.find('\n', flags) - flags);
            EXPECT_NE(line.find(" PIE"), std::string::npos)
                << "not a position-independent executable: " << line;
        }
    }
}

// Debian's checker, at its most demanding (every tag, pedantic ones too),
// has neither an error nor a warning for any of the packages: what is left
// is information (lines "I:", "P:", "X:"), shown when it fails.
TEST_F(ViewerPackage, PassesLintianWithoutErrorsOrWarnings)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    if (!haveProgram("lintian"))
        GTEST_SKIP()
            << "lintian is not installed (tools/install-deps.sh installs it): the packages are not checked";
    std::vector<std::string> packages;
    for (const char* package : {"kelvomotifwrapper", "libkelvopluginhost0", "kelvomotifwrapper-dev"}) {
        packages.push_back(makePackage(KELVO_BINARY_DIR, "pkg", package));
        ASSERT_FALSE(packages.back().empty());
    }
    // The 32-bit host's package too, where this tree has built it.
    if (access(KELVO_BINARY_DIR "/i386/CPackConfig.cmake", R_OK) == 0) {
        packages.push_back(makePackage(KELVO_BINARY_DIR "/i386", "pkg-i386", "kelvomotifwrapper-i386"));
        ASSERT_FALSE(packages.back().empty());
    }
    for (const std::string& package : packages) {
        SCOPED_TRACE(package);
        const int status =
            shell("lintian --fail-on error,warning -EvIL +pedantic '" + package + "'", path("lintian.log"));
        const std::string log = readFile(path("lintian.log"));
        EXPECT_EQ(status, 0) << log;
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 3, "E: ") == 0 || line.compare(0, 3, "W: ") == 0)
                ADD_FAILURE() << line << "\n(whole output:)\n" << log;
        }
    }
}

// The manual pages the package carries: each shows every option the
// program's --help lists.
TEST_F(ViewerPackage, ItsManualPagesMatchTheHelp)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg"}) {
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const std::string deb = makePackage(KELVO_BINARY_DIR, "pkg", "kelvomotifwrapper");
    ASSERT_FALSE(deb.empty());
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
        const std::vector<std::string> faults =
            manualPageFaults(readFile(path("help")), readFile(path("roff")));
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
    }
}

} // namespace
