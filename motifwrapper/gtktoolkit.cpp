// GTK2 loaded into the global scope and started with gtk_init_check on the
// host's display.
#include "motifwrapper/gtktoolkit.h"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace kelvo {

gtkToolkit gtkLibrary;

bool gtkToolkit::load(Display* display)
{
    if (mLibrary)
        return true;
    void* library = dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        return false;
    typedef int (*initFunc)(int*, char***);
    initFunc init = reinterpret_cast<initFunc>(dlsym(library, "gtk_init_check"));
    if (!init) {
        dlclose(library);
        return false;
    }
    // GTK reads its display from its options, not from the host's.
    std::string name = display ? DisplayString(display) : "";
    char program[] = "kelvomotifwrapper";
    char option[] = "--display";
    std::vector<char> value(name.begin(), name.end());
    value.push_back('\0');
    char* args[] = {program, option, value.data(), nullptr};
    int argc = display ? 3 : 1;
    char** argv = args;
    // GTK puts its handler in place of ours: ours goes back.
    XErrorHandler hostHandler = XSetErrorHandler(nullptr);
    XSetErrorHandler(hostHandler);
    const bool started = init(&argc, &argv) != 0;
    XSetErrorHandler(hostHandler);
    // Kept when GTK could not start as well: a plugin that takes its
    // functions from us still resolves them, and may start it itself.
    mLibrary = library;
    return started;
}

} // namespace kelvo
