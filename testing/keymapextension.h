// Keys that the X server's keyboard map may lack (Xvfb has no keycode for
// many of them), added for the tests that press them.
#ifndef KELVO_TESTING_KEYMAPEXTENSION_H
#define KELVO_TESTING_KEYMAPEXTENSION_H

#include <stddef.h>

#include <vector>

#include <X11/Xlib.h>

namespace kelvo {

// A key a test presses, by name for its messages.
struct keyCase {
    const char* name;
    KeySym keysym;
};

// A keycode's first keysym and, unless NoSymbol, its second one (the keypad
// keys with the keysym Num Lock gives them).
struct keyNeed {
    KeySym first;
    KeySym second; // NoSymbol: any
};

// Appends each of `keys` as a need of its first keysym alone.
template <size_t N>
void addKeys(std::vector<keyNeed>* needs, const keyCase (&keys)[N])
{
    for (const keyCase& k : keys)
        needs->push_back({k.keysym, NoSymbol});
}

// The first keycode whose first keysym is `first` (and whose second is
// `second`, unless that is NoSymbol); 0 when there is none.
KeyCode keycodeWithFirstKeysym(Display* d, KeySym first, KeySym second = NoSymbol);

// Gives each of `needs` that has no keycode yet one of its own (only the first
// keysym decides), taking keycodes that carry nothing or only vendor media
// keysyms. Done under a server grab and only ever adding, so that test
// programs sharing the server end up with the same map. Keys that find no
// spare keycode are left out; the test that needs one says so.
void provideKeys(Display* d, const std::vector<keyNeed>& needs);

} // namespace kelvo

#endif
