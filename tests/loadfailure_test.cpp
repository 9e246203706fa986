// A host whose plugin cannot be loaded greets and then ends: the first call
// that meets that end recognises it there (the end observer has run when
// the call returns) and the report says why in the load check's words;
// restart() of such a host says loadFailed instead of restarted. The
// restart log line says so too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/pluginhost.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"

using namespace kelvo;

namespace {

const std::string kBroken = KELVO_BROKEN_PLUGIN_DIR;

struct brokenCase {
    const char* name;
    std::string plugin;
    const char* reason; // in the load check's words
};

const std::vector<brokenCase> kBrokenPlugins = {
    {"no entry point", kBroken + "/libbrokennoentry.so", "it has no NP_Initialize"},
    {"initialize fails", kBroken + "/libbrokeniniterror.so", "NP_Initialize returned"},
    {"no such file", kBroken + "/libnosuchplugin.so", "it cannot be read"},
};

TEST(LoadFailure, TheFirstCallCarriesTheEndAndTheLoadChecksReason)
{
    for (const brokenCase& c : kBrokenPlugins) {
        SCOPED_TRACE(c.name);
        hostSession scratch;
        pluginHost host;
        host.launch() = scratch.launch();
        host.launch().pluginPath = c.plugin;
        std::vector<hostEndReport> ends;
        host.setEndObserver([&](const hostEndReport& r) { ends.push_back(r); });
        std::string error;
        ASSERT_TRUE(host.start(&error)) << error;

        uint16_t result = 0;
        const callStatus status = host.connection().nppNew(instanceRequest(1), &result);
        // The request meets a host that has gone (sendFailed) or one that
        // goes while it waits (closed): either way the end is known now.
        EXPECT_TRUE(status == callStatus::sendFailed || status == callStatus::closed) << callStatusName(status);
        ASSERT_EQ(ends.size(), 1u) << "the end was not recognised by the call that met it";
        EXPECT_TRUE(host.ended());
        const std::string report = host.endReport().describe();
        EXPECT_NE(report.find("cannot be loaded"), std::string::npos) << report;
        EXPECT_NE(report.find(c.reason), std::string::npos) << report;
        EXPECT_NE(report.find("status 1"), std::string::npos) << report;
        host.connection().servePending();
        EXPECT_EQ(ends.size(), 1u) << "reported twice";
    }
}

// A host that ran its plugin is given up and started again on a plugin that
// cannot be loaded: restart() says loadFailed with the reason, with an
// instance to make again and without one.
TEST(LoadFailure, RestartOfAHostThatCannotLoadItsPluginSaysSo)
{
    for (const bool withInstance : {true, false}) {
        SCOPED_TRACE(withInstance ? "with an instance" : "without instances");
        hostSession scratch;
        pluginHost host;
        host.launch() = scratch.launch();
        host.setRestartInterval(0);
        std::vector<std::pair<logLevel, std::string>> lines;
        host.setLogHandler([&](logLevel l, const std::string& t) { lines.emplace_back(l, t); });
        std::string error;
        ASSERT_TRUE(host.start(&error)) << error;
        if (withInstance) {
            ASSERT_TRUE(createInstance(host.connection(), 1));
        }
        host.connection().terminate("test");
        host.launch().pluginPath = kBroken + "/libbrokennoentry.so";
        lines.clear();

        EXPECT_EQ(host.restart(&error), pluginHost::restartResult::loadFailed) << "said: " << error;
        EXPECT_NE(error.find("could not load its plugin"), std::string::npos) << error;
        EXPECT_NE(error.find("it has no NP_Initialize"), std::string::npos) << error;
        bool logged = false;
        for (const auto& l : lines)
            logged = logged || (l.first == logLevel::error && l.second.find("loadFailed") != std::string::npos);
        EXPECT_TRUE(logged) << "no error line for the restart";

        // With its plugin back, the next restart works and says so.
        host.launch().pluginPath = scratch.launch().pluginPath;
        lines.clear();
        EXPECT_EQ(host.restart(&error), pluginHost::restartResult::restarted) << error;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().first, logLevel::info);
        EXPECT_NE(lines.back().second.find("restarted"), std::string::npos) << lines.back().second;
    }
}

} // namespace
