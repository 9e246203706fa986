#include "testing/keymapextension.h"

namespace kelvo {

namespace {

bool isVendorKeysym(KeySym k)
{
    return k >= 0x1008FF00 && k <= 0x1008FFFF;
}

} // namespace

KeyCode keycodeWithFirstKeysym(Display* d, KeySym first, KeySym second)
{
    int minKc, maxKc, per;
    XDisplayKeycodes(d, &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    KeyCode found = 0;
    for (int kc = minKc; kc <= maxKc && !found; kc++) {
        const KeySym* r = map + (kc - minKc) * per;
        if (r[0] == first && (second == NoSymbol || (per > 1 && r[1] == second)))
            found = static_cast<KeyCode>(kc);
    }
    XFree(map);
    return found;
}

void provideKeys(Display* d, const std::vector<keyNeed>& needs)
{
    int minKc, maxKc, per;
    XDisplayKeycodes(d, &minKc, &maxKc);
    XGrabServer(d);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    auto row = [&](int kc) { return map + (kc - minKc) * per; };
    auto spare = [&](int kc) {
        for (int c = 0; c < per; c++)
            if (row(kc)[c] != NoSymbol && !isVendorKeysym(row(kc)[c]))
                return false;
        return true;
    };
    int candidate = maxKc;
    for (const keyNeed& need : needs) {
        bool present = false;
        for (int kc = minKc; kc <= maxKc && !present; kc++)
            present =
                row(kc)[0] == need.first && (need.second == NoSymbol || (per > 1 && row(kc)[1] == need.second));
        if (present)
            continue;
        while (candidate >= minKc && !spare(candidate))
            candidate--;
        if (candidate < minKc)
            break; // the test that needs the key reports it
        KeySym* r = row(candidate);
        for (int c = 0; c < per; c++)
            r[c] = NoSymbol;
        r[0] = need.first;
        if (per > 1)
            r[1] = need.second;
        XChangeKeyboardMapping(d, candidate, per, r, 1);
        candidate--;
    }
    XUngrabServer(d);
    XSync(d, False);
    XFree(map);
}

} // namespace kelvo
