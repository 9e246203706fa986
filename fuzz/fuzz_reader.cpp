// Feeds arbitrary bytes to the message reader through a real pipe and reads
// messages until the stream fails. Every message that comes out is walked
// the way the dispatcher's readers walk payloads, including string reads
// that rely on the zero bytes after each receive buffer.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "wire/messagetransceiver.h"

using namespace kelvo;

// A receive buffer is as large as the first header announces, up to 2 GiB.
// Here larger allocations fail, as malloc may anyway: hostile sizes then take
// the transferNoMemory path instead of mapping and poisoning gigabytes for
// every input.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace {

// The whole input must fit the pipe, so that writing it never blocks.
size_t pipeCapacity(int writeFd)
{
    int size = fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
    if (size < 0)
        size = fcntl(writeFd, F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

unsigned walk(pluginMessage& m)
{
    unsigned sum = static_cast<unsigned>(m.getDataLength());
    void* data = nullptr;
    int length = 0;
    for (int i = 0; m.getDataIndexed(i, &data, &length); ++i)
        sum += static_cast<unsigned>(strlen(static_cast<const char*>(data)));
    int total = m.getDataLength();
    for (int offset = 0; offset <= total; ++offset) {
        sum += m.getUint32(offset) + static_cast<unsigned>(m.getInt16(offset)) +
               static_cast<unsigned>(m.getUint8(offset));
        if (m.isDataContiguous(offset, total))
            sum += 1;
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    size_t capacity = pipeCapacity(fds[1]);
    if (size > capacity)
        size = capacity;
    size_t at = 0;
    while (at < size) {
        ssize_t n = write(fds[1], data + at, size - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    close(fds[1]);

    // Owns the read end from here on; -1: nothing to write to.
    messageTransceiver transceiver(fds[0], -1);
    volatile unsigned sink = 0;
    int count = 0;
    for (;;) {
        pluginMessage* message = nullptr;
        if (transceiver.readMessage(&message, kNoWait) != transferOk)
            break;
        sink = sink + walk(*message);
        // Hold every other id as a waiter would, so that held replies stay
        // queued for the destructor; hand the rest out as the dispatcher does.
        if (++count % 2 == 0)
            transceiver.holdMessageFiltered(msgReturnValue, message->mId);
        pluginMessage* taken = transceiver.getAndRemoveFirstMessage();
        delete taken;
    }
    return 0;
}
