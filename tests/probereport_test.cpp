// The probe's report: escaping that keeps every byte a plugin gives inside
// its line, and the reader's refusals of what is not a report.
#include <gtest/gtest.h>

#include <string>

#include "browser/probereport.h"

using namespace kelvo;

namespace {

std::string report(const std::string& body)
{
    return probeReport::header() + body;
}

TEST(ProbeReport, EveryByteSurvivesEscaping)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string escaped = probeReport::escape(all);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(escaped.find('\0'), std::string::npos);
    std::string back;
    ASSERT_TRUE(probeReport::unescape(escaped, &back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(probeReport::escape("a\\b\nc"), "a\\x5cb\\x0ac");

    probeReport r;
    ASSERT_TRUE(probeReport::parse(report(probeReport::line("name", all) + "end\n"), &r, nullptr));
    EXPECT_EQ(r.name, all);
}

TEST(ProbeReport, ReadsChecksAndInformation)
{
    probeReport r;
    std::string why;
    ASSERT_TRUE(probeReport::parse(report("mode check\nstage load\nstage entry\nstage initialize\n"
                                          "result initialize-failed 3\nend\n"),
                                   &r, &why))
        << why;
    EXPECT_EQ(r.mode, "check");
    EXPECT_EQ(r.stage, "initialize");
    EXPECT_EQ(r.result, probeReport::outcome::initializeFailed);
    EXPECT_EQ(r.npError, 3);
    EXPECT_TRUE(r.complete);

    ASSERT_TRUE(probeReport::parse(report("mode check\nstage load\nresult load-failed libx.so: cannot open "
                                          "shared object file\nend\n"),
                                   &r, &why));
    EXPECT_EQ(r.result, probeReport::outcome::loadFailed);
    EXPECT_EQ(r.loaderMessage, "libx.so: cannot open shared object file");

    // Information, with a later answer after NP_Initialize replacing the
    // first, and a key this reader does not know.
    ASSERT_TRUE(probeReport::parse(report("mode info\nmime-null\nname-absent 1\ndescription Some\\x0atext\n"
                                          "initialized yes\nmime text/plain:txt:Text\nname Sample\n"
                                          "colour blue\nresult ok\nend\n"),
                                   &r, &why))
        << why;
    EXPECT_EQ(r.mimeState, probeReport::textState::given);
    EXPECT_EQ(r.mime, "text/plain:txt:Text");
    EXPECT_EQ(r.nameState, probeReport::textState::given);
    EXPECT_EQ(r.name, "Sample");
    EXPECT_EQ(r.description, "Some\ntext");
    EXPECT_TRUE(r.initialized);
    EXPECT_EQ(r.result, probeReport::outcome::ok);

    ASSERT_TRUE(probeReport::parse(report("mime-too-long 5000000\ndescription-absent -1\nend\n"), &r, &why));
    EXPECT_EQ(r.mimeState, probeReport::textState::tooLong);
    EXPECT_EQ(r.mimeLength, 5000000);
    EXPECT_EQ(r.descriptionState, probeReport::textState::absent);
    EXPECT_EQ(r.descriptionError, -1);
}

TEST(ProbeReport, ACutShortReportKeepsItsStage)
{
    probeReport r;
    std::string why;
    // The probe died while it wrote "result ...": that line is not read.
    ASSERT_TRUE(probeReport::parse(report("mode check\nstage load\nstage initialize\nresult o"), &r, &why));
    EXPECT_EQ(r.stage, "initialize");
    EXPECT_EQ(r.result, probeReport::outcome::none);
    EXPECT_FALSE(r.complete);
}

TEST(ProbeReport, RefusesWhatIsNoReport)
{
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "empty"},
        {"another program's output", "hello\n", "does not start with"},
        {"a later version", "kelvo-plugin-probe 2\nend\n", "version 2"},
        {"no version", "kelvo-plugin-probe x\nend\n", "not a number"},
        {"a bad escape", report("name a\\q\nend\n"), "line 2 is malformed"},
        {"a cut escape", report("name a\\x4\nend\n"), "malformed"},
        {"a raw control byte", report("name a\tb\nend\n"), "malformed"},
        {"an unknown result", report("result maybe\nend\n"), "unknown result"},
        {"an NPError out of range", report("result initialize-failed 70000\nend\n"), "16-bit"},
        {"an NPError that is no number", report("result initialize-failed three\nend\n"), "16-bit"},
        {"a length that is no number", report("mime-too-long -5\nend\n"), "not a number"},
        {"initialized neither yes nor no", report("initialized maybe\nend\n"), "yes or no"},
        {"an empty line", report("mode check\n\nend\n"), "no key"},
        {"text after the end", report("end\nresult ok\n"), "after the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probeReport r;
        std::string why;
        EXPECT_FALSE(probeReport::parse(c.text, &r, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

} // namespace
