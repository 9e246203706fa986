// Writes every message between the browser and its host to a file, one line
// each, and reads such files back.
//
// The file is text, one record a line, fields separated by one space:
//
//   # kelvo message recording 1            first line; other # lines are notes
//   TIME > TYPE ID LENGTH HEX              a message the browser sent
//   TIME < TYPE ID LENGTH HEX              a message the host sent
//   TIME ! EVENT TEXT...                   something that happened to the host
//
// TIME is milliseconds since the recording began. TYPE and ID are the
// message's type code and id in decimal, LENGTH its payload length in bytes
// and HEX the payload, two lower-case hex digits a byte ("-" when empty).
// Events:
//   start PLUGIN                a host for that plugin library was started
//   handshake HEX               the bytes the host greeted with
//   end HOW REASON quit=0|1     the host has ended: HOW is "exit:N",
//                               "signal:SIGSEGV" or "unknown"; REASON is
//                               closed, hung or broken; quit tells whether
//                               the browser had asked it to quit
//   restart                     the host is being replaced by a fresh one
//
// Each line goes out in one write() as it happens, so a recording stays
// readable up to its last whole line when the browser itself dies.
//
// A browser turns it on through pluginHost::startRecording(path) before
// start(); kelvoreplay plays such a file against a fresh host. Reading back:
//
//   std::vector<recordedEntry> entries;
//   if (messageRecorder::load(path, &entries, &error)) ...
#ifndef KELVO_MESSAGERECORDER_H
#define KELVO_MESSAGERECORDER_H

#include <string>
#include <vector>

#include "kelvo/export.h"
#include "kelvo/records.h"
#include "kelvo/trafficobserver.h"

namespace kelvo {

struct KELVO_API recordedEntry {
    enum kind { toHost, fromHost, event };
    kind what = event;
    long long timeMs = 0;
    int type = 0;
    int id = 0;
    byteVector payload;
    std::string eventName; // events only
    std::string eventText; // the rest of an event line
    int line = 0;          // 1-based line in the file
};

class KELVO_API messageRecorder : public trafficObserver {
public:
    static const char kHeader[];

    messageRecorder();
    ~messageRecorder() override;
    messageRecorder(const messageRecorder&) = delete;
    messageRecorder& operator=(const messageRecorder&) = delete;

    // Creates (or truncates) the file and writes the first line.
    bool open(const std::string& path, std::string* error = nullptr);
    void close();
    bool isOpen() const { return mFd >= 0; }
    // False once a write has failed; recording then stops.
    bool healthy() const { return mHealthy; }

    void recordMessage(bool toHost, int type, int id, const byteVector& payload);
    void recordEvent(const std::string& name, const std::string& text = "");

    // As an observer of a connection it records every message both ways
    // and every event.
    void messageSent(int type, int id, const byteVector& payload) override;
    void messageReceived(const hostRequest& message) override;
    void hostEvent(const std::string& name, const std::string& text) override;

    // The line of one message, without its newline.
    static std::string formatMessage(long long timeMs, bool toHost, int type, int id,
                                     const byteVector& payload);
    // One line of a recording. Note lines and blank lines give false with an
    // empty *error; malformed lines give false with the reason.
    static bool parseLine(const std::string& line, recordedEntry* out, std::string* error);
    // Every record of a file, in order; false (with the reason and line) when
    // the file cannot be read or the first line is not the header.
    static bool load(const std::string& path, std::vector<recordedEntry>* out, std::string* error);

private:
    void writeLine(const std::string& line);
    long long elapsedMs() const;

    int mFd;
    bool mHealthy;
    long long mStartMs;
};

} // namespace kelvo

#endif
