// Which host the client library picks for a plugin: the one built for the
// code in the plugin's ELF header, from the native host's directory and the
// i386/ beside it; one line naming the file and the reason when there is
// none, before anything is started.
#include "kelvo/hostchooser.h"

#include "testing/scratchdirectory.h"
#include <elf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kelvo;

namespace {

// The first 20 bytes of an ELF header (identification, type, machine), in
// the header's own byte order, padded to a whole 64-bit header.
std::string elfHeader(int elfClass, int data, int type, int machine)
{
    std::string h = {'\x7f', 'E', 'L', 'F', static_cast<char>(elfClass), static_cast<char>(data), 1};
    h.resize(16, '\0');
    for (int v : {type, machine}) {
        const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>(v >> 8);
        h += data == ELFDATA2MSB ? std::string{hi, lo} : std::string{lo, hi};
    }
    h.resize(64, '\0');
    return h;
}

// A scratch directory laid out as an installation: libexec/kelvo/ with a
// native host and, unless left out, i386/kelvomotifwrapper beside it. The
// hosts are only executable files; nothing is run.
class HostChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        ASSERT_EQ(mkdir((mDir + "/i386").c_str(), 0755), 0);
        mNative = mDir + "/kelvomotifwrapper";
        mI386 = mDir + "/i386/kelvomotifwrapper";
        executable(mNative);
        executable(mI386);
    }
    void executable(const std::string& path)
    {
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    std::string plugin(const std::string& name, const std::string& content)
    {
        const std::string path = mDir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    scratchDirectory mScratch{"hostchooser"};
    std::string mDir;
    std::string mNative;
    std::string mI386;
};

struct choiceCase {
    const char* name;
    std::string content;
    const char* host;      // "native", "i386", or null: no host
    const char* errorPart; // part of the error otherwise
};

TEST_F(HostChoice, EachPluginGetsTheHostBuiltForItsCodeOrOneLineWhy)
{
    const choiceCase cases[] = {
        {"x86-64", elfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64), "native", nullptr},
        {"i386", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386), "i386", nullptr},
        {"AArch64", elfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64), nullptr,
         "a 64-bit little-endian AArch64 shared object; there is no plugin host for 64-bit "
         "little-endian AArch64 code (only for 64-bit little-endian x86-64 and 32-bit "
         "little-endian i386 plugins)"},
        {"32-bit ARM", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_ARM), nullptr,
         "no plugin host for 32-bit little-endian ARM code"},
        // x32: x86-64 instructions with 32-bit pointers, neither host's ABI.
        {"x32", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_X86_64), nullptr,
         "no plugin host for 32-bit little-endian x86-64 code"},
        {"big-endian i386", elfHeader(ELFCLASS32, ELFDATA2MSB, ET_DYN, EM_386), nullptr,
         "no plugin host for 32-bit big-endian i386 code"},
        {"i386 executable", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386), nullptr,
         "a 32-bit little-endian i386 executable, not a shared library"},
        {"text", "#!/bin/sh\necho not a plugin\n", nullptr, "not an ELF file"},
        {"cut short",
         std::string("\x7f"
                     "ELF\x01",
                     5),
         nullptr, "the ELF header is cut short"},
    };
    const hostChooser chooser(mNative);
    for (const choiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = plugin("libplugin.so", c.content);
        std::string host = "unchanged";
        std::string error;
        const bool chosen = chooser.choose(path, &host, &error);
        if (c.host) {
            ASSERT_TRUE(chosen) << error;
            EXPECT_EQ(host, std::string(c.host) == "i386" ? mI386 : mNative);
        } else {
            ASSERT_FALSE(chosen) << host;
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << "the line starts with the file: " << error;
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
}

TEST_F(HostChoice, MissingPluginOrMissingHostIsSaidBeforeAnythingRuns)
{
    const hostChooser chooser(mNative);
    std::string host, error;
    EXPECT_FALSE(chooser.choose(mDir + "/libnothere.so", &host, &error));
    EXPECT_NE(error.find("libnothere.so: No such file or directory"), std::string::npos) << error;

    // A 32-bit plugin where only the native host is installed.
    const std::string i386 = plugin("libold.so", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386));
    ASSERT_EQ(unlink(mI386.c_str()), 0);
    EXPECT_FALSE(chooser.choose(i386, &host, &error));
    EXPECT_NE(error.find("libold.so: a 32-bit little-endian i386 shared object; its plugin host " + mI386 +
                         " cannot be run (No such file or directory); the 32-bit x86 plugin host comes with "
                         "the kelvomotifwrapper-i386 package, or from a build with -DKELVO_I386=ON"),
              std::string::npos)
        << error;

    // One that is there but cannot be run.
    std::ofstream(mI386) << "not a program\n";
    ASSERT_EQ(chmod(mI386.c_str(), 0644), 0);
    if (access(mI386.c_str(), X_OK) == 0)
        GTEST_SKIP() << "running as a user who may execute any file";
    EXPECT_FALSE(chooser.choose(i386, &host, &error));
    EXPECT_NE(error.find("cannot be run (Permission denied)"), std::string::npos) << error;
    // It is there: how to get one is not the answer.
    EXPECT_EQ(error.find("KELVO_I386"), std::string::npos) << error;
}

TEST_F(HostChoice, AddedHostReplacesTheOneForTheSameCode)
{
    hostChooser chooser(mNative);
    ASSERT_EQ(chooser.hosts().size(), 2u);
    EXPECT_EQ(chooser.hosts()[1].path, mI386);

    const std::string other = mDir + "/other-i386-host";
    executable(other);
    elfIdentity i386;
    i386.elfClass = ELFCLASS32;
    i386.data = ELFDATA2LSB;
    i386.machine = EM_386;
    chooser.add(i386, other);
    EXPECT_EQ(chooser.hosts().size(), 2u);
    std::string host, error;
    ASSERT_TRUE(
        chooser.choose(plugin("libold.so", elfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386)), &host, &error))
        << error;
    EXPECT_EQ(host, other);

    // With no host at all, the line says so without a list.
    EXPECT_FALSE(hostChooser().choose(
        plugin("libnew.so", elfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64)), &host, &error));
    EXPECT_NE(error.find("there is no plugin host for 64-bit little-endian x86-64 code"), std::string::npos)
        << error;
    EXPECT_EQ(error.find("only for"), std::string::npos) << error;
}

// The plugins this build makes: each gets the host built beside it.
TEST(HostChoiceOfThisBuild, OurPluginsGetTheirOwnBuildsHost)
{
    const hostChooser chooser(KELVO_NATIVE_HOST_PATH);
    std::string host, error;
    ASSERT_TRUE(chooser.choose(KELVO_NATIVE_SAMPLE_PLUGIN, &host, &error)) << error;
    EXPECT_EQ(host, KELVO_NATIVE_HOST_PATH);
    EXPECT_EQ(hostChooser::i386HostBeside(KELVO_NATIVE_HOST_PATH), KELVO_I386_HOST_PATH);
    if (access(KELVO_I386_SAMPLE_PLUGIN, R_OK) != 0)
        GTEST_SKIP() << "the 32-bit x86 build is not there (" KELVO_I386_SAMPLE_PLUGIN ")";
    ASSERT_TRUE(chooser.choose(KELVO_I386_SAMPLE_PLUGIN, &host, &error)) << error;
    EXPECT_EQ(host, KELVO_I386_HOST_PATH);
}

} // namespace
