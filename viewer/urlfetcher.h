// Remote URLs (http, https and whatever else libcurl speaks) fetched
// without blocking: every transfer fills a dataSpool as its data comes, and
// the viewer's poll loop drives the transfers through pollFds()/perform().
#ifndef KELVO_VIEWER_URLFETCHER_H
#define KELVO_VIEWER_URLFETCHER_H

#include <poll.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "viewer/dataspool.h"

namespace kelvo {

class urlFetcher {
public:
    urlFetcher();
    ~urlFetcher();
    urlFetcher(const urlFetcher&) = delete;
    urlFetcher& operator=(const urlFetcher&) = delete;

    void setUserAgent(const std::string& text) { mUserAgent = text; }

    // Starts a GET, or a POST of *postData when it is given. The spool gets
    // the content type (unless it has one), the announced length and the
    // bytes, and is finished
    // (or failed, with curl's reason) when the transfer ends. Returns the
    // transfer's id (> 0), or 0 when it could not start (the spool is then
    // failed).
    int start(const std::string& url, const std::vector<uint8_t>* postData,
              const std::shared_ptr<dataSpool>& sink);
    // Stops a transfer; its spool is failed with "cancelled".
    void cancel(int id);
    bool busy() const { return !mTransfers.empty(); }

    // Adds the descriptors libcurl waits for and lowers *timeoutMs to its
    // next deadline.
    void pollFds(std::vector<pollfd>* fds, int* timeoutMs);
    // Lets libcurl do what it can; call after every poll while busy().
    void perform();

private:
    struct transfer;
    static size_t onData(char* data, size_t size, size_t count, void* self);
    static void takeHeaders(transfer* t);
    void finishDone();
    void remove(std::map<int, std::unique_ptr<transfer>>::iterator it, const std::string& failure);

    void* mMulti;
    std::string mUserAgent;
    int mNextId;
    std::map<int, std::unique_ptr<transfer>> mTransfers;
};

} // namespace kelvo

#endif
