// Whether a manual page (its roff source, as tools/manpage.py writes it) says
// what the program's --help says: every form of the usage line in SYNOPSIS
// and none of them in DESCRIPTION, every option with its own name and
// argument as the term and its own text after it. The help is read by its
// layout: the forms of the command are the "usage:" line and the indented
// lines under it that start with the program's name; in an option block the
// texts start at the column of its continuation lines.
//
//   const std::vector<std::string> faults = manualPageFaults(help, roff);
//   EXPECT_TRUE(faults.empty()) << ...;
#ifndef KELVO_TESTING_MANUALPAGECHECK_H
#define KELVO_TESTING_MANUALPAGECHECK_H

#include <string>
#include <vector>

namespace kelvo {

// One line for each thing the page gets wrong; empty when it matches.
std::vector<std::string> manualPageFaults(const std::string& help, const std::string& roff);

// The text of section `name` of the page ("FILES"), its roff escapes undone
// and its macro lines left out; empty when there is no such section.
std::string manualPageSection(const std::string& roff, const std::string& name);

} // namespace kelvo

#endif
