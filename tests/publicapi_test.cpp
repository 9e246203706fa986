// The client library as an embedder meets it once it is installed: the
// headers under include/kelvo/ and nothing else, what the shared library
// exports, and a program whose own names are the ones the library used to
// export, with Xlib and its own NPAPI header beside ours.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

const std::string kSharedLibrary = KELVO_BINARY_DIR "/browser/libkelvopluginhost.so.0";

int shell(const std::string& command, const std::string& log)
{
    return system(("(" + command + ") >'" + log + "' 2>&1").c_str());
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The installed tree of this build, made once for the tests that need it.
class InstalledLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sScratch = new scratchDirectory("publicapi");
        sPrefix = sScratch->path() + "/prefix";
        sInstalled = shell("cmake --install '" KELVO_BINARY_DIR "' --prefix '" + sPrefix + "'",
                           sScratch->path() + "/install.log") == 0;
    }
    static void TearDownTestSuite()
    {
        delete sScratch;
        sScratch = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sScratch->made());
        ASSERT_TRUE(sInstalled) << readFile(sScratch->path() + "/install.log");
    }
    static std::string dir() { return sScratch->path(); }
    static std::string include() { return sPrefix + "/include"; }
    static std::string libdir() { return sPrefix + "/" KELVO_INSTALL_LIBDIR; }

    static scratchDirectory* sScratch;
    static std::string sPrefix;
    static bool sInstalled;
};
scratchDirectory* InstalledLibrary::sScratch = nullptr;
std::string InstalledLibrary::sPrefix;
bool InstalledLibrary::sInstalled = false;

// The build's compiler and the others at hand. A program that links the
// library of a sanitizer build needs that compiler's sanitizer runtime, so
// it is built by the build's compiler alone (linking).
std::vector<std::string> availableCompilers(bool linking = false)
{
    std::vector<std::string> out{KELVO_CXX_COMPILER};
    if (linking && std::string(KELVO_EXAMPLE_FLAGS) != "")
        return out;
    for (const char* other : {"g++", "clang++"})
        if (system((std::string("command -v ") + other + " >/dev/null 2>&1").c_str()) == 0)
            out.push_back(other);
    return out;
}

} // namespace

// Every symbol the shared library defines for others is in kelvo::, carries
// the version KELVO_0, and is one of the list of the public API: a class or
// function that is not marked for export, or a template of the standard
// library emitted with default visibility, fails here by name.
TEST(PublicApi, TheSharedLibraryExportsThePublicApiAlone)
{
    scratchDirectory scratch("publicapinm");
    ASSERT_TRUE(scratch.made());
    const std::string log = scratch.path() + "/nm.log";
    ASSERT_EQ(shell("nm -D --defined-only -C '" + kSharedLibrary + "' | cut -c20-", log), 0) << readFile(log);
    std::set<std::string> exported;
    for (const std::string& line : lines(readFile(log))) {
        if (line == "KELVO_0")
            continue; // the version's own definition
        const size_t at = line.rfind("@@");
        EXPECT_NE(at, std::string::npos) << "not versioned: " << line;
        const std::string name = line.substr(0, at);
        EXPECT_EQ(line.substr(at == std::string::npos ? line.size() : at), "@@KELVO_0") << line;
        const bool ours = name.rfind("kelvo::", 0) == 0 || name.find(" for kelvo::") != std::string::npos;
        EXPECT_TRUE(ours) << "outside the library's namespace: " << name;
        exported.insert(name);
    }
    std::set<std::string> expected;
    for (const std::string& line : lines(readFile(KELVO_SOURCE_DIR "/tests/publicapi.exports")))
        if (line[0] != '#')
            expected.insert(line);
    ASSERT_FALSE(expected.empty());
    for (const std::string& name : exported)
        EXPECT_TRUE(expected.count(name)) << "exported but not in tests/publicapi.exports: " << name;
    for (const std::string& name : expected)
        EXPECT_TRUE(exported.count(name)) << "in tests/publicapi.exports but not exported: " << name;
}

