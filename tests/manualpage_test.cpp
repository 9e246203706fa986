// The manual pages made from the programs' --help (tools/manpage.py): each
// says what its program's help says, the usage forms in SYNOPSIS and every
// option with its own term and text, and carries the sections the help
// cannot hold. The generator is also run on help texts laid out as ours
// are but grown, so that a help that gains a line keeps a right page.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/filecontents.h"
#include "testing/manualpagecheck.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

// The command's standard output, and its exit status in `status`.
std::string output(const std::string& command, int* status)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int r = pclose(p);
        *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    } else {
        *status = -1;
    }
    return out;
}

std::string faultList(const std::vector<std::string>& faults)
{
    std::string s;
    for (const std::string& f : faults)
        s += "  " + f + "\n";
    return s;
}

TEST(ManualPage, EachProgramsPageSaysWhatItsHelpSays)
{
    struct program {
        const char* name;
        const char* path;
        std::vector<std::string> sections; // parts that each section must hold
    };
    const program programs[] = {
        {"pluginviewer",
         KELVO_VIEWER_PATH,
         {"FILES", "plugins.cache", "FILES", "~/.mozilla/plugins", "FILES", "/usr/lib/mozilla/plugins", "FILES",
          "lib/kelvo/plugins", "ENVIRONMENT", "MOZ_PLUGIN_PATH", "ENVIRONMENT", "XDG_CACHE_HOME", "ENVIRONMENT",
          "DISPLAY", "SEE ALSO", "kelvoreplay(1)", "SEE ALSO", "kelvopluginprobe(1)"}},
        {"kelvoreplay",
         KELVO_BINARY_DIR "/tools/replay/kelvoreplay",
         {"ENVIRONMENT", "DISPLAY", "SEE ALSO", "pluginviewer(1)"}},
        {"kelvopluginprobe", KELVO_PROBE_PATH, {"SEE ALSO", "pluginviewer(1)"}},
    };
    for (const program& p : programs) {
        SCOPED_TRACE(p.name);
        int status = 0;
        const std::string help =
            output(std::string("ASAN_OPTIONS=detect_leaks=0 '") + p.path + "' --help", &status);
        ASSERT_EQ(status, 0) << help;
        const std::string page = std::string(KELVO_BINARY_DIR "/doc/") + p.name + ".1.gz";
        const std::string roff = output("gzip -dc '" + page + "'", &status);
        ASSERT_EQ(status, 0) << page;
        const std::vector<std::string> faults = manualPageFaults(help, roff);
        EXPECT_TRUE(faults.empty()) << faultList(faults) << roff;
        for (size_t i = 0; i + 1 < p.sections.size(); i += 2) {
            EXPECT_NE(manualPageSection(roff, p.sections[i]).find(p.sections[i + 1]), std::string::npos)
                << p.sections[i] << " lacks " << p.sections[i + 1] << ":\n"
                << roff;
        }
    }
}

// Help texts in the layout of ours, each with what a help may gain: more
// usage forms, an option whose name and argument fill the room up to the
// text (one space before it), one longer than that (its text on the next
// line), a block without continuation lines, more paragraphs between blocks.
TEST(ManualPage, GeneratorFollowsTheHelpAsItGrows)
{
    struct helpCase {
        const char* name;
        const char* help;
    };
    const helpCase cases[] = {
        {"usage forms", "usage: tool [options] FILE\n"
                        "       tool --info [--json] FILE\n"
                        "       tool --list\n"
                        "Does one thing.\n"
                        "\n"
                        "  --info                 say what FILE is\n"
                        "  --list                 list them all\n"
                        "  --json                 as JSON\n"},
        {"name and argument up to the text",
         "usage: tool [options]\n"
         "Does one thing.\n"
         "\n"
         "  --timeout SECONDS      longest wait\n"
         "  --hang-timeout SECONDS the host is not responding when it sends nothing\n"
         "                         this long (default 45)\n"
         "  --help, --version\n"},
        {"name longer than the room", "usage: tool [options]\n"
                                      "Does one thing.\n"
                                      "\n"
                                      "  --size WxH             size of the area\n"
                                      "  --a-very-long-option-name VALUE\n"
                                      "                         its text on the next line\n"},
        {"blocks and paragraphs", "usage: tool [options] FILE\n"
                                  "Does one thing,\n"
                                  "over two lines.\n"
                                  "\n"
                                  "What FILE may be.\n"
                                  "\n"
                                  "  --first   without continuation lines\n"
                                  "  --second  the same\n"
                                  "\n"
                                  "A paragraph between the blocks, that a later version added.\n"
                                  "\n"
                                  "  --third MS             wait MS ms before the picture (1000); with\n"
                                  "                         --screenshot, a plugin that cannot be loaded\n"
                                  "                         leaves no picture\n"
                                  "  --fourth               the last\n"
                                  "\n"
                                  "Exit status: 0 done, 1 bad command line.\n"},
    };
    scratchDirectory dir("manualpage");
    ASSERT_TRUE(dir.made());
    for (const helpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.path("help.txt"), c.help));
        const std::string tool = dir.path("tool");
        ASSERT_TRUE(writeFile(tool, "#!/bin/sh\n"
                                    "if [ \"$1\" = --version ]; then echo 'tool 1.2'; else cat '" +
                                        dir.path("help.txt") + "'; fi\n"));
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        int status = 0;
        const std::string log = output("'" KELVO_PYTHON "' '" KELVO_SOURCE_DIR "/tools/manpage.py' '" + tool +
                                           "' tool 1 'does one thing' '" + dir.path("tool.1") + "' 2>&1",
                                       &status);
        ASSERT_EQ(status, 0) << log;
        const std::string roff = readFile(dir.path("tool.1"));
        const std::vector<std::string> faults = manualPageFaults(c.help, roff);
        EXPECT_TRUE(faults.empty()) << faultList(faults) << roff;
    }
}

// The check itself: a page with the usage forms in DESCRIPTION and an
// option merged with its text is found out.
TEST(ManualPage, CheckFindsFormsInTheDescriptionAndMergedOptions)
{
    const std::string help = "usage: tool [options]\n"
                             "       tool --list\n"
                             "Does one thing.\n"
                             "\n"
                             "  --list                 list them all\n"
                             "  --hang-timeout SECONDS the host is not responding\n"
                             "                         this long\n";
    const std::string merged =
        ".TH TOOL 1\n.SH SYNOPSIS\n.B tool\n[options]\n.SH DESCRIPTION\n"
        "tool \\-\\-list Does one thing.\n.SH OPTIONS\n.TP\n.B \\-\\-list\nlist them all\n"
        ".TP\n.B \\-\\-hang\\-timeout SECONDS the host is not responding this long\n\n";
    const std::vector<std::string> faults = manualPageFaults(help, merged);
    const std::string all = faultList(faults);
    EXPECT_NE(all.find("SYNOPSIS lacks \"tool --list\""), std::string::npos) << all;
    EXPECT_NE(all.find("DESCRIPTION holds the usage form \"tool --list\""), std::string::npos) << all;
    EXPECT_NE(all.find("--hang-timeout: the page's term is"), std::string::npos) << all;
    EXPECT_EQ(faults.size(), 4u) << all; // and its empty text
}

} // namespace
