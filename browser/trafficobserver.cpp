#include "kelvo/trafficobserver.h"

namespace kelvo {

trafficObserver::~trafficObserver() = default;

void trafficObserver::messageSent(int, int, const byteVector&) {}
void trafficObserver::messageReceived(const hostRequest&) {}
void trafficObserver::hostEvent(const std::string&, const std::string&) {}
void trafficObserver::replyClaimed(int, const byteVector&) {}
void trafficObserver::requestServed(const hostRequest&) {}
void trafficObserver::requestAnswered(const hostRequest&, const byteVector&) {}

} // namespace kelvo
