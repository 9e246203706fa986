// Needed entries and undefined dynamic symbols through the section headers,
// for either ELF class.
#include "viewer/libraryimports.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace kelvo {

namespace {

bool startsWith(const char* name, const char* prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Subtracts instead of adding, so that a huge offset or size cannot wrap round. With 100 bytes,
// offset 90 and size 20 fail because only 10 remain.
bool fits(const std::string& bytes, unsigned long long offset, unsigned long long size)
{
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// Copies the record out, since its offset in the file need not be aligned for T. The caller checks
// the range with fits() first.
template <class T>
T recordAt(const std::string& bytes, unsigned long long offset)
{
    T record;
    memcpy(&record, bytes.data() + offset, sizeof record);
    return record;
}

} // namespace

bool libraryImports::read(const std::string& path)
{
    // Cleared first, so that a failed read keeps nothing of an earlier library.
    mGlib = mGtk2 = mPlugs = false;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    const std::string bytes = content.str();
    // Only little-endian files are accepted, because the fields are used as copied, without
    // swapping bytes.
    if (bytes.size() < EI_NIDENT || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_DATA] != ELFDATA2LSB)
        return false;
    if (bytes[EI_CLASS] == ELFCLASS64)
        return readClass<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(bytes);
    if (bytes[EI_CLASS] == ELFCLASS32)
        return readClass<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(bytes);
    return false;
}

// Walks the section table and hands the names found in dynamic symbol and dynamic sections to the
// two note methods. A section that does not hold together is skipped, so true means that the
// header and the table could be read, not that every section was.
template <class Header, class Section, class Symbol, class Dynamic>
bool libraryImports::readClass(const std::string& bytes)
{
    if (!fits(bytes, 0, sizeof(Header)))
        return false;
    const Header header = recordAt<Header>(bytes, 0);
    // Another entry size would put section() at the wrong offsets.
    if (header.e_shentsize != sizeof(Section) ||
        !fits(bytes, header.e_shoff, static_cast<unsigned long long>(header.e_shnum) * sizeof(Section)))
        return false;
    auto section = [&](size_t i) { return recordAt<Section>(bytes, header.e_shoff + i * sizeof(Section)); };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Section s = section(i);
        // For both section types sh_link is the index of the string table with their names.
        if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= header.e_shnum)
            continue;
        const Section strings = section(s.sh_link);
        // The closing NUL guarantees that a name starting inside the table also ends inside it.
        // The test for size 0 comes first, as the last byte's index is computed from the size.
        if (strings.sh_type != SHT_STRTAB || strings.sh_size == 0 || !fits(bytes, s.sh_offset, s.sh_size) ||
            !fits(bytes, strings.sh_offset, strings.sh_size) ||
            bytes[strings.sh_offset + strings.sh_size - 1] != '\0')
            continue;
        const char* names = bytes.data() + strings.sh_offset;
        if (s.sh_type == SHT_DYNSYM) {
            // Symbol 0 is ELF's reserved null entry.
            for (size_t k = 1; k < s.sh_size / sizeof(Symbol); ++k) {
                const Symbol symbol = recordAt<Symbol>(bytes, s.sh_offset + k * sizeof(Symbol));
                if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 && symbol.st_name < strings.sh_size)
                    noteUndefined(names + symbol.st_name);
            }
        } else {
            for (size_t k = 0; k < s.sh_size / sizeof(Dynamic); ++k) {
                const Dynamic entry = recordAt<Dynamic>(bytes, s.sh_offset + k * sizeof(Dynamic));
                // DT_NULL ends the array, even when the section is longer.
                if (entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size)
                    noteNeeded(names + entry.d_un.d_val);
            }
        }
    }
    return true;
}

void libraryImports::noteNeeded(const char* name)
{
    if (startsWith(name, "libglib-2.0.so"))
        mGlib = true;
    if (startsWith(name, "libgtk-x11-2.0.so") || startsWith(name, "libgdk-x11-2.0.so"))
        mGtk2 = true;
}

// Undefined symbols count beside the needed entries, so a library that uses GTK without listing it
// is still recognised. gtk_plug_new sets both mGtk2 and mPlugs.
void libraryImports::noteUndefined(const char* name)
{
    if (startsWith(name, "g_"))
        mGlib = true;
    if (startsWith(name, "gtk_") || startsWith(name, "gdk_"))
        mGtk2 = true;
    if (strcmp(name, "gtk_plug_new") == 0 || strcmp(name, "gtk_plug_construct") == 0)
        mPlugs = true;
}

std::string libraryImports::toolkit() const
{
    if (gtk2())
        return "GTK2 and GLib, from the host";
    if (glib())
        return "GLib, from the host";
    return "Xt";
}

std::string libraryImports::xembed() const
{
    if (makesPlugs())
        return "asked at start (it makes GTK plugs)";
    return "asked at start";
}

}  // namespace kelvo
