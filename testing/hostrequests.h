// Requests to a host under test and checks of how it ends, shared by the
// end-to-end test programs.
#ifndef KELVO_TESTING_HOSTREQUESTS_H
#define KELVO_TESTING_HOSTREQUESTS_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <vector>

#include "testing/hostsession.h"

namespace kelvo {

// How long a host may take to end once it should.
const int kHostExitMs = 20000;

// A msgNppNew request for instance `id` with the given embed parameters.
nppNewRequest instanceRequest(uint16_t id, std::vector<embedParameter> parameters = {});

// Makes instance `id`; a failure says whether the call failed or the plugin
// refused.
::testing::AssertionResult createInstance(browserConnection& b, uint16_t id,
                                          std::vector<embedParameter> parameters = {});

// Offers instance `instance` the stream `stream` from `url` (as text/plain);
// a failure says whether the call failed or the plugin refused.
::testing::AssertionResult offerStream(browserConnection& b, uint16_t instance, uint16_t stream,
                                       const char* url);

// Spawns the session's host and reads its handshake; the failure says what
// went wrong.
::testing::AssertionResult startHost(hostSession& s);

// startHost(), then instance `id` made with `parameters` (createInstance).
::testing::AssertionResult startWithInstance(hostSession& s, uint16_t id,
                                             std::vector<embedParameter> parameters = {});

// Serves the host's requests and reads its plugin's log again until `done`
// holds, for at most `waitMs`; the failure says what was awaited, or that
// the connection ended first.
::testing::AssertionResult serveUntilLogged(hostSession& s, const std::function<bool(recordingLog&)>& done,
                                            const char* what, int waitMs = 20000);

// The raw reply payload to a request; empty (and a failure) when the call
// failed.
byteVector rawCall(browserConnection& b, int type, const byteVector& payload);

// Expects the host to end within `timeoutMs` with exit status `code`.
void expectExit(hostSession& s, int code, int timeoutMs = kHostExitMs);

// Expects the host to end with status 0; under the sanitizer build that also
// says it met no memory error and leaked nothing.
void expectCleanExit(hostSession& s);

// Asks the host to quit (expecting the request to go out) and expects a
// clean end.
void expectCleanQuit(hostSession& s);

// As expectCleanQuit, but a quit request that does not go out ends the
// check at once.
void quitCleanly(hostSession& s);

} // namespace kelvo

#endif
