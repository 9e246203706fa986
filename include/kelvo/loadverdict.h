// Why a plugin library can or cannot be loaded, as the load check found out:
// one kind of problem and the words of whoever refused it (the loader's
// message, the NPError, the signal), put together as one sentence for a
// user.
//
//   loadVerdict v = probe.check(path);
//   if (!v.ok()) fprintf(stderr, "%s: the plugin could not be loaded: %s\n", path, v.describe().c_str());
#ifndef KELVO_LOADVERDICT_H
#define KELVO_LOADVERDICT_H

#include <string>

#include "kelvo/elfidentity.h"
#include "kelvo/export.h"

namespace kelvo {

enum class loadProblem {
    none,              // it loads, NP_Initialize succeeds
    unreadable,        // the file cannot be opened or read
    notElf,            // no (whole, valid) ELF header: not a shared library
    notSharedLibrary,  // an ELF file of another type (object file, core)
    otherArchitecture, // ELF class, byte order or machine differ from ours
    missingDependency, // the loader cannot find a library it needs
    loaderError,       // the loader refused it for another reason
    noEntryPoint,      // no NP_Initialize
    initializeFailed,  // NP_Initialize returned an error
    noNewInstance,     // NP_Initialize left NPP_New empty
    crashed,           // plugin code killed the probe with a signal
    exited,            // plugin code ended the probe with exit()
    hung,              // plugin code did not return within the time limit
    mimeTooLong,       // NP_GetMIMEDescription gave megabytes
    badReport,         // the probe's report cannot be read
    cannotCheck,       // the probe cannot be run
};

struct KELVO_API loadVerdict {
    loadProblem problem = loadProblem::none;
    // The loader's message (missingDependency, loaderError, noEntryPoint),
    // the missing library's name (missingDependency), or what went wrong
    // (unreadable, notElf, badReport, cannotCheck).
    std::string message;
    std::string missingLibrary;
    // initializeFailed: the NPError.
    int npError = 0;
    // crashed: the signal; exited: the status; hung: the time limit in ms.
    int signal = 0;
    int status = 0;
    int timeoutMs = 0;
    // mimeTooLong: the description's length in bytes.
    long long length = 0;
    // Where plugin code was running when it crashed, exited or hung: the
    // probe's stage ("load", "entry", "initialize", "shutdown", "mime",
    // "name", "description").
    std::string stage;
    // The library's ELF identity, when its header could be read; and ours,
    // for otherArchitecture.
    bool identityKnown = false;
    elfIdentity library;
    elfIdentity ours;

    bool ok() const { return problem == loadProblem::none; }
    // One sentence, without the library's path: "NP_Initialize returned
    // NPERR_INVALID_FUNCTABLE_ERROR (3)", "it is not a shared library (it
    // has no ELF header)".
    std::string describe() const;
    // A short fixed name of the problem: "initialize-failed".
    static const char* problemName(loadProblem problem);
    // "while its library was loaded (in the library's initialisers)", ...
    static std::string stagePhrase(const std::string& stage);
};

// "NPERR_INVALID_FUNCTABLE_ERROR"; "an unknown NPError" for other values.
KELVO_API std::string npErrorName(int error);
// "32-bit i386", "64-bit x86-64" (with the byte order when it is big-endian).
KELVO_API std::string architectureName(const elfIdentity& id);

} // namespace kelvo

#endif
