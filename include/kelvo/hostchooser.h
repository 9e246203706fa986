// Which host program can load a plugin library: the one built for the code
// in the library's ELF header (word size, byte order, machine). A 64-bit
// browser runs 32-bit x86 plugins in a 32-bit host; the wire format between
// them has fixed-width fields only, so nothing else changes.
//
// The hosts are laid out as the packages install them, and as the build tree
// has them: the native host at some path, the 32-bit x86 host in i386/ beside
// it (libexec/kelvo/kelvomotifwrapper and libexec/kelvo/i386/kelvomotifwrapper).
//
//   hostChooser hosts(nativeHostPath);
//   std::string host, why;
//   if (!hosts.choose(pluginPath, &host, &why)) { report(why); return; }
//   launch.hostPath = host;
//
// A caller that was told which host to run (a --host option) does not ask.
#ifndef KELVO_HOSTCHOOSER_H
#define KELVO_HOSTCHOOSER_H

#include <string>
#include <vector>

#include "kelvo/elfidentity.h"
#include "kelvo/export.h"

namespace kelvo {

class KELVO_API hostChooser {
public:
    struct host {
        elfIdentity code; // class, data and machine of the plugins it loads
        std::string path;
    };

    // No host at all.
    hostChooser() = default;
    // The native host at `nativeHostPath` for plugins of this process's own
    // code; beside a native x86-64 host, the 32-bit x86 one in i386/ next to
    // it. Whether they exist is seen in choose().
    explicit hostChooser(const std::string& nativeHostPath);

    // Another host, for plugins of `code`'s class, byte order and machine; it
    // replaces one for the same code.
    void add(const elfIdentity& code, const std::string& path);
    const std::vector<host>& hosts() const { return mHosts; }

    // The host for the plugin at `pluginPath`. False, with one line in
    // `error` (naming the file, what it is and what is missing), when it is
    // not an ELF shared object, is code no host here is built for, or its
    // host is not there. Nothing is started.
    bool choose(const std::string& pluginPath, std::string* hostPath, std::string* error) const;

    // The native host's path with "i386/" put before its file name.
    static std::string i386HostBeside(const std::string& nativeHostPath);

    // How to get a host for plugins of `code` that this installation lacks:
    // for 32-bit x86 code beside an x86-64 program, the package of the
    // 32-bit host or the build option that makes it; else empty (no host
    // of ours exists for that code).
    static std::string howToGetHost(const elfIdentity& code);

private:
    std::vector<host> mHosts;
};

} // namespace kelvo

#endif
