/*
 * Reads the first 20 bytes of a file to tell its ELF class, byte order, machine and object type,
 * and builds the same kind of record for the running process from compile-time macros.
 * readElfIdentity tests in a fixed order: a regular file that opens, the ELF magic, a complete
 * head, a known class and byte order. The two 16-bit fields are decoded last, since reading them
 * depends on the byte order. sameCode leaves out the object type, so a library and an executable
 * for one machine count as the same code.
 */
#include "kelvo/elfidentity.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// e_ident (16 bytes), e_type and e_machine: the first 20 bytes of every ELF
// header, 32- or 64-bit alike.
const size_t kHeadBytes = EI_NIDENT + 4;

// Puts the value together byte by byte, so the byte order of the running machine plays no part: 00
// 3e with ELFDATA2MSB and 3e 00 with ELFDATA2LSB both give 62, which is EM_X86_64.
int read16(const unsigned char* p, int data)
{
    return data == ELFDATA2MSB ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
}

} // namespace

std::string elfMachineName(int machine)
{
    switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "AArch64";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC64";
    case EM_SPARC: return "SPARC";
    case EM_SPARCV9: return "SPARC V9";
    case EM_MIPS: return "MIPS";
    case EM_S390: return "S/390";
    case EM_IA_64: return "IA-64";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(machine);
    }
}

std::string elfIdentity::describe() const
{
    std::string s = elfClass == ELFCLASS32 ? "32-bit" : elfClass == ELFCLASS64 ? "64-bit" : "unknown-class";
    s += data == ELFDATA2LSB ? " little-endian " : data == ELFDATA2MSB ? " big-endian " : " ";
    s += elfMachineName(machine);
    switch (type) {
    case ET_DYN: s += " shared object"; break;
    case ET_EXEC: s += " executable"; break;
    case ET_REL: s += " object file"; break;
    case ET_CORE: s += " core file"; break;
    default: s += " file"; break;
    }
    return s;
}

elfIdentity elfIdentity::thisProcess()
{
    elfIdentity id;
    id.elfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    id.data = ELFDATA2MSB;
#else
    id.data = ELFDATA2LSB;
#endif
#if defined(__x86_64__)
    id.machine = EM_X86_64;
#elif defined(__i386__)
    id.machine = EM_386;
#elif defined(__aarch64__)
    id.machine = EM_AARCH64;
#elif defined(__arm__)
    id.machine = EM_ARM;
#elif defined(__riscv)
    id.machine = EM_RISCV;
#elif defined(__powerpc64__)
    id.machine = EM_PPC64;
#else
#error "add this machine's ELF code"
#endif
    // A fixed choice, not read from the running executable; sameCode does not look at it.
    id.type = ET_DYN;
    return id;
}

bool elfIdentity::sameCode(const elfIdentity& other) const
{
    return elfClass == other.elfClass && data == other.data && machine == other.machine;
}

bool elfIdentity::matchesThisProcess() const
{
    return sameCode(thisProcess());
}

elfReadResult readElfIdentity(const std::string& path, elfIdentity* identity, std::string* error)
{
    auto fail = [&](elfReadResult result, const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return result;
    };

    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the S_ISREG test below then turns both away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(elfCannotOpen, strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(elfCannotOpen, "not a regular file");
    }

    unsigned char head[kHeadBytes];
    size_t got = 0;
    while (got < kHeadBytes) {
        ssize_t n = ::read(fd, head + got, kHeadBytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so the error of the read is kept first.
            int saved = errno;
            ::close(fd);
            return fail(elfCannotOpen, strerror(saved));
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);

    // The magic is tested before the length: 10 bytes of plain text are elfNotElf, while 10 bytes
    // that begin with the magic are elfTruncated.
    if (got < SELFMAG || memcmp(head, ELFMAG, SELFMAG) != 0)
        return fail(elfNotElf, "not an ELF file (not a shared library)");
    if (got < kHeadBytes)
        return fail(elfTruncated, "the ELF header is cut short");

    elfIdentity id;
    id.elfClass = head[EI_CLASS];
    id.data = head[EI_DATA];
    if (id.elfClass != ELFCLASS32 && id.elfClass != ELFCLASS64)
        return fail(elfMalformed,
                    "an ELF file of unknown word size (class " + std::to_string(id.elfClass) + ")");
    if (id.data != ELFDATA2LSB && id.data != ELFDATA2MSB)
        return fail(elfMalformed, "an ELF file of unknown byte order (data " + std::to_string(id.data) + ")");
    id.type = read16(head + EI_NIDENT, id.data);
    id.machine = read16(head + EI_NIDENT + 2, id.data);
    // Written only here, so a caller's identity is untouched by any failure.
    if (identity)
        *identity = id;
    return elfReadOk;
}

} // namespace kelvo