// include/kelvo/ holds the public headers alone, each of which compiles by
// itself with every compiler at hand and warnings as errors, and none reaches
// for Xlib, NPAPI, the toolkit or the library's own sources.
TEST_F(InstalledLibrary, OnlyThePublicHeadersAreInstalledAndEachCompilesAlone)
{
    const std::string kelvo = include() + "/kelvo";
    std::vector<std::string> headers;
    DIR* d = opendir(kelvo.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        ASSERT_EQ(stat((kelvo + "/" + name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISDIR(st.st_mode)) << "a folder in include/kelvo/: " << name;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
            headers.push_back(name);
        else
            ADD_FAILURE() << "not a header: " << name;
    }
    closedir(d);
    std::sort(headers.begin(), headers.end());
    for (const char* needed :
         {"kelvo.h", "version.h", "export.h", "pluginhost.h", "browserconnection.h", "records.h"})
        EXPECT_TRUE(std::binary_search(headers.begin(), headers.end(), needed)) << needed;
    for (const char* internal :
         {"protocol.h", "messagetransceiver.h", "holdentry.h", "replywaiter.h", "framewriter.h",
          "requestserver.h", "childlaunch.h", "textfields.h", "monotonicclock.h", "npapi.h"})
        EXPECT_FALSE(std::binary_search(headers.begin(), headers.end(), internal)) << internal;

    const std::string log = dir() + "/alone.log";
    for (const std::string& header : headers) {
        SCOPED_TRACE(header);
        const std::string text = readFile(kelvo + "/" + header);
        for (const char* banned :
             {"<X11/", "npapi", "motifwrapper/", "browser/", "wire/", "<Xm/", "<signal.h>"})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned;
        for (const std::string& cxx : availableCompilers())
            EXPECT_EQ(shell(cxx + " -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I'" + include() +
                                "' '" + kelvo + "/" + header + "'",
                            log),
                      0)
                << cxx << "\n"
                << readFile(log);
    }
}

// A program that defines, in the global namespace, names the library once
// exported: closeDescriptor and an enum with Xlib's macro names beside the
// library's headers in one file; dataItem, messageTransceiver, msgQuit and
// the others with Xlib, its own NPAPI header and the library in another. It builds with every compiler at
// hand, and at run time the library never calls the program's
// closeDescriptor and leaves no descriptor open after five hosts.
TEST_F(InstalledLibrary, AnEmbedderWithTheFormerGlobalNamesBuildsAndRunsUnaffected)
{
    std::ofstream(dir() + "/names.cpp") << R"(#include <kelvo/kelvo.h>

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

// Our own things, named as the library's internals once were.
static int closeCalls = 0;
void closeDescriptor(int& fd) { ++closeCalls; if (fd >= 0) close(fd); fd = -1; }
struct _NPP { void* ours; };
enum class loadState { None, Success, Status, Bool, True, False };
int windowWidth(int);
int hexDigitValue(int c);

static int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

int main(int argc, char** argv)
{
    if (argc != 3) return 64;
    if (std::string(kelvo::version()) != KELVO_VERSION_STRING) return 65;
    const int before = openDescriptors();
    for (int i = 0; i < 5; ++i) {
        kelvo::pluginHost host;
        host.launch().hostPath = argv[1];
        host.launch().pluginPath = argv[2];
        std::string why;
        if (!host.start(&why)) { fprintf(stderr, "start: %s\n", why.c_str()); return 2; }
        kelvo::nppNewRequest instance;
        instance.instanceId = 1;
        instance.mimeType = "application/x-kelvo-sample";
        uint16_t made = 1;
        if (host.connection().nppNew(instance, &made) != kelvo::callStatus::ok || made != 0) return 3;
        kelvo::byteVector saved;
        if (host.connection().nppDestroy(1, &saved) != kelvo::callStatus::ok) return 4;
        if (!host.stop(20000)) return 5;
    }
    const int after = openDescriptors();
    printf("closeDescriptor %d; descriptors %d then %d; %d %d %d\n", closeCalls, before, after,
           hexDigitValue('x'), int(loadState::Success), windowWidth(7));
    return closeCalls == 0 && after == before ? 0 : 1;
}
)";
    std::ofstream(dir() + "/withxlib.cpp") << R"(#include <X11/Xlib.h>
#include "npapi.h"
#include <kelvo/kelvo.h>

// Our own things, named as the library's internals and enumerators once were.
struct dataItem { int value; };
struct messageTransceiver { int framed; };
struct pluginMessage { int kind; };
int gResponseTimeout = 1;
int gStartupTimeout = 2;
int hexDigitValue(int c) { return c == 'x' ? 42 : -1; }
bool readNppNew(int) { return false; }
int writeNpnGetUrl(int) { return 0; }
enum transferResult { transferOk = 7 };
enum ourMessages { msgQuit = 99, msgNppNew };

// NPAPI's names and the library's for the same values.
static_assert(sizeof(NPError) == sizeof(kelvo::npErrorCode), "NPError");
static_assert(NPERR_NO_ERROR == kelvo::kNpErrNoError && NPERR_GENERIC_ERROR == kelvo::kNpErrGenericError, "errors");
static_assert(NPRES_DONE == kelvo::kNpResDone && NPRES_USER_BREAK == kelvo::kNpResUserBreak, "reasons");
static_assert(NP_EMBED == kelvo::kNpEmbed && NP_FULL == kelvo::kNpFull, "modes");

int windowWidth(int width)
{
    NPWindow window{};
    window.width = uint32_t(width);
    kelvo::nppSetWindowRequest request;
    request.window = uint32_t(Window(None));
    request.width = window.width;
    dataItem item{transferOk};
    return int(request.width) + (Success == 0 ? 0 : 100) + (item.value == 7 && msgQuit == 99 ? 0 : 1000);
}
)";
    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    const std::string log = dir() + "/embedder.log";
    for (const std::string& cxx : availableCompilers(true)) {
        SCOPED_TRACE(cxx);
        const std::string program = dir() + "/embedder";
        ASSERT_EQ(shell(cxx + " -std=c++17 -Wall -Wextra -Werror " KELVO_EXAMPLE_FLAGS " -I'" + include() +
                            "' -I'" KELVO_SOURCE_DIR "/npapi' '" + dir() + "/names.cpp' '" + dir() +
                            "/withxlib.cpp' -o '" + program + "' -L'" + libdir() + "' -lkelvopluginhost -lX11",
                        log),
                  0)
            << readFile(log);
        EXPECT_EQ(shell("DISPLAY='" + x.name() + "' LD_LIBRARY_PATH='" + libdir() + "' '" + program + "' '" +
                            sPrefix + "/" KELVO_LIBEXECDIR "/kelvomotifwrapper' '" + sPrefix +
                            "/" KELVO_INSTALL_PLUGINDIR "/libkelvosampleplugin.so'",
                        log),
                  0)
            << readFile(log);
        EXPECT_NE(readFile(log).find("closeDescriptor 0;"), std::string::npos) << readFile(log);
    }
}
