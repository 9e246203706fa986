// notifyData travels as 32 bits but pointers are 64 bits here. Each pointer a
// plugin hands to a notify request gets a 32-bit token; a token the browser
// echoes back maps to exactly that pointer, and a token never issued maps to
// null, so the browser cannot make the host hand the plugin a pointer of its
// choosing.
#ifndef KELVO_NOTIFYTOKENS_H
#define KELVO_NOTIFYTOKENS_H

#include <stdint.h>

namespace kelvo {

class notifyTokens {
public:
    notifyTokens();
    ~notifyTokens();
    notifyTokens(const notifyTokens&) = delete;
    notifyTokens& operator=(const notifyTokens&) = delete;

    // Token for ptr on behalf of owner (an instance); 0 for a null pointer.
    // Returns 0 as well when no entry can be made.
    uint32_t issue(void* ptr, const void* owner);
    // The pointer behind a token the host issued; null for 0 or any other.
    void* lookup(uint32_t token) const;
    // The instance a token was issued for; null for an unknown token.
    const void* ownerOf(uint32_t token) const;
    void release(uint32_t token);
    void releaseOwner(const void* owner);

private:
    struct entry {
        entry* mNext;
        uint32_t mToken;
        void* mPointer;
        const void* mOwner;
    };
    entry* mEntries;
    uint32_t mNextToken;
};

} // namespace kelvo

#endif
