// What --info can say about a plugin's toolkit without starting it: the
// libraries its file names as needed and the symbols it leaves undefined,
// read for 32-bit and 64-bit little-endian libraries alike (the viewer shows
// plugins of either). The host reads the same to decide whether GLib and
// GTK2 go into its global scope before the library.
//
//   libraryImports imports;
//   if (imports.read(path)) ... imports.toolkit() ...
#ifndef KELVO_LIBRARYIMPORTS_H
#define KELVO_LIBRARYIMPORTS_H

#include <string>

namespace kelvo {

class mappedFile;

class libraryImports {
public:
    // False when the file is no little-endian ELF library that can be read.
    bool read(const std::string& path);

    // GLib's functions, taken from the host (or named as needed).
    bool glib() const { return mGlib || mGtk2; }
    // GTK2's or GDK's.
    bool gtk2() const { return mGtk2; }
    // gtk_plug_new or gtk_plug_construct: the library makes XEmbed plugs.
    bool makesPlugs() const { return mPlugs; }

    // "GTK2 and GLib, from the host", "GLib, from the host", "Xt".
    std::string toolkit() const;
    // Whether the plugin needs XEmbed is known only from its answer after
    // NPP_New: "asked at start", with what the file hints at.
    std::string xembed() const;

private:
    template <class Header, class Section, class Symbol, class Dynamic>
    bool readClass(const mappedFile& bytes);
    void noteNeeded(const char* name);
    void noteUndefined(const char* name);

    bool mGlib = false;
    bool mGtk2 = false;
    bool mPlugs = false;
};

} // namespace kelvo

#endif
