// Reads a library's needed entries and undefined dynamic symbols through its
// section headers: the dynamic symbol table, the dynamic section and the
// string table each of them links to. The file is mapped and only those
// pages are read; nothing of it stays in the host's memory afterwards.
#include "dynamicimports.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

bool startsWith(const char* name, const char* prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// A read-only mapping of the whole file, gone with the object.
class mappedFile {
public:
    explicit mappedFile(const char* path)
    {
        // A null path yields -1, like a failed open, so the mapping stays empty and at() answers
        // null for every request.
        const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        struct stat info;
        // mmap rejects a zero length, so an empty file is left unmapped.
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* at = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                mBytes = static_cast<const unsigned char*>(at);
                mSize = static_cast<size_t>(info.st_size);
            }
        }
        // The mapping outlives its descriptor, so closing here is fine on success and failure
        // alike.
        if (fd >= 0)
            close(fd);
    }
    ~mappedFile()
    {
        if (mBytes)
            munmap(const_cast<unsigned char*>(mBytes), mSize);
    }
    // A copy would unmap the same pages a second time.
    mappedFile(const mappedFile&) = delete;
    mappedFile& operator=(const mappedFile&) = delete;

    // The bytes at [offset, offset + size), or null when they are not all there.
    const unsigned char* at(unsigned long long offset, unsigned long long size) const
    {
        // Subtracting after the offset test avoids the overflow that offset + size could have.
        // With 100 bytes mapped, offset 90 and size 20 fail because 20 > 10.
        if (!mBytes || offset > mSize || size > mSize - offset)
            return nullptr;
        return mBytes + offset;
    }

private:
    const unsigned char* mBytes = nullptr;
    size_t mSize = 0;
};

} // namespace

bool dynamicImports::read(const char* path)
{
    // Cleared first, so a reused object carries nothing over and a false return leaves both
    // answers false.
    mGlib = false;
    mGtk2 = false;
    mappedFile file(path);
    ElfW(Ehdr) header;
    const unsigned char* start = file.at(0, sizeof header);
    if (!start)
        return false;
    memcpy(&header, start, sizeof header);
#if __SIZEOF_POINTER__ == 8
    const unsigned char ownClass = ELFCLASS64;
#else
    const unsigned char ownClass = ELFCLASS32;
#endif
    // The entry size must match because section() steps through the table by sizeof(ElfW(Shdr)).
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ownClass ||
        header.e_shentsize != sizeof(ElfW(Shdr)))
        return false;
    const unsigned char* table = file.at(header.e_shoff, header.e_shnum * sizeof(ElfW(Shdr)));
    if (!table)
        return false;
    // Copies the header out, since file offsets need not be aligned for the struct. The index must
    // be below e_shnum: only that range was checked.
    auto section = [&](size_t index) {
        ElfW(Shdr) s;
        memcpy(&s, table + index * sizeof s, sizeof s);
        return s;
    };

    for (size_t i = 0; i < header.e_shnum; ++i) {
        const ElfW(Shdr) s = section(i);
        if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= header.e_shnum)
            continue;
        const ElfW(Shdr) strings = section(s.sh_link);
        const unsigned char* entries = file.at(s.sh_offset, s.sh_size);
        const char* names = reinterpret_cast<const char*>(file.at(strings.sh_offset, strings.sh_size));
        // The closing null byte guarantees that a name starting anywhere inside the table also
        // ends inside it. The size test comes first, as an empty table has no last byte.
        if (strings.sh_type != SHT_STRTAB || !entries || !names || strings.sh_size == 0 ||
            names[strings.sh_size - 1] != '\0')
            continue;
        if (s.sh_type == SHT_DYNSYM) {
            // Entry 0 is ELF's reserved null symbol. The division drops a partial record at the
            // end: 80 bytes of 24-byte symbols give entries 1 and 2.
            for (size_t k = 1; k < s.sh_size / sizeof(ElfW(Sym)); ++k) {
                ElfW(Sym) symbol;
                memcpy(&symbol, entries + k * sizeof symbol, sizeof symbol);
                if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 && symbol.st_name < strings.sh_size)
                    noteUndefined(names + symbol.st_name);
            }
        } else {
            for (size_t k = 0; k < s.sh_size / sizeof(ElfW(Dyn)); ++k) {
                ElfW(Dyn) entry;
                memcpy(&entry, entries + k * sizeof entry, sizeof entry);
                // DT_NULL ends the array; the section may hold unused entries after it.
                if (entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size)
                    noteNeeded(names + entry.d_un.d_val);
            }
        }
    }
    // Also reached when no section was usable; both flags are then still false.
    return true;
}

// Flags are only ever set here, so the order of sections and entries does not matter. Matching by
// prefix accepts any version suffix, such as libglib-2.0.so.0.
void dynamicImports::noteNeeded(const char* name)
{
    if (startsWith(name, "libglib-2.0.so"))
        mGlib = true;
    if (startsWith(name, "libgtk-x11-2.0.so") || startsWith(name, "libgdk-x11-2.0.so"))
        mGtk2 = true;
}

// "gtk_init" does not begin with "g_", so it sets mGtk2 alone; wantsGlib() still answers true
// through wantsGtk2().
void dynamicImports::noteUndefined(const char* name)
{
    if (startsWith(name, "g_"))
        mGlib = true;
    if (startsWith(name, "gtk_") || startsWith(name, "gdk_"))
        mGtk2 = true;
}

}  // namespace kelvo
