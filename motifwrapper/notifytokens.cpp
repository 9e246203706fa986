/*
 * Maps 32-bit tokens to pointers and their owners in a singly linked list. Issuing adds an entry
 * at the head, lookups walk the list unchanged, and releasing a token or an owner unlinks entries.
 * The stored pointers are never dereferenced or freed here.
 */
#include "motifwrapper/notifytokens.h"

#include <new>

namespace kelvo {

notifyTokens::notifyTokens() : mEntries(nullptr), mNextToken(1) {}

notifyTokens::~notifyTokens()
{
    while (mEntries) {
        entry* next = mEntries->mNext;
        delete mEntries;
        mEntries = next;
    }
}

uint32_t notifyTokens::issue(void* ptr, const void* owner)
{
    if (!ptr)
        return 0;
    // Skip 0 and any token still in use after the counter wrapped.
    uint32_t token = mNextToken;
    // Null pointers get no entry, so a non-null lookup() means the token is taken. After
    // 4294967295 the counter holds 0, and the next search starts at 1.
    while (token == 0 || lookup(token))
        ++token;
    entry* e = new (std::nothrow) entry{mEntries, token, ptr, owner};
    if (!e)
        return 0;
    mEntries = e;
    mNextToken = token + 1;
    return token;
}

void* notifyTokens::lookup(uint32_t token) const
{
    if (token == 0)
        return nullptr;
    for (entry* e = mEntries; e; e = e->mNext)
        if (e->mToken == token)
            return e->mPointer;
    return nullptr;
}

const void* notifyTokens::ownerOf(uint32_t token) const
{
    for (entry* e = mEntries; e; e = e->mNext)
        if (token != 0 && e->mToken == token)
            return e->mOwner;
    return nullptr;
}

void notifyTokens::release(uint32_t token)
{
    // link addresses the pointer that leads to the entry, so the head unlinks like any other.
    for (entry** link = &mEntries; *link; link = &(*link)->mNext) {
        if ((*link)->mToken == token) {
            entry* gone = *link;
            *link = gone->mNext;
            delete gone;
            return;
        }
    }
}

void notifyTokens::releaseOwner(const void* owner)
{
    entry** link = &mEntries;
    while (*link) {
        if ((*link)->mOwner == owner) {
            entry* gone = *link;
            *link = gone->mNext;
            // link stays put: it already leads to the successor, which may have the same owner.
            delete gone;
        } else {
            link = &(*link)->mNext;
        }
    }
}

} // namespace kelvo
