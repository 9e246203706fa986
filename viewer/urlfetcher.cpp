#include "viewer/urlfetcher.h"

#include <ctype.h>
#include <sys/select.h>

#include <curl/curl.h>

namespace kelvo {

struct urlFetcher::transfer {
    CURL* easy = nullptr;
    std::shared_ptr<dataSpool> sink;
    std::vector<uint8_t> postData;
    bool headersTaken = false;
    char error[CURL_ERROR_SIZE] = {};
};

namespace {

CURLM* multiOf(void* p)
{
    return static_cast<CURLM*>(p);
}

// "text/html; charset=utf-8" -> "text/html"
std::string bareType(const char* contentType)
{
    if (!contentType)
        return "";
    std::string type = contentType;
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    for (char& c : type)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return type.find('/') == std::string::npos ? "" : type;
}

} // namespace

urlFetcher::urlFetcher() : mMulti(nullptr), mNextId(1)
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
        mMulti = curl_multi_init();
}

urlFetcher::~urlFetcher()
{
    while (!mTransfers.empty())
        remove(mTransfers.begin(), "cancelled");
    if (mMulti) {
        curl_multi_cleanup(multiOf(mMulti));
        curl_global_cleanup();
    }
}

void urlFetcher::takeHeaders(transfer* t)
{
    if (t->headersTaken)
        return;
    t->headersTaken = true;
    // A type the spool already has was given by the user.
    char* type = nullptr;
    if (t->sink->mimeType().empty() && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK)
        t->sink->setMimeType(bareType(type));
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
        t->sink->setExpectedLength(static_cast<uint64_t>(length));
    curl_off_t modified = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_FILETIME_T, &modified) == CURLE_OK && modified > 0)
        t->sink->setLastModified(static_cast<uint32_t>(modified));
}

size_t urlFetcher::onData(char* data, size_t size, size_t count, void* self)
{
    transfer* t = static_cast<transfer*>(self);
    takeHeaders(t);
    const size_t n = size * count;
    return t->sink->append(data, n) ? n : 0;
}

int urlFetcher::start(const std::string& url, const std::vector<uint8_t>* postData,
                      const std::shared_ptr<dataSpool>& sink)
{
    CURL* easy = mMulti ? curl_easy_init() : nullptr;
    if (!easy) {
        sink->fail("the network library could not start");
        return 0;
    }
    std::unique_ptr<transfer> t(new transfer);
    t->easy = easy;
    t->sink = sink;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &urlFetcher::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, mUserAgent.c_str());
    if (postData) {
        t->postData = *postData;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->postData.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                         t->postData.empty() ? "" : reinterpret_cast<const char*>(t->postData.data()));
    }
    if (curl_multi_add_handle(multiOf(mMulti), easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        sink->fail("the network library refused " + url);
        return 0;
    }
    const int id = mNextId++;
    mTransfers[id] = std::move(t);
    return id;
}

void urlFetcher::remove(std::map<int, std::unique_ptr<transfer>>::iterator it, const std::string& failure)
{
    transfer* t = it->second.get();
    curl_multi_remove_handle(multiOf(mMulti), t->easy);
    curl_easy_cleanup(t->easy);
    if (!failure.empty())
        t->sink->fail(failure);
    mTransfers.erase(it);
}

void urlFetcher::cancel(int id)
{
    auto it = mTransfers.find(id);
    if (it != mTransfers.end())
        remove(it, "cancelled");
}

void urlFetcher::pollFds(std::vector<pollfd>* fds, int* timeoutMs)
{
    if (!mMulti || mTransfers.empty())
        return;
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    int maxFd = -1;
    curl_multi_fdset(multiOf(mMulti), &readSet, &writeSet, &errorSet, &maxFd);
    for (int fd = 0; fd <= maxFd; ++fd) {
        short events = 0;
        if (FD_ISSET(fd, &readSet))
            events |= POLLIN;
        if (FD_ISSET(fd, &writeSet))
            events |= POLLOUT;
        if (FD_ISSET(fd, &errorSet))
            events |= POLLPRI;
        if (events)
            fds->push_back(pollfd{fd, events, 0});
    }
    long wait = -1;
    curl_multi_timeout(multiOf(mMulti), &wait);
    // No descriptor yet (name resolution, connection set-up): look again soon.
    if (maxFd < 0 && (wait < 0 || wait > 50))
        wait = 50;
    if (wait >= 0 && (*timeoutMs < 0 || wait < *timeoutMs))
        *timeoutMs = static_cast<int>(wait);
}

void urlFetcher::perform()
{
    if (!mMulti || mTransfers.empty())
        return;
    int running = 0;
    curl_multi_perform(multiOf(mMulti), &running);
    finishDone();
}

void urlFetcher::finishDone()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multiOf(mMulti), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (auto it = mTransfers.begin(); it != mTransfers.end(); ++it) {
            transfer* t = it->second.get();
            if (t->easy != message->easy_handle)
                continue;
            const CURLcode result = message->data.result;
            if (result == CURLE_OK) {
                takeHeaders(t);
                t->sink->finish();
                remove(it, "");
            } else {
                std::string why = t->error[0] ? t->error : curl_easy_strerror(result);
                remove(it, why);
            }
            break;
        }
    }
}

} // namespace kelvo
