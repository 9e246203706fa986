/*
 * Brings the help and the roff source into the same shape, usage forms plus options with a term
 * and a text, and compares the two. parse() reads the roff line by line and sorts it by section,
 * while manualPageFaults() reads the help by its indentation and leaves each block of options to
 * optionBlock(). Joined text goes through squeezed() first, so it does not matter where lines were
 * wrapped. manualPageSection() is a separate reader that keeps the lines of one section apart.
 */
#include "testing/manualpagecheck.h"

#include <map>
#include <sstream>
#include <utility>

namespace kelvo {

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Runs of spaces as one, for text that was joined from wrapped lines.
std::string squeezed(const std::string& s)
{
    std::string out;
    for (char c : s) {
        // Drops leading spaces too, so that trimmed() has at most one left to remove, at the end.
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    return trimmed(out);
}

// A line of nothing but spaces gives its full length, which is how manualPageFaults() tells it
// from an indented line with text.
size_t indentOf(const std::string& line)
{
    const size_t b = line.find_first_not_of(' ');
    return b == std::string::npos ? line.size() : b;
}

// Undoes "\-", "\e" and "\&". Any other escape keeps its backslash, so "\fBx" comes out unchanged
// and shows up as a difference from the help. A lone backslash at the very end is kept as well.
std::string unescaped(const std::string& roff)
{
    std::string out;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size()) {
            const char next = roff[++i];
            if (next == '-')
                out += '-';
            else if (next == 'e')
                out += '\\';
            // "\&" is nothing.
            else if (next != '&')
                out += std::string("\\") + next;
            continue;
        }
        out += roff[i];
    }
    return out;
}

struct roffPage {
    std::vector<std::string> synopsis;                        // one form a line
    std::string description;                                  // joined
    std::vector<std::pair<std::string, std::string>> options; // term, text
};

roffPage parse(const std::string& roff)
{
    roffPage page;
    std::string section;
    // Set by ".TP" and cleared by the next ".B" line, so only the first ".B" after a tag opens an
    // option.
    bool inTag = false;
    // True at the start and after ".br", when a ".B" line opens a form. Lines after it extend that
    // form: ".B prog" followed by "[\-x] FILE" gives "prog [-x] FILE".
    bool newForm = true;
    for (const std::string& raw : linesOf(roff)) {
        if (raw.compare(0, 4, ".SH ") == 0) {
            section = raw.substr(4);
            continue;
        }
        if (section == "SYNOPSIS") {
            if (raw == ".br") {
                newForm = true;
            } else if (raw.compare(0, 3, ".B ") == 0 && newForm) {
                page.synopsis.push_back(unescaped(raw.substr(3)));
                newForm = false;
            } else if (!page.synopsis.empty()) {
                page.synopsis.back() += " " + unescaped(raw);
            }
        } else if (section == "DESCRIPTION") {
            if (raw.empty() || raw[0] != '.')
                page.description += " " + unescaped(raw);
        } else if (section == "OPTIONS") {
            if (raw == ".TP") {
                inTag = true;
            } else if (inTag && raw.compare(0, 3, ".B ") == 0) {
                page.options.emplace_back(unescaped(raw.substr(3)), std::string());
                inTag = false;
            } else if (!page.options.empty() && (raw.empty() || raw[0] != '.')) {
                std::string& text = page.options.back().second;
                text += (text.empty() ? "" : " ") + unescaped(raw);
            }
        }
    }
    return page;
}

struct helpOption {
    std::string term;
    std::string text;
};

// The options of one block of the help, by its layout.
std::vector<helpOption> optionBlock(const std::vector<std::string>& block)
{
    // Counts the continuation lines that start at each column. The most frequent column is taken
    // as the start of the texts, so a few lines with deeper indentation do not shift it. In a tie
    // the leftmost wins, as the map is ordered and the comparison strict.
    std::map<size_t, int> starts;
    for (const std::string& line : block) {
        if (line.compare(0, 3, "  -") != 0)
            ++starts[indentOf(line)];
    }
    size_t column = 0;
    int most = 0;
    for (const auto& s : starts) {
        if (s.second > most) {
            column = s.first;
            most = s.second;
        }
    }
    std::vector<helpOption> out;
    for (const std::string& line : block) {
        if (line.compare(0, 3, "  -") != 0) {
            if (!out.empty())
                out.back().text = squeezed(out.back().text + " " + line);
            continue;
        }
        helpOption o;
        // With column 14, "  -o FILE     Write it" splits into "-o FILE" and "Write it". A term
        // with a character just before the column is split at its first gap instead.
        if (column > 2 && line.size() > column && line[column - 1] == ' ' && line[column] != ' ') {
            o.term = trimmed(line.substr(0, column));
            o.text = trimmed(line.substr(column));
        } else {
            // No continuation lines to say where the text starts: two spaces.
            const size_t gap = line.find("  ", 2);
            // The search starts behind the two-space indent, which would otherwise be found as the
            // gap. With no gap the whole line is the term and the text stays empty.
            o.term = trimmed(line.substr(0, gap));
            o.text = gap == std::string::npos ? std::string() : trimmed(line.substr(gap));
        }
        out.push_back(o);
    }
    return out;
}

} // namespace

