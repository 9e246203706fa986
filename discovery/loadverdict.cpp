/*
 * Turns the outcome of a plugin load check into text: short fixed names for the problem, which
 * pluginCache writes to its file and looks up again, and full sentences for people. describe()
 * branches on the problem and uses the fields that belong to that case, such as signal and stage
 * for a crash or npError for a failed NP_Initialize. It takes error names, architectures and
 * stages from the helpers here, and the advice on a host that is not installed from hostChooser.
 */
#include "kelvo/loadverdict.h"

#include <elf.h>

#include "kelvo/hostchooser.h"
#include "kelvo/hostexit.h"
#include "npapi/npapi.h"

namespace kelvo {

// A number outside the list gets a general phrase; describe() prints the number itself after the
// name, so it is not lost.
std::string npErrorName(int error)
{
    switch (error) {
    case NPERR_NO_ERROR: return "NPERR_NO_ERROR";
    case NPERR_GENERIC_ERROR: return "NPERR_GENERIC_ERROR";
    case NPERR_INVALID_INSTANCE_ERROR: return "NPERR_INVALID_INSTANCE_ERROR";
    case NPERR_INVALID_FUNCTABLE_ERROR: return "NPERR_INVALID_FUNCTABLE_ERROR";
    case NPERR_MODULE_LOAD_FAILED_ERROR: return "NPERR_MODULE_LOAD_FAILED_ERROR";
    case NPERR_OUT_OF_MEMORY_ERROR: return "NPERR_OUT_OF_MEMORY_ERROR";
    case NPERR_INVALID_PLUGIN_ERROR: return "NPERR_INVALID_PLUGIN_ERROR";
    case NPERR_INVALID_PLUGIN_DIR_ERROR: return "NPERR_INVALID_PLUGIN_DIR_ERROR";
    case NPERR_INCOMPATIBLE_VERSION_ERROR: return "NPERR_INCOMPATIBLE_VERSION_ERROR";
    case NPERR_INVALID_PARAM: return "NPERR_INVALID_PARAM";
    case NPERR_INVALID_URL: return "NPERR_INVALID_URL";
    case NPERR_FILE_NOT_FOUND: return "NPERR_FILE_NOT_FOUND";
    case NPERR_NO_DATA: return "NPERR_NO_DATA";
    case NPERR_STREAM_NOT_SEEKABLE: return "NPERR_STREAM_NOT_SEEKABLE";
    default: return "an unknown NPError";
    }
}

// Names the byte order only when it is big-endian and leaves out an unknown class: "64-bit
// x86-64", but "32-bit big-endian PowerPC".
std::string architectureName(const elfIdentity& id)
{
    std::string s = id.elfClass == ELFCLASS32 ? "32-bit " : id.elfClass == ELFCLASS64 ? "64-bit " : "";
    if (id.data == ELFDATA2MSB)
        s += "big-endian ";
    return s + elfMachineName(id.machine);
}

// The plugin cache stores these names and reads them back by comparison, so renaming one makes a
// cache file that uses the old name unreadable as a whole. A new loadProblem needs a name here and
// also an entry in kProblems in plugincache.cpp.
const char* loadVerdict::problemName(loadProblem problem)
{
    switch (problem) {
    case loadProblem::none: return "ok";
    case loadProblem::unreadable: return "unreadable";
    case loadProblem::notElf: return "not-elf";
    case loadProblem::notSharedLibrary: return "not-shared-library";
    case loadProblem::otherArchitecture: return "other-architecture";
    case loadProblem::missingDependency: return "missing-dependency";
    case loadProblem::loaderError: return "loader-error";
    case loadProblem::noEntryPoint: return "no-entry-point";
    case loadProblem::initializeFailed: return "initialize-failed";
    case loadProblem::noNewInstance: return "no-new-instance";
    case loadProblem::crashed: return "crashed";
    case loadProblem::exited: return "exited";
    case loadProblem::hung: return "hung";
    case loadProblem::mimeTooLong: return "mime-too-long";
    case loadProblem::badReport: return "bad-report";
    case loadProblem::cannotCheck: return "cannot-check";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new enumerator is left out.
    return "unknown";
}

// Completes the sentences of describe() about a crash, an exit or a hang. "name" and "description"
// share a phrase because both are asked through NP_GetValue. An empty or unknown stage is taken as
// the time before the load.
std::string loadVerdict::stagePhrase(const std::string& stage)
{
    if (stage == "load")
        return "while its library was loaded (in the library's initialisers)";
    if (stage == "entry")
        return "while its entry points were looked up";
    if (stage == "initialize")
        return "in NP_Initialize";
    if (stage == "shutdown")
        return "in NP_Shutdown";
    if (stage == "mime")
        return "in NP_GetMIMEDescription";
    if (stage == "name" || stage == "description")
        return "in NP_GetValue";
    return "before its library was loaded";
}

std::string loadVerdict::describe() const
{
    switch (problem) {
    case loadProblem::none: return "it loads and NP_Initialize succeeds";
    case loadProblem::unreadable: return "it cannot be read: " + message;
    case loadProblem::notElf: return "it is not a shared library (" + message + ")";
    case loadProblem::notSharedLibrary: return "it is not a shared library: it is a " + library.describe();
    case loadProblem::otherArchitecture: {
        // Where a host for that code could be installed, say how.
        const std::string how = hostChooser::howToGetHost(library);
        // howToGetHost answers only for i386 code in an x86-64 process; for other pairs the
        // sentence ends after the two architecture names.
        return "it is built for another architecture: the plugin is " + architectureName(library) +
               " code, the plugin host runs " + architectureName(ours) + " code" +
               (how.empty() ? "" : "; no 32-bit host is installed: " + how);
    }
    case loadProblem::missingDependency:
        return "a library it needs is missing: " + missingLibrary + " (the loader says: " + message + ")";
    case loadProblem::loaderError: return "the loader refused it: " + message;
    case loadProblem::noEntryPoint:
        return "it has no NP_Initialize, so it is not an NPAPI plugin (the loader says: " + message + ")";
    case loadProblem::initializeFailed:
        return "NP_Initialize returned " + npErrorName(npError) + " (" + std::to_string(npError) + ")";
    case loadProblem::noNewInstance:
        return "NP_Initialize succeeded but left NPP_New empty, so no instance can be made";
    case loadProblem::crashed: return "it crashed with " + signalName(signal) + " " + stagePhrase(stage);
    case loadProblem::exited:
        return "it ended the process with status " + std::to_string(status) + " " + stagePhrase(stage);
    case loadProblem::hung: {
        // Rounds to the nearest tenth of a second and drops a zero tenth: 2500 ms gives 25 tenths
        // and "2.5", while 9960 ms gives 100 tenths and "10".
        const int tenths = (timeoutMs + 50) / 100;
        const std::string limit = tenths % 10 == 0
                                      ? std::to_string(tenths / 10)
                                      : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
        return "it did not return within " + limit + " s " + stagePhrase(stage) + " and was stopped";
    }
    case loadProblem::mimeTooLong:
        return "its MIME description is too long (" + std::to_string(length) + " bytes)";
    case loadProblem::badReport: return "the load check's report cannot be read: " + message;
    case loadProblem::cannotCheck: return "it cannot be checked: " + message;
    }
    return message;
}

} // namespace kelvo
