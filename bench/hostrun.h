// One running host of the benchmark and the connection to it, with the
// calls every measurement makes of it (an instance with the sink plugin's
// type, a stream into it) and a failure line for each that goes wrong.
#ifndef KELVO_BENCH_HOSTRUN_H
#define KELVO_BENCH_HOSTRUN_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "bench/benchconfig.h"
#include "kelvo/browserconnection.h"
#include "kelvo/hostprocess.h"

namespace kelvo {

class hostRun {
public:
    // A fresh host on `kind`, up to its handshake; toHandshake and inStart
    // (when given) get the seconds to the handshake and those spent in
    // hostProcess::start().
    bool start(const benchConfig& config, hostLaunch::transport kind, double* toHandshake = nullptr,
               double* inStart = nullptr);
    bool newInstance(uint16_t id, const std::vector<embedParameter>& parameters = {});
    bool destroyInstance(uint16_t id);
    bool newStream(uint16_t instanceId, uint16_t streamId);
    // msgQuit, and the host's clean exit.
    bool stop();

    browserConnection& connection() { return *mConnection; }
    pid_t pid() const { return mProcess ? mProcess->pid() : -1; }

private:
    std::unique_ptr<hostProcess> mProcess;
    std::unique_ptr<browserConnection> mConnection;
};

} // namespace kelvo

#endif
