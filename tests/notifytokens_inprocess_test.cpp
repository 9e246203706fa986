// The table that carries 64-bit notify pointers through the protocol's 32-bit
// field.
#include <gtest/gtest.h>

#include <stdint.h>

#include "motifwrapper/notifytokens.h"

using namespace kelvo;

namespace {

void* pointerAt(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

int ownerA;
int ownerB;

TEST(NotifyTokens, NullPointerTravelsAsZeroAndZeroMapsToNull)
{
    notifyTokens tokens;
    EXPECT_EQ(tokens.issue(nullptr, &ownerA), 0u);
    EXPECT_EQ(tokens.lookup(0), nullptr);
    EXPECT_EQ(tokens.ownerOf(0), nullptr);
}

TEST(NotifyTokens, PointersAbove4GiBComeBackUnchanged)
{
    notifyTokens tokens;
    const uintptr_t values[] = {0x1, 0xffffffffu, 0x100000000ull, 0x7fffdeadbeefull, 0xffffffffffffffffull};
    uint32_t issued[5];
    for (int i = 0; i < 5; ++i) {
        issued[i] = tokens.issue(pointerAt(values[i]), &ownerA);
        EXPECT_NE(issued[i], 0u);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tokens.lookup(issued[i]), pointerAt(values[i]));
        EXPECT_EQ(tokens.ownerOf(issued[i]), &ownerA);
        for (int j = 0; j < i; ++j)
            EXPECT_NE(issued[i], issued[j]);
    }
}

TEST(NotifyTokens, TokensNeverIssuedMapToNull)
{
    notifyTokens tokens;
    uint32_t token = tokens.issue(pointerAt(0x1234), &ownerA);
    for (uint32_t probe : {token + 1, token + 1000, 0xffffffffu, token ^ 0x80000000u})
        EXPECT_EQ(tokens.lookup(probe), nullptr) << probe;
}

TEST(NotifyTokens, ReleaseForgetsOnlyThatToken)
{
    notifyTokens tokens;
    uint32_t first = tokens.issue(pointerAt(0x10), &ownerA);
    uint32_t second = tokens.issue(pointerAt(0x20), &ownerA);
    tokens.release(first);
    EXPECT_EQ(tokens.lookup(first), nullptr);
    EXPECT_EQ(tokens.lookup(second), pointerAt(0x20));
    tokens.release(first); // twice is harmless
    EXPECT_EQ(tokens.lookup(second), pointerAt(0x20));
}

TEST(NotifyTokens, ReleaseOwnerDropsEveryTokenOfThatOwnerOnly)
{
    notifyTokens tokens;
    uint32_t a1 = tokens.issue(pointerAt(0x10), &ownerA);
    uint32_t b1 = tokens.issue(pointerAt(0x20), &ownerB);
    uint32_t a2 = tokens.issue(pointerAt(0x30), &ownerA);
    tokens.releaseOwner(&ownerA);
    EXPECT_EQ(tokens.lookup(a1), nullptr);
    EXPECT_EQ(tokens.lookup(a2), nullptr);
    EXPECT_EQ(tokens.lookup(b1), pointerAt(0x20));
    EXPECT_EQ(tokens.ownerOf(b1), &ownerB);
}

TEST(NotifyTokens, SamePointerIssuedTwiceGetsTwoTokens)
{
    // Two outstanding requests may carry the same notify pointer; each is
    // notified once and must find its pointer.
    notifyTokens tokens;
    uint32_t t1 = tokens.issue(pointerAt(0x99), &ownerA);
    uint32_t t2 = tokens.issue(pointerAt(0x99), &ownerA);
    EXPECT_NE(t1, t2);
    tokens.release(t1);
    EXPECT_EQ(tokens.lookup(t2), pointerAt(0x99));
}

} // namespace
