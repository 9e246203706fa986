// Recording the messages of a session and playing it back with kelvoreplay
// against a fresh host: an unchanged recording replays without a difference,
// and a recording with one changed byte is reported at that message.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/messagerecorder.h"
#include "kelvo/pluginhost.h"
#include "testing/hostsession.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const char kReplayTool[] = KELVO_BINARY_DIR "/tools/replay/kelvoreplay";
// A window the X server does not know: the host makes the plugin window
// all the same (it ignores X errors), so nothing depends on a real one.
const uint32_t kBrowserWindow = 0x0badf00d;

struct toolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// kelvoreplay with `args` (each quoted), its output kept in `scratch`;
// `environment` goes before the command ("NAME=value ...").
toolRun runReplayTool(hostSession& scratch, const std::vector<std::string>& args,
                      const std::string& environment = "")
{
    const std::string out = scratch.path("replay.out");
    const std::string err = scratch.path("replay.err");
    std::string command = environment + " '" + kReplayTool + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    command += " >'" + out + "' 2>'" + err + "'";
    const int raw = system(command.c_str());
    toolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

size_t lineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(MessageRecording, MessageLinesReadBackAsWritten)
{
    struct {
        bool toHost;
        int type;
        int id;
        byteVector payload;
    } cases[] = {
        {true, msgNppNew, 0, {0x01, 0x00, 0xff, 0x10}},
        {false, msgReturnValue, 65000, {}},
        {false, msgNpnWrite, 7, byteVector(300, 0xab)},
    };
    for (const auto& c : cases) {
        const std::string line = messageRecorder::formatMessage(1234, c.toHost, c.type, c.id, c.payload);
        recordedEntry e;
        std::string error;
        ASSERT_TRUE(messageRecorder::parseLine(line, &e, &error)) << line << ": " << error;
        EXPECT_EQ(e.what, c.toHost ? recordedEntry::toHost : recordedEntry::fromHost);
        EXPECT_EQ(e.timeMs, 1234);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.payload, c.payload);
    }
    EXPECT_EQ(messageRecorder::formatMessage(5, true, 38, 2, {0x0a, 0xb0}), "5 > 38 2 2 0ab0");
    EXPECT_EQ(messageRecorder::formatMessage(5, false, 1, 2, {}), "5 < 1 2 0 -");
}

