// Which instances have a handler of one of their host requests running now
// (innermost last), and the destroys of such instances that wait until no
// handler of theirs runs: the plugin is inside a call that waits for the
// browser's answer, and its instance must outlive that call.
#ifndef KELVO_BROWSER_DESTROYDEFERRAL_H
#define KELVO_BROWSER_DESTROYDEFERRAL_H

#include <stdint.h>

#include <vector>

namespace kelvo {

class destroyDeferral {
public:
    // Around the handler of a request of `instance` (-1 for one without).
    void enter(int instance) { mServing.push_back(instance); }
    void leave() { mServing.pop_back(); }
    bool serving(uint16_t instance) const;

    // Asked for while a handler of the instance runs; once each.
    void defer(uint16_t instance);
    bool deferred(uint16_t instance) const;
    bool anyDeferred() const { return !mDeferred.empty(); }
    // The first deferred destroy that no running handler holds back, taken
    // off the list; false when there is none.
    bool takeReady(uint16_t* instance);
    // A new host: nothing is deferred.
    void clear() { mDeferred.clear(); }

private:
    std::vector<int> mServing;
    std::vector<uint16_t> mDeferred;
};

} // namespace kelvo

#endif
