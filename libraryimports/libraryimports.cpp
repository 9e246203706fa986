// Needed entries and undefined dynamic symbols through the section headers,
// for either ELF class: the dynamic symbol table, the dynamic section and the
// string table each of them links to. The file is mapped and only those
// pages are read; nothing of it stays in memory afterwards (the host reads
// every plugin it loads this way).
#include "libraryimports/libraryimports.h"

#include <elf.h>
#include <fcntl.h>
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

} // namespace

// A read-only mapping of the whole file, gone with the object.
class mappedFile {
public:
    explicit mappedFile(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        // S_ISREG turns away directories and devices, and the size test turns away empty files,
        // which mmap refuses. After any failure mBytes stays null and fits() answers false for
        // every range, so callers need no separate check that the file opened.
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* at = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                mBytes = static_cast<const char*>(at);
                mSize = static_cast<size_t>(info.st_size);
            }
        }
        // A mapping outlives its descriptor, so this closes it whether or not mmap succeeded.
        if (fd >= 0)
            close(fd);
    }
    ~mappedFile()
    {
        if (mBytes)
            munmap(const_cast<char*>(mBytes), mSize);
    }
    // A copy would unmap the same pages a second time.
    mappedFile(const mappedFile&) = delete;
    mappedFile& operator=(const mappedFile&) = delete;

    const char* data() const { return mBytes; }
    size_t size() const { return mSize; }
    bool fits(unsigned long long offset, unsigned long long size) const
    {
        // The size is compared with what is left after the offset, since offset + size could wrap
        // with values taken from the file. With mSize 100, offset 96 and size 8, 8 <= 4 fails. The
        // offset test must come first, or the subtraction would wrap.
        return mBytes && offset <= mSize && size <= mSize - offset;
    }
    template <class T>
    T recordAt(unsigned long long offset) const
    {
        // Copied out because a record may lie at any alignment in the file. Nothing is checked
        // here: the caller must have passed the range through fits().
        T record;
        memcpy(&record, mBytes + offset, sizeof record);
        return record;
    }

private:
    const char* mBytes = nullptr;
    size_t mSize = 0;
};

bool libraryImports::read(const std::string& path)
{
    // Cleared first, so one object can read several files; after a false return all three flags
    // are false.
    mGlib = mGtk2 = mPlugs = false;
    const mappedFile bytes(path);
    if (!bytes.fits(0, EI_NIDENT) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes.data()[EI_DATA] != ELFDATA2LSB)
        return false;
    if (bytes.data()[EI_CLASS] == ELFCLASS64)
        return readClass<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(bytes);
    if (bytes.data()[EI_CLASS] == ELFCLASS32)
        return readClass<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(bytes);
    return false;
}

// The two ELF classes share field names but differ in field widths and order, so one body serves
// both through its record types.
template <class Header, class Section, class Symbol, class Dynamic>
bool libraryImports::readClass(const mappedFile& bytes)
{
    if (!bytes.fits(0, sizeof(Header)))
        return false;
    const Header header = bytes.recordAt<Header>(0);
    if (header.e_shentsize != sizeof(Section) ||
        !bytes.fits(header.e_shoff, static_cast<unsigned long long>(header.e_shnum) * sizeof(Section)))
        return false;
    auto section = [&](size_t i) { return bytes.recordAt<Section>(header.e_shoff + i * sizeof(Section)); };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Section s = section(i);
        // section() checks no index, so sh_link has to be below e_shnum before it is followed.
        if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= header.e_shnum)
            continue;
        const Section strings = section(s.sh_link);
        // The closing NUL guarantees that a name starting inside the table also ends inside it,
        // which the string comparisons rely on. The zero-size test keeps sh_size - 1 from
        // wrapping. An unusable table is skipped without failing the read.
        if (strings.sh_type != SHT_STRTAB || strings.sh_size == 0 || !bytes.fits(s.sh_offset, s.sh_size) ||
            !bytes.fits(strings.sh_offset, strings.sh_size) ||
            bytes.data()[strings.sh_offset + strings.sh_size - 1] != '\0')
            continue;
        const char* names = bytes.data() + strings.sh_offset;
        if (s.sh_type == SHT_DYNSYM) {
            // Entry 0 is ELF's reserved null symbol. The division ignores a partial record at the
            // end: 100 bytes of 24-byte symbols give k = 1 to 3.
            for (size_t k = 1; k < s.sh_size / sizeof(Symbol); ++k) {
                const Symbol symbol = bytes.recordAt<Symbol>(s.sh_offset + k * sizeof(Symbol));
                if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 && symbol.st_name < strings.sh_size)
                    noteUndefined(names + symbol.st_name);
            }
        } else {
            for (size_t k = 0; k < s.sh_size / sizeof(Dynamic); ++k) {
                const Dynamic entry = bytes.recordAt<Dynamic>(s.sh_offset + k * sizeof(Dynamic));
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
    // Prefixes, so that a versioned name such as libglib-2.0.so.0 matches.
    if (startsWith(name, "libglib-2.0.so"))
        mGlib = true;
    if (startsWith(name, "libgtk-x11-2.0.so") || startsWith(name, "libgdk-x11-2.0.so"))
        mGtk2 = true;
}

void libraryImports::noteUndefined(const char* name)
{
    if (startsWith(name, "g_"))
        mGlib = true;
    if (startsWith(name, "gtk_") || startsWith(name, "gdk_"))
        mGtk2 = true;
    // These names also match "gtk_" above, so a library that makes plugs counts as GTK2 too.
    if (strcmp(name, "gtk_plug_new") == 0 || strcmp(name, "gtk_plug_construct") == 0)
        mPlugs = true;
}

std::string libraryImports::toolkit() const
{
    // Asked before glib(), which is also true for every GTK2 library and would hide this answer.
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

} // namespace kelvo
