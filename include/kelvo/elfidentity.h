// What the ELF header of a file says about the code in it: word size, byte
// order, machine and object type. The browser side reads it before it starts
// anything for a plugin, to pick a host that can load the library and to say
// plainly why none can.
//
//   elfIdentity id;
//   std::string why;
//   if (readElfIdentity(path, &id, &why) != elfReadOk) report(why);
//   else if (!id.matchesThisProcess()) ... id.describe() ...
#ifndef KELVO_ELFIDENTITY_H
#define KELVO_ELFIDENTITY_H

#include <string>

#include "kelvo/export.h"

namespace kelvo {

enum elfReadResult {
    elfReadOk,
    elfCannotOpen, // missing, unreadable, or a directory
    elfNotElf,     // no ELF magic at the start
    elfTruncated,  // the magic is there but the header is cut short
    elfMalformed,  // an identification byte with no valid meaning
};

struct KELVO_API elfIdentity {
    // EI_CLASS: 1 = 32-bit, 2 = 64-bit.
    int elfClass = 0;
    // EI_DATA: 1 = little-endian, 2 = big-endian.
    int data = 0;
    // e_machine, read in the file's own byte order (EM_386 3, EM_X86_64 62).
    int machine = 0;
    // e_type: ET_EXEC 2, ET_DYN 3.
    int type = 0;

    // "32-bit little-endian i386 shared object".
    std::string describe() const;
    // The same word size, byte order and machine: code that can run where
    // the other's runs.
    bool sameCode(const elfIdentity& other) const;
    // sameCode as the running program.
    bool matchesThisProcess() const;
    // The identity of the running program's own code.
    static elfIdentity thisProcess();
};

// Reads the header of the file at `path`. On failure `error` (when given)
// gets a sentence naming the file and the reason.
KELVO_API elfReadResult readElfIdentity(const std::string& path, elfIdentity* identity, std::string* error);

// "x86-64", "i386", "AArch64", "ARM", ...; "machine N" for one not known here.
KELVO_API std::string elfMachineName(int machine);

} // namespace kelvo

#endif
