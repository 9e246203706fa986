// NPN_GetValue with variable numbers that no variable has. A plugin written
// in C may pass any int where the API says NPNVariable; the host answers
// NPERR_GENERIC_ERROR without asking the browser, and goes on serving. Values
// outside the range of the C++ enumeration must not be read as one (the
// sanitizer build stops at such a read).
#include <gtest/gtest.h>

#include <string>

#include "testing/hostsession.h"

using namespace kelvo;

namespace {

const int kTimeoutMs = 15000;

TEST(GetValueRange, UnknownVariablesAreRefusedWithoutAsking)
{
    struct {
        const char* name;
        const char* variable;
    } cases[] = {
        {"unused number inside the enumeration's range", "7"},
        {"negative", "-1"},
        {"just past the enumeration's range", "0x20000000"},
        {"largest int", "0x7fffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(kTimeoutMs);
        nppNewRequest r;
        r.instanceId = 4;
        r.parameters = {{"on_new", std::string("getvalue:") + c.variable}};
        uint16_t created = 1;
        ASSERT_EQ(b.nppNew(r, &created), callStatus::ok) << "the host did not answer msgNppNew";
        EXPECT_EQ(created, 0);
        EXPECT_TRUE(b.seenOfType(msgNpnGetValue).empty()) << "the browser was asked";
        const auto calls = s.log().events("NPN_GetValue");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].num("result"), NPERR_GENERIC_ERROR) << calls[0].line;
        EXPECT_EQ(b.roundTrip(), callStatus::ok);
        ASSERT_TRUE(b.quit());
        hostExit e;
        ASSERT_TRUE(s.process().waitForExit(kTimeoutMs, &e)) << "the host is still running";
        EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
    }
}

} // namespace
