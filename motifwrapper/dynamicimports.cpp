// Reads a library's needed entries and undefined dynamic symbols from its
// section headers: the dynamic symbol table, the dynamic section and the
// string table each of them links to.
#include "dynamicimports.h"

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

namespace kelvo {

namespace {

// The whole file: plugin libraries are a few megabytes at most.
bool readWhole(const char* path, std::vector<unsigned char>* bytes)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

bool fits(const std::vector<unsigned char>& bytes, unsigned long long offset,
          unsigned long long size)
{
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// A string of the table at [offset, offset + size): empty when it runs out.
std::string stringAt(const std::vector<unsigned char>& bytes, const ElfW(Shdr)& table,
                     unsigned long long index)
{
    if (index >= table.sh_size)
        return std::string();
    const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + index);
    const size_t room = static_cast<size_t>(table.sh_size - index);
    return std::string(start, strnlen(start, room));
}

} // namespace

bool dynamicImports::read(const char* path)
{
    mNeeded.clear();
    mUndefined.clear();
    std::vector<unsigned char> bytes;
    if (!path || !readWhole(path, &bytes) || bytes.size() < sizeof(ElfW(Ehdr)))
        return false;
    ElfW(Ehdr) header;
    memcpy(&header, bytes.data(), sizeof header);
#if __SIZEOF_POINTER__ == 8
    const unsigned char ownClass = ELFCLASS64;
#else
    const unsigned char ownClass = ELFCLASS32;
#endif
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ownClass ||
        header.e_shentsize != sizeof(ElfW(Shdr)) ||
        !fits(bytes, header.e_shoff, static_cast<unsigned long long>(header.e_shnum) * sizeof(ElfW(Shdr))))
        return false;

    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (header.e_shnum > 0)
        memcpy(sections.data(), bytes.data() + header.e_shoff, header.e_shnum * sizeof(ElfW(Shdr)));
    auto linkedStrings = [&](const ElfW(Shdr)& section, ElfW(Shdr)* strings) {
        if (section.sh_link >= sections.size())
            return false;
        *strings = sections[section.sh_link];
        return strings->sh_type == SHT_STRTAB && fits(bytes, strings->sh_offset, strings->sh_size) &&
               fits(bytes, section.sh_offset, section.sh_size);
    };

    for (const ElfW(Shdr)& section : sections) {
        ElfW(Shdr) strings;
        if (section.sh_type == SHT_DYNSYM && linkedStrings(section, &strings)) {
            const size_t count = section.sh_size / sizeof(ElfW(Sym));
            for (size_t i = 1; i < count; ++i) {
                ElfW(Sym) symbol;
                memcpy(&symbol, bytes.data() + section.sh_offset + i * sizeof symbol, sizeof symbol);
                if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0)
                    mUndefined.push_back(stringAt(bytes, strings, symbol.st_name));
            }
        } else if (section.sh_type == SHT_DYNAMIC && linkedStrings(section, &strings)) {
            const size_t count = section.sh_size / sizeof(ElfW(Dyn));
            for (size_t i = 0; i < count; ++i) {
                ElfW(Dyn) entry;
                memcpy(&entry, bytes.data() + section.sh_offset + i * sizeof entry, sizeof entry);
                if (entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_NEEDED)
                    mNeeded.push_back(stringAt(bytes, strings, entry.d_un.d_val));
            }
        }
    }
    return true;
}

bool dynamicImports::namesLibrary(const char* prefix) const
{
    for (const std::string& name : mNeeded)
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

bool dynamicImports::leavesUndefined(const char* prefix) const
{
    for (const std::string& name : mUndefined)
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

bool dynamicImports::wantsGlib() const
{
    return namesLibrary("libglib-2.0.so") || leavesUndefined("g_") || wantsGtk2();
}

bool dynamicImports::wantsGtk2() const
{
    return namesLibrary("libgtk-x11-2.0.so") || namesLibrary("libgdk-x11-2.0.so") ||
           leavesUndefined("gtk_") || leavesUndefined("gdk_");
}

}  // namespace kelvo
