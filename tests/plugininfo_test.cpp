// Reading NP_GetMIMEDescription's text as real plugins write it, and finding
// a type or a suffix in what was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/plugininfo.h"

using namespace kelvo;

namespace {

std::string show(const std::vector<mimeEntry>& entries)
{
    std::string out;
    for (const mimeEntry& e : entries) {
        out += e.type + "|";
        for (size_t i = 0; i < e.suffixes.size(); ++i)
            out += (i ? "," : "") + e.suffixes[i];
        out += "|" + e.description + ";";
    }
    return out;
}

TEST(PluginInfo, MimeDescriptionsAsPluginsWriteThem)
{
    const struct {
        const char* name;
        std::string text;
        std::string entries; // type|suffixes|description; ...
        int dropped;
    } cases[] = {
        {"published form", "application/x-a:a,aa:First;application/x-b:b:Second",
         "application/x-a|a,aa|First;application/x-b|b|Second;", 0},
        {"trailing separator and empty entries", ";application/x-a:a:A;;", "application/x-a|a|A;", 0},
        {"blanks everywhere", "  application/x-a : a , b : The A ;\n application/x-b :: B ",
         "application/x-a|a,b|The A;application/x-b||B;", 0},
        {"missing fields", "application/x-a;application/x-b:b;application/x-c::",
         "application/x-a||;application/x-b|b|;application/x-c||;", 0},
        {"colons inside the description", "application/x-a:a:Flash: the movie player",
         "application/x-a|a|Flash: the movie player;", 0},
        {"case and dotted suffixes", "Application/X-A:.A,..Bb,,:Mixed", "application/x-a|a,bb|Mixed;", 0},
        {"entries that are no type", "no-slash:x:y;/x:;x/:;a b/c:d:e;application/x-ok:ok:OK;\x01/\x02",
         "application/x-ok|ok|OK;", 5},
        {"the wildcard", "*:*:Anything", "*|*|Anything;", 0},
        {"nothing", "", "", 0},
        {"only separators and blanks", " ; ;\t;", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int dropped = -1;
        EXPECT_EQ(show(pluginInfo::parseMimeDescription(c.text, &dropped)), c.entries);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(PluginInfo, TypesAndSuffixesAreFoundWhateverTheirCase)
{
    pluginInfo info;
    info.path = "/p/libsample.so";
    info.setMimeDescription("text/plain:txt,text:Text;application/x-kelvo-sample:ksample:Sample");
    ASSERT_NE(info.forType("TEXT/Plain"), nullptr);
    EXPECT_EQ(info.forType("text/plain")->description, "Text");
    EXPECT_EQ(info.forType("text/html"), nullptr);
    ASSERT_NE(info.forSuffix(".KSAMPLE"), nullptr);
    EXPECT_EQ(info.forSuffix("ksample")->type, "application/x-kelvo-sample");
    EXPECT_EQ(info.forSuffix(""), nullptr);
    EXPECT_EQ(info.forSuffix("."), nullptr);
    EXPECT_TRUE(info.declares("application/x-kelvo-sample"));
    EXPECT_FALSE(info.declares("application/x-shockwave-flash"));
    EXPECT_EQ(info.typeList(), "text/plain, application/x-kelvo-sample");
    EXPECT_EQ(info.fileName(), "libsample.so");

    pluginInfo any;
    any.setMimeDescription("*:*:Anything");
    EXPECT_TRUE(any.declares("application/x-shockwave-flash"));
    EXPECT_EQ(pluginInfo().typeList(), "none");
}

} // namespace
