/*
 * Picks the plugin host executable whose code matches the ELF identity of a plugin. The
 * constructor fills mHosts with a host for this process's own code and, in an x86-64 process, with
 * one for i386; add can replace or extend these. choose reads the plugin's header, refuses any
 * type but ET_DYN, looks for a host with sameCode and tests that it can be executed. A refusal
 * gives its reason in *error and leaves *hostPath alone.
 */
#include "kelvo/hostchooser.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace kelvo {

namespace {

elfIdentity i386Code()
{
    elfIdentity id;
    id.elfClass = ELFCLASS32;
    id.data = ELFDATA2LSB;
    id.machine = EM_386;
    id.type = ET_DYN;
    return id;
}

// "32-bit little-endian i386": what a host is for, without an object type.
std::string codeName(const elfIdentity& code)
{
    elfIdentity id = code;
    // Type 0 takes the default branch of describe(), which ends in " file"; cutting that ending
    // off leaves the class, byte order and machine.
    id.type = 0;
    std::string s = id.describe();
    const std::string tail = " file";
    if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0)
        s.resize(s.size() - tail.size());
    return s;
}

} // namespace

hostChooser::hostChooser(const std::string& nativeHostPath)
{
    const elfIdentity self = elfIdentity::thisProcess();
    add(self, nativeHostPath);
    if (self.elfClass == ELFCLASS64 && self.machine == EM_X86_64)
        add(i386Code(), i386HostBeside(nativeHostPath));
}

// "/opt/k/host" becomes "/opt/k/i386/host", and a bare "host" becomes "i386/host".
std::string hostChooser::i386HostBeside(const std::string& nativeHostPath)
{
    const size_t slash = nativeHostPath.rfind('/');
    if (slash == std::string::npos)
        return "i386/" + nativeHostPath;
    return nativeHostPath.substr(0, slash + 1) + "i386/" + nativeHostPath.substr(slash + 1);
}

std::string hostChooser::howToGetHost(const elfIdentity& code)
{
    const elfIdentity self = elfIdentity::thisProcess();
    if (!code.sameCode(i386Code()) || self.elfClass != ELFCLASS64 || self.machine != EM_X86_64)
        return std::string();
    return "the 32-bit x86 plugin host comes with the kelvomotifwrapper-i386 package, or from a build "
           "with -DKELVO_I386=ON";
}

void hostChooser::add(const elfIdentity& code, const std::string& path)
{
    // Keeps at most one host for each code, so adding a second one for the same code replaces the
    // path.
    for (host& h : mHosts) {
        if (h.code.sameCode(code)) {
            h.path = path;
            return;
        }
    }
    mHosts.push_back(host{code, path});
}

bool hostChooser::choose(const std::string& pluginPath, std::string* hostPath, std::string* error) const
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    elfIdentity plugin;
    std::string why;
    if (readElfIdentity(pluginPath, &plugin, &why) != elfReadOk)
        return fail(why);
    if (plugin.type != ET_DYN)
        return fail(pluginPath + ": a " + plugin.describe() + ", not a shared library");

    const host* found = nullptr;
    for (const host& h : mHosts) {
        if (h.code.sameCode(plugin))
            found = &h;
    }
    if (!found) {
        std::string have;
        // Three hosts a, b and c are joined as "a, b and c", two as "a and b".
        for (size_t i = 0; i < mHosts.size(); ++i)
            have += (i == 0 ? "" : i + 1 == mHosts.size() ? " and " : ", ") + codeName(mHosts[i].code);
        return fail(pluginPath + ": a " + plugin.describe() + "; there is no plugin host for " +
                    codeName(plugin) + " code" +
                    (have.empty() ? std::string() : " (only for " + have + " plugins)"));
    }
    if (access(found->path.c_str(), X_OK) != 0) {
        // Kept at once, since the string building below may change errno. Only a missing host
        // earns the advice on installing one; a host without execute permission does not.
        const int saved = errno;
        const std::string how = saved == ENOENT ? howToGetHost(plugin) : std::string();
        return fail(pluginPath + ": a " + plugin.describe() + "; its plugin host " + found->path +
                    " cannot be run (" + strerror(saved) + ")" + (how.empty() ? "" : "; " + how));
    }
    if (hostPath)
        *hostPath = found->path;
    return true;
}

} // namespace kelvo