TEST(MessageRecording, MalformedLinesAreRejectedWithAReason)
{
    const char* bad[] = {
        "x > 1 0 0 -",     // no time
        "5 ? 1 0 0 -",     // no direction
        "5 > 1 0 2 0a",    // fewer bytes than the length
        "5 > 1 0 1 0g",    // not hex
        "5 > 1 0 0 00",    // an empty payload is '-'
        "5 > 70000 0 0 -", // type out of range
        "5 > 1 0 0",       // a field short
        "5 !",             // an event without a name
    };
    for (const char* line : bad) {
        recordedEntry e;
        std::string error;
        EXPECT_FALSE(messageRecorder::parseLine(line, &e, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    recordedEntry e;
    std::string error;
    EXPECT_FALSE(messageRecorder::parseLine("# a note", &e, &error));
    EXPECT_TRUE(error.empty());
    ASSERT_TRUE(messageRecorder::parseLine("17 ! end signal:SIGSEGV closed quit=0", &e, &error));
    EXPECT_EQ(e.eventName, "end");
    EXPECT_EQ(e.eventText, "signal:SIGSEGV closed quit=0");
}

// A session with an instance, a window, a stream with data, calls from the
// plugin to the browser (one waiting, one not) and the quit, recorded.
class recordedSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        mRecording = mScratch.path("session.rec");
        pluginHost host;
        host.launch() = mScratch.launch();
        std::string error;
        ASSERT_TRUE(host.startRecording(mRecording, &error)) << error;
        ASSERT_TRUE(host.start(&error)) << error;
        browserConnection& b = host.connection();
        int statuses = 0;
        b.handlers().status = [&](const npnStatus&) { ++statuses; };

        nppNewRequest create;
        create.instanceId = 3;
        create.parameters = {{"on_new", "uagent"},
                             {"on_setwindow", "geturl:http%3A//example.test/:_blank"},
                             {"on_write", "status:written"}};
        uint16_t made = 1;
        ASSERT_EQ(b.nppNew(create, &made), callStatus::ok);
        ASSERT_EQ(made, 0);
        NPError windowError = 1;
        ASSERT_EQ(b.nppSetWindow({3, kBrowserWindow, 64, 48}, &windowError), callStatus::ok);
        nppNewStreamReply offered;
        ASSERT_EQ(b.nppNewStream({3, 1, 11, 0, false, 0, "text/plain", "http://example.test/a"}, &offered),
                  callStatus::ok);
        int32_t ready = 0;
        ASSERT_EQ(b.nppWriteReady(3, 1, &ready), callStatus::ok);
        nppWriteRequest w;
        w.instanceId = 3;
        w.streamId = 1;
        const std::string data = "hello world";
        w.data.assign(data.begin(), data.end());
        int32_t consumed = 0;
        ASSERT_EQ(b.nppWrite(w, &consumed), callStatus::ok);
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        uint16_t streamError = 1;
        ASSERT_EQ(b.nppDestroyStream(3, 1, NPRES_DONE, &streamError), callStatus::ok);
        byteVector saved;
        ASSERT_EQ(b.nppDestroy(3, &saved), callStatus::ok);
        ASSERT_TRUE(host.stop(20000));
        ASSERT_EQ(statuses, 1);
        ASSERT_TRUE(messageRecorder::load(mRecording, &mEntries, &error)) << error;
    }

    toolRun replay(const std::string& recording)
    {
        return runReplayTool(
            mScratch, {recording, KELVO_RECORDING_PLUGIN, "--host", KELVO_HOST_PATH, "--timeout", "20000"});
    }
    // The recording with entry `index` changed by `edit`, written anew;
    // only its first `keep` entries when that is given.
    std::string edited(size_t index, const std::function<void(recordedEntry&)>& edit, size_t keep = SIZE_MAX)
    {
        std::vector<recordedEntry> entries = mEntries;
        edit(entries[index]);
        if (keep < entries.size())
            entries.resize(keep);
        const std::string path = mScratch.path("edited.rec");
        std::ofstream out(path);
        out << messageRecorder::kHeader << "\n";
        for (const recordedEntry& e : entries) {
            if (e.what == recordedEntry::event)
                out << e.timeMs << " ! " << e.eventName << (e.eventText.empty() ? "" : " " + e.eventText)
                    << "\n";
            else
                out << messageRecorder::formatMessage(e.timeMs, e.what == recordedEntry::toHost, e.type, e.id,
                                                      e.payload)
                    << "\n";
        }
        return path;
    }
    // Index of the first entry that `match` accepts, and its message number
    // (events are not counted).
    bool find(const std::function<bool(const recordedEntry&)>& match, size_t* index, int* number)
    {
        int n = 0;
        for (size_t i = 0; i < mEntries.size(); ++i) {
            if (mEntries[i].what != recordedEntry::event)
                ++n;
            if (match(mEntries[i])) {
                *index = i;
                *number = n;
                return true;
            }
        }
        return false;
    }
    // The host's reply to the browser's first request of `type`.
    std::function<bool(const recordedEntry&)> replyTo(int type)
    {
        int id = -1;
        for (const recordedEntry& e : mEntries) {
            if (e.what == recordedEntry::toHost && e.type == type) {
                id = e.id;
                break;
            }
        }
        return [id](const recordedEntry& e) {
            return e.what == recordedEntry::fromHost && e.type == msgReturnValue && e.id == id;
        };
    }

    hostSession mScratch;
    std::string mRecording;
    std::vector<recordedEntry> mEntries;
};

TEST_F(recordedSession, RecordingHoldsBothDirectionsInOrder)
{
    std::vector<std::string> sequence;
    for (const recordedEntry& e : mEntries) {
        if (e.what == recordedEntry::event)
            sequence.push_back("! " + e.eventName);
        else
            sequence.push_back((e.what == recordedEntry::toHost ? "> " : "< ") + messageTypeName(e.type));
    }
    const std::vector<std::string> expected = {"! start",
                                               "! handshake",
                                               "> msgNppNew",
                                               "< msgNpnUserAgent",
                                               "> msgReturnValue",
                                               "< msgReturnValue",
                                               "> msgNppSetWindow",
                                               "< msgNpnGetUrl",
                                               "> msgReturnValue",
                                               "< msgReturnValue",
                                               "> msgNppNewStream",
                                               "< msgReturnValue",
                                               "> msgNppWriteReady",
                                               "< msgReturnValue",
                                               "> msgNppWrite",
                                               "< msgNpnStatus",
                                               "< msgReturnValue",
                                               "> msgNppWriteReady",
                                               "< msgReturnValue",
                                               "> msgNppDestroyStream",
                                               "< msgReturnValue",
                                               "> msgNppDestroy",
                                               "< msgReturnValue",
                                               "> msgQuit",
                                               "! end"};
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(mEntries.back().eventText, "exit:0 closed quit=1");
}

TEST_F(recordedSession, UnchangedRecordingReplaysWithoutADifference)
{
    const toolRun r = replay(mRecording);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no difference"), std::string::npos) << r.out;
}

TEST_F(recordedSession, ChangedHostMessageIsReportedWhereItDiffers)
{
    struct {
        const char* name;
        std::function<bool(const recordedEntry&)> match;
        size_t byte;
        std::vector<std::string> report; // all in the report
    } cases[] = {
        {"write-ready reply",
         replyTo(msgNppWriteReady),
         2,
         {"msgReturnValue answering msgNppWriteReady", "payload byte 2", "bytes the plugin will take",
          "expected fe, got 01"}},
        {"the plugin's URL request",
         [](const recordedEntry& e) { return e.what == recordedEntry::fromHost && e.type == msgNpnGetUrl; },
         8,
         {"msgNpnGetUrl", "payload byte 8", "URL and target"}},
        {"new-stream reply",
         replyTo(msgNppNewStream),
         0,
         {"msgReturnValue answering msgNppNewStream", "payload byte 0", "NPError"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t index = 0;
        int number = 0;
        ASSERT_TRUE(find(c.match, &index, &number));
        ASSERT_LT(c.byte, mEntries[index].payload.size());
        const std::string path = edited(
            index, [&](recordedEntry& e) { e.payload[c.byte] = static_cast<uint8_t>(~e.payload[c.byte]); });
        const toolRun r = replay(path);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string at = "kelvoreplay: difference at message " + std::to_string(number) + " (line " +
                               std::to_string(mEntries[index].line) + ",";
        EXPECT_EQ(r.err.find(at), 0u) << "expected '" << at << "' in: " << r.err;
        for (const std::string& part : c.report)
            EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
    }
}

TEST_F(recordedSession, DifferentEndIsReported)
{
    size_t index = 0;
    int number = 0;
    ASSERT_TRUE(
        find([](const recordedEntry& e) { return e.what == recordedEntry::event && e.eventName == "end"; },
             &index, &number));
    const toolRun r =
        replay(edited(index, [](recordedEntry& e) { e.eventText = "signal:SIGSEGV closed quit=1"; }));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("end: expected signal:SIGSEGV, got exit:0"), std::string::npos) << r.err;
}

// A recording that stops before its host's end line (the browser was killed
// while it recorded) is refused, not replayed as far as it goes and called
// the same: wherever it is cut.
TEST_F(recordedSession, CutShortRecordingIsRefused)
{
    size_t end = 0;
    int number = 0;
    ASSERT_TRUE(
        find([](const recordedEntry& e) { return e.what == recordedEntry::event && e.eventName == "end"; },
             &end, &number));
    for (size_t keep : {end, end / 2, size_t(2)}) {
        SCOPED_TRACE("first " + std::to_string(keep) + " entries");
        const toolRun r = replay(edited(
            0, [](recordedEntry&) {}, keep));
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err.find("kelvoreplay: cannot replay: "), 0u) << r.err;
        EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("no difference"), std::string::npos) << r.out;
    }
}

