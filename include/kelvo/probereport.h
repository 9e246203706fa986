// The plugin probe's report: what kelvopluginprobe prints on standard output
// about one library, and how the client library reads it back.
//
// The report is text, one line per fact, each line `KEY VALUE` (or `KEY`
// alone). VALUE runs to the end of the line; a backslash, and every byte
// below 0x20 and 0x7f, is written \xHH in it, so that nothing the plugin
// gives can break a line. The first line names the format and its version,
// the last one is `end`:
//
//   kelvo-plugin-probe 1
//   mode check
//   stage load                  before each step that runs plugin code
//   stage entry
//   stage initialize
//   stage shutdown
//   result ok                   or: load-failed MESSAGE, no-entry MESSAGE,
//                               initialize-failed NPERROR, no-newp
//   end
//
// In `info` mode (asked before NP_Initialize, and again after it when the
// plugin needs it; NP_Initialize and NP_Shutdown run either way, and their
// result lines are those of `check`):
//
//   kelvo-plugin-probe 1
//   mode info
//   stage load
//   stage entry
//   stage mime
//   mime TEXT                   or mime-absent (no NP_GetMIMEDescription),
//                               mime-null, mime-too-long BYTES
//   stage name
//   name TEXT                   or name-absent NPERROR (-1: no NP_GetValue)
//   stage description
//   description TEXT            or description-absent NPERROR
//   initialized no              yes: asked again after NP_Initialize
//   stage initialize
//   stage shutdown
//   result ok
//   end
//
// Every line is written with one write() as the step starts, so a probe
// that dies leaves the stage it died in. Readers ignore keys they do not
// know; a new version number is for changes old readers would misread.
#ifndef KELVO_PROBEREPORT_H
#define KELVO_PROBEREPORT_H

#include <string>

#include "kelvo/export.h"

namespace kelvo {

struct KELVO_API probeReport {
    static constexpr int kVersion = 1;
    static const char kMagic[]; // "kelvo-plugin-probe"

    enum class outcome {
        none, // no result line (yet)
        ok,
        loadFailed,       // dlopen refused the library: loaderMessage
        noEntry,          // no NP_Initialize: loaderMessage
        initializeFailed, // NP_Initialize returned npError
        noNewp,           // NP_Initialize left NPP_New empty
    };

    std::string mode;
    // The last step begun ("load", "entry", "initialize", "shutdown",
    // "mime", "name", "description"); empty before the first.
    std::string stage;
    outcome result = outcome::none;
    std::string loaderMessage;
    int npError = 0;
    // The `end` line was read: the probe finished its report.
    bool complete = false;

    // info mode
    enum class textState { unknown, given, absent, null, tooLong };
    textState mimeState = textState::unknown;
    std::string mime;
    long long mimeLength = 0; // for tooLong
    textState nameState = textState::unknown;
    std::string name;
    int nameError = 0;
    textState descriptionState = textState::unknown;
    std::string description;
    int descriptionError = 0;
    bool initialized = false;

    // The first line of every report.
    static std::string header();
    // One line, with its newline; `value` is escaped.
    static std::string line(const std::string& key, const std::string& value = std::string());
    static std::string escape(const std::string& value);
    // False on a malformed escape.
    static bool unescape(const std::string& text, std::string* value);

    // Reads a report; a last line without its newline is left out (the
    // probe died while writing it). False, with the reason, for text that
    // is not a report of this version or is malformed; the fields read
    // before the fault are kept, so a cut-short report still tells its
    // stage.
    static bool parse(const std::string& text, probeReport* report, std::string* error);
};

} // namespace kelvo

#endif
