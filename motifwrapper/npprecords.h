// The NPP records of the plugin's instances. The plugin knows an instance
// by the address of its record only, on its own threads too, and a thread
// may name an instance long after it has gone (a call it posts late,
// asyncCallQueue): so an address is never handed out twice in the life of
// the process, and a late call finds no instance instead of the one that
// would otherwise have been given the freed record.
//
// The records come from address space mapped for them and never unmapped.
// A page whose records have all been handed out and given back returns its
// memory to the system and reads as zeros from then on, so that a plugin
// thread that still reads its old record sees null pointers in it. What is
// kept is a little address space: a megabyte for every 65,536 instances
// made (131,072 on i386).
#ifndef KELVO_NPPRECORDS_H
#define KELVO_NPPRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "npapi/npapi.h"

namespace kelvo {

class nppRecords {
public:
    constexpr nppRecords() : mChunks(nullptr) {}
    // The bookkeeping goes; the address space stays mapped, as a thread of
    // the plugin may still read its record while the process ends.
    ~nppRecords();
    nppRecords(const nppRecords&) = delete;
    nppRecords& operator=(const nppRecords&) = delete;

    // A record with null pdata and ndata at an address never handed out
    // before; null when no memory or address space is left.
    NPP take();
    // The record of an instance that has gone. Its address is not handed
    // out again; one that take() did not hand out, or one given back
    // already, is ignored.
    void give(NPP record);

    static const size_t kPageBytes = 4096;
    static const size_t kPagesPerChunk = 256;
    static const size_t kRecordsPerPage = kPageBytes / sizeof(NPP_t);
    static const size_t kRecordsPerChunk = kRecordsPerPage * kPagesPerChunk;

private:
    // One mapping, kept on the list while it hands out records or has some
    // out; the first on the list is the one that hands them out.
    struct chunk {
        unsigned char* base;
        size_t handedOut;
        size_t live;
        uint16_t livePerPage[kPagesPerChunk];
        // A bit for each record that is out.
        uint64_t out[kRecordsPerChunk / 64];
        chunk* next;
    };

    chunk* newChunk();
    // The page's memory goes back; its addresses stay ours.
    static void releasePage(chunk* c, size_t page);

    chunk* mChunks;
};

extern nppRecords instanceRecords;

} // namespace kelvo

#endif