// A plugin library that cannot be loaded: its host ends after the handshake,
// before its first message. The one line says so in the load check's words,
// with a status of its own, not as a difference at the first message.
TEST_F(recordedSession, PluginThatCannotBeLoadedIsSaidAsSuch)
{
    const std::string dir = KELVO_BROKEN_PLUGIN_DIR;
    const struct {
        const char* name;
        std::string library;
        std::string why;
    } cases[] = {
        {"no NP_Initialize", dir + "/libbrokennoentry.so",
         "it has no NP_Initialize, so it is not an NPAPI plugin (the loader says: "},
        {"a missing dependency", dir + "/libbrokenneedsgone.so",
         "a library it needs is missing: libkelvogone.so"},
        {"NP_Initialize fails", dir + "/libbrokeniniterror.so",
         "NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"},
        {"a crash while it loads", dir + "/libbrokenconstructorcrash.so",
         "it crashed with SIGSEGV while its library was loaded"},
        {"not a library", dir + "/libnotalibrary.so", "it is not a shared library (it has no ELF header)"},
        {"another architecture", dir + "/libforeign-aarch64.so",
         "a 64-bit little-endian AArch64 shared object; "},
    };
    // In a sanitizer build, the crash is to kill the probe as it would
    // kill the host, not to be reported and turned into an exit.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string environment = std::string("ASAN_OPTIONS='") + (asan ? asan : "") + ":handle_segv=0'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is the one built for the library, as without --host.
        const toolRun r = runReplayTool(mScratch, {mRecording, c.library, "--timeout", "20000"}, environment);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        const std::string said = "kelvoreplay: " + c.library + ": the plugin could not be loaded: " + c.why;
        EXPECT_EQ(r.err.find(said), 0u) << "expected '" << said << "' in: " << r.err;
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Replay, CommandLineErrorsSayWhatIsWrong)
{
    hostSession scratch;
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--bogus", "a.rec", "lib.so"}, "kelvoreplay: unknown option --bogus (see --help)"},
        {{"a.rec", "lib.so", "--timeout"}, "kelvoreplay: option --timeout needs a value (see --help)"},
        {{"a.rec", "lib.so", "--timeout", "soon"},
         "kelvoreplay: --timeout takes milliseconds, a whole number above 0: \"soon\" (see --help)"},
        {{}, "kelvoreplay: no recording and no plugin given (see --help)"},
        {{"a.rec"}, "kelvoreplay: no plugin given (see --help)"},
        {{"a.rec", "lib.so", "more"}, "kelvoreplay: too many arguments: \"more\" (see --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const toolRun r = runReplayTool(scratch, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(c.said) + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Replay, HelpAndVersionGoToStandardOutput)
{
    struct {
        const char* option;
        const char* part;
    } cases[] = {{"--help", "usage: kelvoreplay"}, {"--version", "kelvoreplay " KELVO_VERSION_TEXT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string command = std::string("'") + kReplayTool + "' " + c.option + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, out))
            text.append(buffer, n);
        const int raw = pclose(out);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
        EXPECT_NE(text.find(c.part), std::string::npos) << text;
    }
}

TEST(Replay, UnusableRecordingsAreRefused)
{
    hostSession scratch;
    struct {
        const char* name;
        std::string content;
        int status;
    } cases[] = {
        {"not a recording", "hello\n", 2},
        {"a malformed line", std::string(messageRecorder::kHeader) + "\n5 > 1 0 2 0a\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.path("bad.rec");
        std::ofstream(path) << c.content;
        const std::string command =
            std::string("'") + kReplayTool + "' '" + path + "' '" + KELVO_RECORDING_PLUGIN + "' 2>/dev/null";
        const int raw = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status) << raw;
    }
    const int raw = system((std::string("'") + kReplayTool + "' 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << "no usage error";
}

} // namespace
