// The benchmark's table of figures: which declared figures count as not
// measured (the run's exit status rests on it), ratios of figures that rows
// share, and the table's parts in their order whatever the order in which
// the measurements declared their rows.
#include <gtest/gtest.h>

#include <math.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/report.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

using part = benchReport::part;

// A file that can't be opened gives an empty string, so a caller sees a failed comparison and no
// error of its own.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BenchReport, EveryDeclaredFigureNotSetForAHostIsUnmeasured)
{
    benchReport report;
    report.addHost("host", "");
    report.addHost("i386 host", "i386.");
    report.addHeading(part::streaming, "a heading has no figures");
    const benchReport::row single = report.addRow(part::cycles, "single", "/s", "cycles.rate");
    const benchReport::row pair =
        report.addRow(part::streaming, "pair", "MiB/s", "s.host", "s.base", "s.ratio");
    const benchReport::row halfSet = report.addRow(part::push, "half", "us", "p.host", "p.base", "p.ratio");
    // The prefix chooses the host that the following set calls fill. The row handles stay the
    // same, so each row can be set once per host.
    report.setKeyPrefix("");
    single.set(10);
    // Two values fill three figures: s.host 5, s.base 4 and the ratio derived from them, 5 / 4 =
    // 1.25.
    pair.set(5, 4);
    halfSet.set(3); // the baseline, hence the ratio, never measured
    report.setKeyPrefix("i386.");
    pair.set(6, 2);
    // Hosts come in the order they were added, and within a host the figures follow the table's
    // parts. That puts i386.cycles.rate last although its row was declared first.
    EXPECT_EQ(report.unmeasured(), (std::vector<std::string>{"p.base", "p.ratio", "i386.p.host", "i386.p.base",
                                                             "i386.p.ratio", "i386.cycles.rate"}));
}

TEST(BenchReport, FiguresThatAreNotUsableCountAsUnmeasured)
{
    // NaN compares false with everything, so a test for "zero or less" alone would let it through;
    // infinity would pass a test for "greater than zero".
    const struct {
        double value;
        bool usable;
    } cases[] = {{1e-9, true}, {12.5, true}, {0, false}, {-3, false}, {NAN, false}, {INFINITY, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh report for each case, so that no value set earlier can make a later one look
        // measured.
        benchReport report;
        report.addRow(part::startup, "one", "ms", "t.ms").set(c.value);
        EXPECT_EQ(report.unmeasured().empty(), c.usable);
    }
}

TEST(BenchReport, SharedFiguresRatiosAndPartsInTheirOrder)
{
    scratchDirectory dir;
    benchReport report;
    // Declared out of the table's order, as each measurement declares its
    // memory rows beside its others.
    const benchReport::row memory = report.addRow(part::memory, "peak", "KiB", "mem.peak");
    const benchReport::row library =
        report.addRow(part::streaming, "library", "MiB/s", "x.host", "x.base", "x.ratio");
    const benchReport::row plain =
        report.addRow(part::streaming, "plain", "MiB/s", "x.plain", "x.base", "x.plain_ratio");
    memory.set(8000);
    // Both rows name x.base and set it to the same 400. The ratios stay apart: 300 / 400 = 0.75
    // here and 500 / 400 = 1.25 for the plain row.
    library.set(300, 400);
    plain.set(500, 400);
    EXPECT_TRUE(report.unmeasured().empty());

    testing::internal::CaptureStdout();
    report.print("title");
    const std::string table = testing::internal::GetCapturedStdout();
    // The newline before and the space after tie each label to the start of a line, so the same
    // word elsewhere in the table doesn't match.
    const size_t libraryAt = table.find("\nlibrary "), plainAt = table.find("\nplain "),
                 memoryAt = table.find("\npeak ");
    // One check covers all three labels: npos is the largest size_t, so a missing library or plain
    // row fails the comparisons below.
    ASSERT_NE(memoryAt, std::string::npos) << table;
    EXPECT_LT(libraryAt, plainAt) << table;
    EXPECT_LT(plainAt, memoryAt) << table;
    EXPECT_NE(table.find("0.75"), std::string::npos) << table;
    EXPECT_NE(table.find("1.25"), std::string::npos) << table;

    const std::string path = dir.path() + "/figures.json";
    ASSERT_TRUE(report.writeJson(path));
    const std::string json = readAll(path);
    for (const char* figure : {"\"x.base\": {\"value\": 400, \"unit\": \"MiB/s\"}",
                               "\"x.ratio\": {\"value\": 0.75, \"unit\": \"ratio\"}",
                               "\"x.plain_ratio\": {\"value\": 1.25, \"unit\": \"ratio\"}",
                               "\"mem.peak\": {\"value\": 8000, \"unit\": \"KiB\"}"})
        EXPECT_NE(json.find(figure), std::string::npos) << figure << "\n" << json;
}

} // namespace
