// The frame writer: the chunks it cuts a message into, and its writes to a
// real pipe or socket that never block, whether the other end reads slowly,
// writes meanwhile, stops taking anything or has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser/framewriter.h"
#include "testing/bytevectors.h"
#include "wire/framedecoder.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

TEST(FrameWriterChunks, PiecesAreTheEncodedMessageWithThePayloadInPlace)
{
    const size_t max = frameDecoder::kMaxChunkPayload;
    struct {
        size_t size;
        size_t pieces;
    } cases[] = {{0, 1}, {1, 2}, {max - 1, 2}, {max, 2}, {max + 1, 4}, {3 * max + 7, 8}};
    frameWriter w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const byteVector payload = pattern(c.size);
        ASSERT_EQ(w.cut(85, 4711, payload), c.pieces);
        byteVector joined;
        for (const struct iovec& v : w.pieces()) {
            const uint8_t* base = static_cast<const uint8_t*>(v.iov_base);
            joined.insert(joined.end(), base, base + v.iov_len);
        }
        EXPECT_EQ(joined, encodeMessage(85, 4711, payload));
        // Every second piece is the payload itself, not a copy of it.
        for (size_t i = 1; i < w.pieces().size(); i += 2) {
            const uint8_t* base = static_cast<const uint8_t*>(w.pieces()[i].iov_base);
            EXPECT_GE(base, payload.data());
            EXPECT_LE(base + w.pieces()[i].iov_len, payload.data() + payload.size());
        }
    }
}

// One direction of a pipe or of a socket pair; the writer's end does not
// block, as the connection makes it.
struct channel {
    int reader = -1;
    int writer = -1;
    bool socket = false;

    explicit channel(bool asSocket) : socket(asSocket)
    {
        int fds[2];
        if (asSocket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            reader = fds[0];
            writer = fds[1];
        } else {
            EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
            reader = fds[0];
            writer = fds[1];
        }
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    }
    ~channel()
    {
        closeReader();
        if (writer >= 0)
            close(writer);
    }
    void closeReader()
    {
        if (reader >= 0)
            close(reader);
        reader = -1;
    }
    // Everything readable now, into the decoder.
    size_t drainInto(frameDecoder& d)
    {
        size_t total = 0;
        uint8_t buffer[8192];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) {
            d.feed(buffer, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
        return total;
    }
};

// A wait whose every step is counted, and which can drain the output (a
// slow reader), answer from an input, give up or find the host gone.
struct scriptedWait : frameWriter::wait {
    channel* output = nullptr; // drained at each slice when set
    frameDecoder* decoder = nullptr;
    int input = -1;         // offered for reading meanwhile
    long long sliceMs = 20; // negative: give up
    bool there = true;
    int progress = 0, slices = 0, inputs = 0, checks = 0;
    size_t drainedBeforeInput = 0;
    size_t drained = 0;

    void progressed() override { ++progress; }
    long long slice() override
    {
        ++slices;
        if (output && decoder && (input < 0 || inputs > 0))
            drained += output->drainInto(*decoder);
        return sliceMs;
    }
    int inputFd() override { return input; }
    bool takeInput() override
    {
        char buffer[64];
        while (read(input, buffer, sizeof buffer) > 0)
            ++inputs;
        drainedBeforeInput = drained;
        return false;
    }
    bool stillThere() override
    {
        ++checks;
        return there;
    }
};

class FrameWriterWrite : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

INSTANTIATE_TEST_SUITE_P(Transport, FrameWriterWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "socketpair" : "pipes");
                         });

TEST_P(FrameWriterWrite, MessageLargerThanTheBufferGoesOutWholeToASlowReader)
{
    channel out(GetParam());
    frameWriter w;
    w.setDescriptor(out.writer, out.socket);
    frameDecoder decoder;
    scriptedWait wait;
    wait.output = &out;
    wait.decoder = &decoder;
    const byteVector payload = pattern(1 << 20);
    ASSERT_EQ(w.write(85, 9, payload, wait), transferOk);
    out.drainInto(decoder);
    hostRequest got;
    ASSERT_EQ(decoder.next(&got), frameDecoder::message);
    EXPECT_EQ(got.type, 85);
    EXPECT_EQ(got.id, 9);
    EXPECT_EQ(got.payload, payload);
    // It waited for room rather than blocking in a write.
    EXPECT_GT(wait.slices, 0);
    EXPECT_GT(wait.progress, 1);
}

TEST_P(FrameWriterWrite, WhatTheHostWritesMeanwhileIsTakenInBeforeItReads)
{
    channel out(GetParam());
    channel in(GetParam());
    ASSERT_EQ(::write(in.writer, "host", 4), 4);
    frameWriter w;
    w.setDescriptor(out.writer, out.socket);
    frameDecoder decoder;
    scriptedWait wait;
    wait.output = &out;
    wait.decoder = &decoder;
    wait.input = in.reader;
    // This "host" reads nothing until the browser has read what it wrote.
    ASSERT_EQ(w.write(85, 1, pattern(1 << 20), wait), transferOk);
    EXPECT_GT(wait.inputs, 0);
    EXPECT_EQ(wait.drainedBeforeInput, 0u);
}

TEST_P(FrameWriterWrite, AHostThatTakesNothingEndsTheWriteAsItsWaitDecides)
{
    struct {
        long long sliceMs;
        bool there;
        int result;
    } cases[] = {{-1, true, transferTimeout}, {5, false, transferClosed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        channel out(GetParam());
        frameWriter w;
        w.setDescriptor(out.writer, out.socket);
        scriptedWait wait;
        wait.sliceMs = c.sliceMs;
        wait.there = c.there;
        EXPECT_EQ(w.write(85, 1, pattern(4 << 20), wait), c.result);
        EXPECT_EQ(wait.checks, c.sliceMs < 0 ? 0 : 1);
        EXPECT_FALSE(w.takeBrokenPipe());
    }
}

TEST_P(FrameWriterWrite, APeerThatHasGoneIsABrokenPipeOnce)
{
    channel out(GetParam());
    out.closeReader();
    frameWriter w;
    w.setDescriptor(out.writer, out.socket);
    scriptedWait wait;
    EXPECT_EQ(w.write(85, 1, pattern(10), wait), transferClosed);
    EXPECT_TRUE(w.takeBrokenPipe());
    EXPECT_FALSE(w.takeBrokenPipe());
    EXPECT_EQ(wait.slices, 0);
}

} // namespace
