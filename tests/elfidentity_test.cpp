#include "kelvo/elfidentity.h"

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kelvo;

namespace {

class scratchFile {
public:
    explicit scratchFile(const std::vector<unsigned char>& content)
    {
        char name[] = "/tmp/kelvo-elf-XXXXXX";
        int fd = mkstemp(name);
        mPath = name;
        if (fd >= 0) {
            if (!content.empty())
                (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    ~scratchFile() { unlink(mPath.c_str()); }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// The first 20 bytes of an ELF header, then `pad` zero bytes.
std::vector<unsigned char> header(int elfClass, int data, int type, int machine, size_t pad = 44)
{
    std::vector<unsigned char> h = {0x7f,
                                    'E',
                                    'L',
                                    'F',
                                    static_cast<unsigned char>(elfClass),
                                    static_cast<unsigned char>(data),
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
    auto put16 = [&](int v) {
        if (data == ELFDATA2MSB) {
            h.push_back(static_cast<unsigned char>(v >> 8));
            h.push_back(static_cast<unsigned char>(v));
        } else {
            h.push_back(static_cast<unsigned char>(v));
            h.push_back(static_cast<unsigned char>(v >> 8));
        }
    };
    put16(type);
    put16(machine);
    h.resize(h.size() + pad, 0);
    return h;
}

struct identityCase {
    const char* name;
    std::vector<unsigned char> content;
    elfReadResult result;
    const char* description; // describe() when the result is elfReadOk
    const char* errorPart;   // part of the error text otherwise
};

class elfIdentityRead : public ::testing::TestWithParam<identityCase> {};

TEST_P(elfIdentityRead, SaysWhatTheHeaderHolds)
{
    const identityCase& c = GetParam();
    scratchFile file(c.content);
    elfIdentity id;
    std::string error;
    ASSERT_EQ(readElfIdentity(file.path(), &id, &error), c.result) << error;
    if (c.result == elfReadOk) {
        EXPECT_EQ(id.describe(), c.description);
    } else {
        EXPECT_NE(error.find(file.path()), std::string::npos) << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

const std::vector<unsigned char> kText = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};

INSTANTIATE_TEST_SUITE_P(
    Files, elfIdentityRead,
    ::testing::Values(
        identityCase{"x86_64", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64), elfReadOk,
                     "64-bit little-endian x86-64 shared object", ""},
        identityCase{"i386", header(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386), elfReadOk,
                     "32-bit little-endian i386 shared object", ""},
        identityCase{"aarch64", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64), elfReadOk,
                     "64-bit little-endian AArch64 shared object", ""},
        // The machine is read in the file's byte order: 0x0014 big-endian.
        identityCase{"ppc_big_endian", header(ELFCLASS32, ELFDATA2MSB, ET_DYN, EM_PPC), elfReadOk,
                     "32-bit big-endian PowerPC shared object", ""},
        identityCase{"executable_unknown_machine", header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, 0x1234), elfReadOk,
                     "64-bit little-endian machine 4660 executable", ""},
        identityCase{"script", kText, elfNotElf, "", "not an ELF file"},
        identityCase{"empty", {}, elfNotElf, "", "not an ELF file"},
        identityCase{"magic_only", {0x7f, 'E', 'L', 'F', 2, 1}, elfTruncated, "", "cut short"},
        identityCase{"header_cut_before_machine", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64, 0),
                     elfReadOk, "64-bit little-endian x86-64 shared object", ""},
        identityCase{"bad_class", header(7, ELFDATA2LSB, ET_DYN, EM_X86_64), elfMalformed, "", "word size"},
        identityCase{"bad_byte_order", header(ELFCLASS64, 0, ET_DYN, EM_X86_64), elfMalformed, "",
                     "byte order"}),
    [](const ::testing::TestParamInfo<identityCase>& info) { return std::string(info.param.name); });

TEST(elfIdentityFile, MissingFileAndDirectoryCannotBeOpened)
{
    std::string error;
    EXPECT_EQ(readElfIdentity("/nonexistent/libnothing.so", nullptr, &error), elfCannotOpen);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(readElfIdentity("/tmp", nullptr, &error), elfCannotOpen);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(elfIdentityFile, OurOwnPluginMatchesThisProcessAndOthersDoNot)
{
    elfIdentity id;
    std::string error;
    ASSERT_EQ(readElfIdentity(KELVO_SAMPLE_PLUGIN, &id, &error), elfReadOk) << error;
    EXPECT_EQ(id.type, ET_DYN);
    EXPECT_TRUE(id.matchesThisProcess()) << id.describe();

    elfIdentity other = id;
    other.elfClass = id.elfClass == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    EXPECT_FALSE(other.matchesThisProcess());
    other = id;
    other.machine = EM_AARCH64 == id.machine ? EM_X86_64 : EM_AARCH64;
    EXPECT_FALSE(other.matchesThisProcess());
}

} // namespace
