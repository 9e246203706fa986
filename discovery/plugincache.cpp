/*
 * Keeps the results of plugin checks in a line-based text file, so that an unchanged plugin need
 * not be checked again. load reads the file and parse rebuilds mEntries from it; find returns an
 * entry only while the plugin's size and modification time still match; put adds a result; save
 * writes the map through a temporary file and a rename. The file is tied to kVersion and to
 * mProbe, and a mismatch or one bad line empties the map rather than leaving part of it. The
 * formats in serialize and parse must therefore change together.
 */
#include "kelvo/plugincache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "clientbase/textfields.h"
#include "kelvo/probereport.h"

namespace kelvo {

namespace {

const char kMagic[] = "kelvo-plugin-cache";
// More than any real cache: a larger file is not read.
const size_t kMostBytes = 64 << 20;

// The problems that can be read back. One missing here would still be written by serialize, but
// problemFromName would not know it and parse would refuse the whole file.
const loadProblem kProblems[] = {
    loadProblem::none,
    loadProblem::unreadable,
    loadProblem::notElf,
    loadProblem::notSharedLibrary,
    loadProblem::otherArchitecture,
    loadProblem::missingDependency,
    loadProblem::loaderError,
    loadProblem::noEntryPoint,
    loadProblem::initializeFailed,
    loadProblem::noNewInstance,
    loadProblem::crashed,
    loadProblem::exited,
    loadProblem::hung,
    loadProblem::mimeTooLong,
    loadProblem::badReport,
    loadProblem::cannotCheck,
};

bool problemFromName(const std::string& name, loadProblem* problem)
{
    for (loadProblem p : kProblems) {
        if (name == loadVerdict::problemName(p)) {
            *problem = p;
            return true;
        }
    }
    return false;
}

// Compares size and modification time to the nanosecond, not the content. stat follows links, so
// for a linked plugin it is the target that counts. A file that has gone counts as changed.
bool sameFile(const pluginInfo& info)
{
    struct stat st;
    return stat(info.path.c_str(), &st) == 0 && st.st_size == info.size &&
           st.st_mtim.tv_sec == info.modifiedSeconds && st.st_mtim.tv_nsec == info.modifiedNanoseconds;
}

// Whole numbers separated by single spaces, exactly `count` of them.
bool numbers(const std::string& text, size_t count, std::vector<long long>* out)
{
    out->clear();
    std::istringstream in(text);
    std::string word;
    // A leading or doubled space gives an empty word, which parseWholeNumber refuses; an empty
    // text gives no words and fails on the count.
    while (std::getline(in, word, ' ')) {
        long long v = 0;
        if (!parseWholeNumber(word, LLONG_MIN, LLONG_MAX, &v))
            return false;
        out->push_back(v);
    }
    return out->size() == count;
}

std::string homeDirectory()
{
    const char* home = getenv("HOME");
    return home && home[0] == '/' ? home : "";
}

} // namespace

pluginCache::pluginCache(std::string path) : mPath(std::move(path)), mChanged(false) {}

// XDG_CACHE_HOME counts only when it is absolute, and $HOME/.cache comes next under the same
// condition. With neither, the path is empty, which load and save report as having no cache file.
std::string pluginCache::defaultPath()
{
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/kelvo/plugins.cache";
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/.cache/kelvo/plugins.cache";
}

// Joins the path, size and modification time, so a probe replaced by one of another size or time
// gets a new identity though its path is the same. If stat fails, the path stands alone.
std::string pluginCache::probeIdentity(const std::string& probePath)
{
    // The file, not the way to it: every program that finds the same probe
    // (through ../ or a link) shares the cache.
    char buffer[PATH_MAX];
    const std::string canonical = realpath(probePath.c_str(), buffer) ? std::string(buffer) : probePath;
    struct stat st;
    if (stat(canonical.c_str(), &st) != 0)
        return canonical;
    return canonical + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// The plugin file is examined at each call, so a stale entry is hidden here but stays in the map
// until save drops it. The pointer leads into mEntries: load, parse and save can make it invalid,
// and a put for the same path overwrites what it points to.
const pluginInfo* pluginCache::find(const std::string& path) const
{
    const auto it = mEntries.find(path);
    if (it == mEntries.end() || !sameFile(it->second))
        return nullptr;
    return &it->second;
}

void pluginCache::put(const pluginInfo& info)
{
    // A relative path would make the whole file unreadable for the next run.
    if (info.path.empty() || info.path[0] != '/')
        return;
    mEntries[info.path] = info;
    mChanged = true;
}

// The order of lines is part of the format: version and probe come first, each "plugin" line opens
// the entry that the following lines belong to, and "end" closes the file, which is how parse
// notices one that was cut short.
std::string pluginCache::serialize() const
{
    std::string out = std::string(kMagic) + " " + std::to_string(kVersion) + "\n";
    out += probeReport::line("probe", mProbe);
    for (const auto& [path, info] : mEntries) {
        const loadVerdict& v = info.verdict;
        out += probeReport::line("plugin", path);
        out += "file " + std::to_string(info.size) + " " + std::to_string(info.modifiedSeconds) + " " +
               std::to_string(info.modifiedNanoseconds) + "\n";
        // parse reads the five numbers by position: npError, signal, status, timeoutMs, length. A
        // crash on signal 11 with the others zero is "verdict crashed 0 11 0 0 0".
        out += std::string("verdict ") + loadVerdict::problemName(v.problem) + " " + std::to_string(v.npError) +
               " " + std::to_string(v.signal) + " " + std::to_string(v.status) + " " +
               std::to_string(v.timeoutMs) + " " + std::to_string(v.length) + "\n";
        if (v.identityKnown)
            out += "elf " + std::to_string(v.library.elfClass) + " " + std::to_string(v.library.data) + " " +
                   std::to_string(v.library.machine) + " " + std::to_string(v.library.type) + "\n";
        const std::pair<const char*, const std::string*> texts[] = {
            {"stage", &v.stage}, {"message", &v.message}, {"missing", &v.missingLibrary}};
        for (const auto& t : texts) {
            if (!t.second->empty())
                out += probeReport::line(t.first, *t.second);
        }
        // Present but empty is a value too: the key alone.
        if (info.hasName)
            out += probeReport::line("name", info.name);
        if (info.hasDescription)
            out += probeReport::line("description", info.description);
        // Only the raw text is stored; setMimeDescription builds the type list from it again when
        // the line is read.
        if (!info.mimeDescription.empty())
            out += probeReport::line("mime", info.mimeDescription);
        if (info.initialized)
            out += "initialized\n";
    }
    out += "end\n";
    return out;
}

// Replaces the contents of the map, all or nothing: each refusal goes through fail, which empties
// the map again, so entries filled in before the bad line do not survive.
bool pluginCache::parse(const std::string& text, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        mEntries.clear();
        if (why)
            *why = reason;
        return false;
    };
    mEntries.clear();
    mChanged = false;
    std::istringstream in(text);
    std::string line;
    const std::string head = std::string(kMagic) + " " + std::to_string(kVersion);
    if (!std::getline(in, line) || line != head)
        return fail("it is not a plugin cache of version " + std::to_string(kVersion));
    std::string probe;
    if (!std::getline(in, line) || (line != "probe" && (line.compare(0, 6, "probe ") != 0 ||
                                                        !probeReport::unescape(line.substr(6), &probe))))
        return fail("it does not say which probe made it");
    if (probe != mProbe)
        return fail("another probe made it");

    pluginInfo* entry = nullptr;
    bool haveFile = false, haveVerdict = false, ended = false;
    // An entry needs both its "file" and its "verdict" line. This also holds before the first
    // entry, so a cache without plugins is valid.
    auto entryDone = [&]() { return !entry || (haveFile && haveVerdict); };
    size_t number = 2;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number);
        if (ended)
            return fail(where + " comes after the end");
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::string value;
        if (!probeReport::unescape(rest, &value))
            return fail(where + " is malformed");
        std::vector<long long> n;
        if (key == "end" || key == "plugin") {
            if (!entryDone())
                return fail(where + ": the entry before it is incomplete");
            if (key == "end") {
                ended = true;
                continue;
            }
            // A second entry for the same path is refused too. The test has to come before
            // operator[] below, which creates the entry.
            if (value.empty() || value[0] != '/' || mEntries.count(value))
                return fail(where + ": not a new absolute path");
            entry = &mEntries[value];
            entry->path = value;
            haveFile = haveVerdict = false;
            continue;
        }
        if (!entry)
            return fail(where + " is outside an entry");
        if (key == "file") {
            // Size, seconds and nanoseconds. The seconds may be negative, for a time before 1970,
            // but the nanoseconds must stay below one full second.
            if (!numbers(value, 3, &n) || n[0] < 0 || n[2] < 0 || n[2] > 999999999)
                return fail(where + ": a file needs its size and time");
            entry->size = n[0];
            entry->modifiedSeconds = n[1];
            entry->modifiedNanoseconds = static_cast<long>(n[2]);
            haveFile = true;
        } else if (key == "verdict") {
            const size_t s = value.find(' ');
            loadVerdict& v = entry->verdict;
            // npError must fit a signed 16-bit number, the signal lie in 0 to 128, the timeout in
            // 0 to 3600000 ms, which is one hour, and the length must not be negative.
            if (s == std::string::npos || !problemFromName(value.substr(0, s), &v.problem) ||
                !numbers(value.substr(s + 1), 5, &n) || n[0] < -32768 || n[0] > 32767 || n[1] < 0 ||
                n[1] > 128 || n[3] < 0 || n[3] > 3600000 || n[4] < 0)
                return fail(where + ": not a verdict");
            v.npError = static_cast<int>(n[0]);
            v.signal = static_cast<int>(n[1]);
            v.status = static_cast<int>(n[2]);
            v.timeoutMs = static_cast<int>(n[3]);
            v.length = n[4];
            // Not in the file: the identity of the reading process is filled in, so that
            // describe() can name the architecture on this side.
            v.ours = elfIdentity::thisProcess();
            haveVerdict = true;
        } else if (key == "elf") {
            // The limits follow the ELF header: one byte each for class and byte order, two bytes
            // each for machine and type.
            if (!numbers(value, 4, &n) || n[0] < 0 || n[0] > 255 || n[1] < 0 || n[1] > 255 || n[2] < 0 ||
                n[2] > 65535 || n[3] < 0 || n[3] > 65535)
                return fail(where + ": not an ELF identity");
            loadVerdict& v = entry->verdict;
            v.identityKnown = true;
            v.library.elfClass = static_cast<int>(n[0]);
            v.library.data = static_cast<int>(n[1]);
            v.library.machine = static_cast<int>(n[2]);
            v.library.type = static_cast<int>(n[3]);
        } else if (key == "stage") {
            entry->verdict.stage = value;
        } else if (key == "message") {
            entry->verdict.message = value;
        } else if (key == "missing") {
            entry->verdict.missingLibrary = value;
        } else if (key == "name") {
            entry->hasName = true;
            entry->name = value;
        } else if (key == "description") {
            entry->hasDescription = true;
            entry->description = value;
        } else if (key == "mime") {
            entry->setMimeDescription(value);
        } else if (key == "initialized" && space == std::string::npos) {
            // A flag without a value: "initialized 1" fails this test and is refused as an unknown
            // line.
            entry->initialized = true;
        } else {
            return fail(where + ": unknown line");
        }
    }
    if (!ended)
        return fail("it is cut short");
    return true;
}

