// Reads a library's needed entries and undefined dynamic symbols through its
// section headers: the dynamic symbol table, the dynamic section and the
// string table each of them links to.
#include "dynamicimports.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// The file is read in the pieces that are needed (the header, the section
// headers, the tables): plugin libraries run to megabytes, and a host whose
// plugin asks for nothing should not pay for reading all of one.
class elfFile {
public:
    explicit elfFile(const char* path) : mFd(path ? open(path, O_RDONLY | O_CLOEXEC) : -1)
    {
        struct stat info;
        if (mFd >= 0 && fstat(mFd, &info) == 0 && S_ISREG(info.st_mode))
            mSize = static_cast<unsigned long long>(info.st_size);
    }
    ~elfFile()
    {
        if (mFd >= 0)
            close(mFd);
    }
    elfFile(const elfFile&) = delete;
    elfFile& operator=(const elfFile&) = delete;

    bool read(unsigned long long offset, unsigned long long size, void* into) const
    {
        if (mFd < 0 || offset > mSize || size > mSize - offset)
            return false;
        unsigned char* at = static_cast<unsigned char*>(into);
        while (size > 0) {
            const ssize_t n = pread(mFd, at, static_cast<size_t>(size), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += n;
            offset += static_cast<unsigned long long>(n);
            size -= static_cast<unsigned long long>(n);
        }
        return true;
    }
    bool read(const ElfW(Shdr)& section, std::vector<char>* bytes) const
    {
        bytes->resize(static_cast<size_t>(section.sh_size));
        return read(section.sh_offset, section.sh_size, bytes->data());
    }

private:
    int mFd;
    unsigned long long mSize = 0;
};

std::string stringAt(const std::vector<char>& table, unsigned long long index)
{
    if (index >= table.size())
        return std::string();
    return std::string(table.data() + index, strnlen(table.data() + index, table.size() - index));
}

} // namespace

bool dynamicImports::read(const char* path)
{
    mNeeded.clear();
    mUndefined.clear();
    elfFile file(path);
    ElfW(Ehdr) header;
    if (!file.read(0, sizeof header, &header))
        return false;
#if __SIZEOF_POINTER__ == 8
    const unsigned char ownClass = ELFCLASS64;
#else
    const unsigned char ownClass = ELFCLASS32;
#endif
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ownClass ||
        header.e_shentsize != sizeof(ElfW(Shdr)))
        return false;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!file.read(header.e_shoff, sections.size() * sizeof(ElfW(Shdr)), sections.data()))
        return false;

    for (const ElfW(Shdr)& section : sections) {
        if (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC)
            continue;
        if (section.sh_link >= sections.size() || sections[section.sh_link].sh_type != SHT_STRTAB)
            continue;
        std::vector<char> table;
        std::vector<char> strings;
        if (!file.read(section, &table) || !file.read(sections[section.sh_link], &strings))
            continue;
        if (section.sh_type == SHT_DYNSYM) {
            const size_t count = table.size() / sizeof(ElfW(Sym));
            for (size_t i = 1; i < count; ++i) {
                ElfW(Sym) symbol;
                memcpy(&symbol, table.data() + i * sizeof symbol, sizeof symbol);
                if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0)
                    mUndefined.push_back(stringAt(strings, symbol.st_name));
            }
        } else {
            const size_t count = table.size() / sizeof(ElfW(Dyn));
            for (size_t i = 0; i < count; ++i) {
                ElfW(Dyn) entry;
                memcpy(&entry, table.data() + i * sizeof entry, sizeof entry);
                if (entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_NEEDED)
                    mNeeded.push_back(stringAt(strings, entry.d_un.d_val));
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