std::vector<std::string> manualPageFaults(const std::string& help, const std::string& roff)
{
    std::vector<std::string> faults;
    const std::vector<std::string> lines = linesOf(help);
    if (lines.empty() || lines[0].compare(0, 7, "usage: ") != 0)
        return {"the help has no usage line"};
    std::vector<std::string> forms = {squeezed(lines[0].substr(7))};
    const std::string program = forms[0].substr(0, forms[0].find(' '));
    size_t i = 1;
    // Takes lines that hold the program's name alone or followed by a space: for "foo", "  foo -x"
    // is a form and "  foobar" is not. The first line that does not fit ends the list.
    while (
        i < lines.size() && indentOf(lines[i]) > 0 && indentOf(lines[i]) < lines[i].size() &&
        (trimmed(lines[i]) == program || trimmed(lines[i]).compare(0, program.size() + 1, program + " ") == 0))
        forms.push_back(squeezed(lines[i++]));

    std::vector<helpOption> options;
    std::vector<std::string> block;
    // Goes one step past the last line and counts that step as blank, so that a block ending the
    // help without an empty line is still handled.
    for (; i <= lines.size(); ++i) {
        const bool blank = i == lines.size() || trimmed(lines[i]).empty();
        if (!blank) {
            block.push_back(lines[i]);
            continue;
        }
        // The first line decides for the whole block, so a paragraph of prose is passed over.
        if (!block.empty() && block[0].compare(0, 3, "  -") == 0) {
            for (const helpOption& o : optionBlock(block))
                options.push_back(o);
        }
        block.clear();
    }

    const roffPage page = parse(roff);
    for (const std::string& form : forms) {
        bool found = false;
        for (const std::string& s : page.synopsis)
            found = found || squeezed(s) == form;
        if (!found)
            faults.push_back("SYNOPSIS lacks \"" + form + "\"");
        const std::string arguments = form.substr(program.size());
        // The bare program name is exempt, since a description may well mention it.
        if (!trimmed(arguments).empty() && squeezed(page.description).find(form) != std::string::npos)
            faults.push_back("DESCRIPTION holds the usage form \"" + form + "\"");
    }
    for (const helpOption& o : options) {
        // Only the part before the first space or comma identifies an option: "-o, --output FILE"
        // is looked up as "-o". A difference in the rest is then reported as a wrong term and not
        // as a missing option.
        const std::string name = o.term.substr(0, o.term.find_first_of(" ,"));
        bool found = false;
        for (const auto& p : page.options) {
            if (p.first.substr(0, p.first.find_first_of(" ,")) != name)
                continue;
            found = true;
            if (squeezed(p.first) != o.term)
                faults.push_back(name + ": the page's term is \"" + p.first + "\", the help's \"" + o.term +
                                 "\"");
            if (squeezed(p.second) != o.text)
                faults.push_back(name + ": the page's text is \"" + p.second + "\", the help's \"" + o.text +
                                 "\"");
        }
        if (!found)
            faults.push_back(name + " is not among the page's options");
    }
    // Without this, a help in which no option block was recognised would pass with no option
    // compared.
    if (options.empty())
        faults.push_back("the help lists no options");
    return faults;
}

std::string manualPageSection(const std::string& roff, const std::string& name)
{
    std::string out;
    bool in = false;
    for (const std::string& raw : linesOf(roff)) {
        if (raw.compare(0, 4, ".SH ") == 0) {
            in = raw.substr(4) == name;
            continue;
        }
        if (!in)
            continue;
        if (raw.compare(0, 3, ".B ") == 0)
            out += unescaped(raw.substr(3)) + "\n";
        else if (raw.empty() || raw[0] != '.')
            out += unescaped(raw) + "\n";
    }
    return out;
}

} // namespace kelvo
