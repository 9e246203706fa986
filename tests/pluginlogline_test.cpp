// The test plugins' log lines against the reader the tests use on them:
// every value a plugin logs comes back as it was, and the file is opened,
// kept and closed as the plugins rely on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "testing/filecontents.h"
#include "testing/plugins/pluginlog/pluginlogline.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

// Gives each test a log file of its own in a scratch directory, named through KELVO_RECORD_LOG.
class PluginLogLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        // The log stays open between lines, and the variable is read again only after closeLog().
        // A file left open by an earlier test in this process would otherwise take this test's
        // lines.
        pluginLogLine::closeLog();
        setenv("KELVO_RECORD_LOG", logPath().c_str(), 1);
    }
    void TearDown() override
    {
        // Runs before mScratch is destroyed, so the log is closed while its directory still
        // exists.
        pluginLogLine::closeLog();
        unsetenv("KELVO_RECORD_LOG");
    }
    std::string logPath() const { return mScratch.path("record.log"); }

    scratchDirectory mScratch{"pluginlogline"};
};

TEST_F(PluginLogLine, EveryByteOfAValueComesBackThroughTheReader)
{
    // Starts at 1 because the value is passed as a C string, which a NUL would end. The other 255
    // byte values are all in it.
    std::string everyByte;
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    // The optional keeps an empty string and a null pointer apart: "" has to come back as "", and
    // null as no value.
    const struct {
        const char* name;
        const char* value; // null: logged as a null string
        std::optional<std::string> read;
    } cases[] = {
        {"plain", "text/plain", std::string("text/plain")},
        {"blank and newline", "a b\nc", std::string("a b\nc")},
        {"the escape and separator bytes", "%=~", std::string("%=~")},
        {"an escape's look-alike", "%41", std::string("%41")},
        {"edges of the kept range", "!}", std::string("!}")},
        {"every byte but NUL", everyByte.c_str(), everyByte},
        {"empty", "", std::string("")},
        {"null", nullptr, std::nullopt},
    };
    // The "after" field follows the value as a sentinel. A blank or newline left unescaped would
    // split the line, and the field count or the value of "after" would then be wrong.
    for (const auto& c : cases)
        pluginLogLine("value").str("v", c.value).num("after", 1);
    // The log is still open for writing here, so finished lines must already have reached the file
    // without waiting for closeLog().
    recordingLog log(logPath());
    log.reload();
    // An ASSERT, because the loop below uses the record's index to look into cases.
    ASSERT_EQ(log.records().size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < log.records().size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const logRecord& r = log.records()[i];
        ASSERT_EQ(r.fields.size(), 2u) << r.line;
        EXPECT_EQ(r.fields[0].second, cases[i].read) << r.line;
        EXPECT_EQ(r.num("after"), 1) << "the value ran into the next field: " << r.line;
    }
}

TEST_F(PluginLogLine, FieldsAsTheLineHoldsThem)
{
    // The NUL in the middle shows that bytes() goes by the length given and does not stop there:
    // the field reads a%00b. A null pointer is logged as ~ even with a length of 5.
    const char data[] = {'a', '\0', 'b'};
    pluginLogLine("NPP_Write")
        .num("len", -2147483648LL)
        .hex("ndata", 0x7f0011223344ULL)
        .bytes("data", data, sizeof data)
        .bytes("none", nullptr, 5)
        .raw("within", "NPP_New:1>geturl:1");
    pluginLogLine("NP_Shutdown");
    EXPECT_EQ(readFile(logPath()),
              "NPP_Write len=-2147483648 ndata=0x7f0011223344 data=a%00b none=~ within=NPP_New:1>geturl:1\n"
              "NP_Shutdown\n");
}

TEST(PluginLogEscape, BytesOutsideTheKeptRangeAndTheSeparators)
{
    // Bytes from '!' to '}' are kept, except '%', which starts an escape, and '=', which separates
    // name from value. A bare ~ stands for null, so a real '~' must become %7E. The inputs are
    // std::string so that a single NUL keeps its length of 1.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"az09!}", "az09!}"},
        {" ", "%20"},
        {"~", "%7E"},
        {"%", "%25"},
        {"=", "%3D"},
        {"\x7f", "%7F"},
        {"\xff", "%FF"},
        {std::string(1, '\0'), "%00"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pluginLogLine::escaped(c.in.data(), c.in.size()), c.out) << c.in;
}

// The file is opened by the first line and kept: a plugin's lines go on to
// the same file until closeLog(), after which the variable is read again.
TEST_F(PluginLogLine, TheFileIsKeptUntilClosed)
{
    const std::string second = mScratch.path("second.log");
    pluginLogLine("one");
    // Changing the variable while the log is open has no effect yet: "two" still goes to the first
    // file.
    setenv("KELVO_RECORD_LOG", second.c_str(), 1);
    pluginLogLine("two");
    EXPECT_EQ(readFile(logPath()), "one\ntwo\n");
    pluginLogLine::closeLog();
    pluginLogLine("three");
    EXPECT_EQ(readFile(second), "three\n");

    pluginLogLine::closeLog();
    unsetenv("KELVO_RECORD_LOG");
    // With the log closed and the variable unset, a line is dropped, and both files stay as they
    // were.
    pluginLogLine("nowhere");
    EXPECT_EQ(readFile(logPath()), "one\ntwo\n");
    EXPECT_EQ(readFile(second), "three\n");
}

} // namespace
