// Build tool for the tests: copies a library and rewrites its ELF word size
// and machine, which makes a library of another architecture as far as its
// header says (the only part the load check reads of such a file).
//
//   retargetelf IN OUT CLASS MACHINE     e.g. 1 3 for 32-bit i386
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: retargetelf IN OUT CLASS MACHINE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E') {
        fprintf(stderr, "retargetelf: %s is not an ELF file\n", argv[1]);
        return 1;
    }
    const int machine = atoi(argv[4]);
    bytes[4] = static_cast<char>(atoi(argv[3])); // EI_CLASS
    // e_machine, little-endian as the file is.
    bytes[18] = static_cast<char>(machine & 0xff);
    bytes[19] = static_cast<char>(machine >> 8);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
