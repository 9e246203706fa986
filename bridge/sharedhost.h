// One plugin host serving every instance of the real plugin in this browser
// process: started with the first instance, shared by the later ones, and
// told to quit when the last one is destroyed. A host that has ended (it
// crashed, or hung past the deadline and was killed) keeps its instances,
// which show what happened, but new instances (a reload) get a fresh host.
//
// The host's requests, and the replies to the requests the bridge sends
// without waiting, arrive while the browser is busy elsewhere: a
// descriptorWatcher wakes the browser's main thread, which serves them
// here. After every call into the connection, look() tells the watcher
// what only the main thread knows: when the open requests' hang deadline
// passes, and whether a message lies read but unserved. A browser without
// NPN_PluginThreadAsyncCall gets no watcher: the instances serve from their
// NPP_HandleEvent calls and timers instead (serve()).
// Every request goes to the browser's own functions for the instance it
// names.
#ifndef KELVO_BRIDGE_SHAREDHOST_H
#define KELVO_BRIDGE_SHAREDHOST_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "bridge/bridgerecord.h"
#include "bridge/descriptorwatcher.h"
#include "kelvo/pluginhost.h"

namespace kelvo {
namespace bridge {

class bridgeInstance;

class sharedHost {
public:
    // The running host, or a fresh one; null with the reason when none can
    // be started.
    static std::shared_ptr<sharedHost> forNewInstance(const bridgeRecord& record, std::string* why);
    ~sharedHost();
    sharedHost(const sharedHost&) = delete;
    sharedHost& operator=(const sharedHost&) = delete;

    browserConnection& connection() { return mHost.connection(); }
    bool ended() const { return mHost.ended(); }

    // An instance id for `instance`; remove() once it is destroyed. With
    // the last one gone the host is told to quit.
    uint16_t add(bridgeInstance* instance);
    void remove(uint16_t id);
    // An instance's NPP carries wake-ups from now on (see bridgeInstance).
    void instanceReady();

    // Serves what the host sent, without waiting.
    void serve();
    // Waits up to `ms` for anything from the host and serves it.
    void serveWithin(int ms);
    // After a call into the connection: the watcher's deadline and kick.
    void look();

private:
    sharedHost() = default;
    bool start(const bridgeRecord& record, std::string* why);
    void installHandlers();
    // The watcher's wake-ups go with the NPP of an instance that is there.
    void postWakeUpsWithAnInstance();
    bridgeInstance* find(uint16_t id) const;

    pluginHost mHost;
    int mDeadlineMs = bridgeRecord::kDefaultDeadlineMs;
    std::unique_ptr<descriptorWatcher> mWatcher;
    std::map<uint16_t, bridgeInstance*> mInstances;
    uint16_t mNextId = 1;
};

} // namespace bridge
} // namespace kelvo

#endif
