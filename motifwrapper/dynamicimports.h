// What a plugin library expects from the process it is loaded into, read from
// its file before it is loaded: the libraries it names as needed and the
// symbols it leaves undefined. GTK plugins of the later years take GLib's and
// GTK's functions from the browser, as Xt plugins take Xt's from us, so the
// host learns here whether it must put those libraries in the global scope.
#ifndef KELVO_DYNAMICIMPORTS_H
#define KELVO_DYNAMICIMPORTS_H

namespace kelvo {

class dynamicImports {
public:
    // Reads the dynamic section and symbol table of an ELF file of this
    // process's own class. False when the file cannot be read or is no such
    // object: nothing is known then, and the host loads nothing beforehand.
    bool read(const char* path);

    // The library needs GLib: it names libglib-2.0 as needed, or leaves a
    // g_ function undefined (weak ones included), or needs GTK2.
    bool wantsGlib() const { return mGlib || wantsGtk2(); }
    // The same for GTK2 and its GDK: libgtk-x11-2.0/libgdk-x11-2.0, or an
    // undefined gtk_ or gdk_ symbol.
    bool wantsGtk2() const { return mGtk2; }

private:
    void noteNeeded(const char* name);
    void noteUndefined(const char* name);

    bool mGlib = false;
    bool mGtk2 = false;
};

}  // namespace kelvo

#endif