bool pluginCache::load(std::string* why)
{
    mEntries.clear();
    mChanged = false;
    if (mPath.empty()) {
        if (why)
            *why = "no cache file";
        return false;
    }
    // O_NONBLOCK matters if a FIFO stands in the file's place: the open must not hang before the
    // S_ISREG test can refuse it.
    const int fd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (why)
            *why = mPath + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMostBytes;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Tested again while reading, because the file may grow after fstat.
        ok = text.size() <= kMostBytes;
    }
    ::close(fd);
    if (!ok) {
        if (why)
            *why = mPath + ": not a readable cache file";
        return false;
    }
    std::string reason;
    if (!parse(text, &reason)) {
        if (why)
            *why = mPath + ": " + reason;
        return false;
    }
    return true;
}

// Writes a new file in the same folder and renames it over the old one, so that a reader finds
// either the old cache or the new one, not a half-written one. Entries whose plugin has changed or
// gone are dropped first. The map replaces the file's contents and is not merged with them.
bool pluginCache::save(std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (mPath.empty())
        return fail("no cache file");
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (sameFile(it->second))
            ++it;
        else
            it = mEntries.erase(it);
    }
    // Its folder, and the folders above it that are missing.
    for (size_t slash = mPath.find('/', 1); slash != std::string::npos; slash = mPath.find('/', slash + 1)) {
        // For "/a/b/plugins.cache" this makes "/a" and then "/a/b". The search starts at 1 to pass
        // over the root, and a folder that exists already answers EEXIST, which is no failure.
        const std::string dir = mPath.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(dir + ": " + strerror(errno));
    }
    std::string temporary = mPath + ".XXXXXX";
    // The X characters are replaced in place, so temporary then holds the real name that rename
    // and unlink need.
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return fail(temporary + ": " + strerror(errno));
    const std::string text = serialize();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const int saved = errno;
    // The data must reach the disk before the rename, or a system crash could leave the cache's
    // name on an incomplete file.
    const bool written = done == text.size() && fsync(fd) == 0;
    ::close(fd);
    if (!written || rename(temporary.c_str(), mPath.c_str()) != 0) {
        const std::string reason = std::string(strerror(written ? errno : saved));
        unlink(temporary.c_str());
        return fail(mPath + ": " + reason);
    }
    mChanged = false;
    return true;
}

} // namespace kelvo
