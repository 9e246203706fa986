/*
 * Runs the plugin host that the instances share and passes the host's requests on to the browser.
 * forNewInstance() hands out the running host or starts another, and instances register with add()
 * and leave with remove(). Messages come in through serve(), called by the watcher or by an
 * instance; the connection then runs one of the handlers set by installHandlers(), which looks the
 * instance up by id and calls the browser's function. mInstances is the state these paths share,
 * and it holds plain pointers, so an instance has to be removed before it goes away.
 */
#include "bridge/sharedhost.h"

#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/bridgeinstance.h"
#include "bridge/browsertable.h"
#include "kelvo/hostchooser.h"

namespace kelvo {
namespace bridge {

namespace {
// The host new instances go to; weak, so that the instances alone keep a
// host alive.
std::weak_ptr<sharedHost>& current()
{
    // Not deleted, so it can still be used while static objects are destroyed at exit.
    static std::weak_ptr<sharedHost>* host = new std::weak_ptr<sharedHost>;
    return *host;
}
// A host's start-up (loading the plugin, the handshake) may take longer
// than a reply on a busy machine.
const int kStartMs = 15000;

// The browser's environment. QtWebKit loads plugins with RTLD_DEEPBIND, so
// a reference to `environ` from this library may find a copy of the
// variable that the process does not use (and that stays empty); getenv()
// in the C library sees the real one. Each name of the variable is tried
// for the array that holds what getenv() returns; failing that, the
// environment the process started with.
std::vector<std::string> browserEnvironment()
{
    // The search needs a variable that is known to be set. With neither of these two, value stays
    // null, no array matches and /proc is read instead.
    const char* probe = getenv("PATH") ? "PATH" : getenv("DISPLAY") ? "DISPLAY" : nullptr;
    const char* value = probe ? getenv(probe) : nullptr;
    const size_t length = probe ? strlen(probe) : 0;
    for (const char* name : {"environ", "__environ", "_environ"}) {
        char*** candidate = static_cast<char***>(dlsym(RTLD_DEFAULT, name));
        bool holds = false;
        // getenv() returns a pointer into the entry itself, just past the name and the equals
        // sign. For PATH the length is 4, so an entry whose start plus 5 is that very address
        // shows that getenv() reads this array. Equal text at another address would prove nothing,
        // hence the comparison of pointers.
        for (char** e = candidate ? *candidate : nullptr; e && *e && value; ++e)
            holds = holds || *e + length + 1 == value;
        if (!holds)
            continue;
        std::vector<std::string> out;
        for (char** e = *candidate; *e; ++e)
            out.push_back(*e);
        return out;
    }
    std::vector<std::string> out;
    FILE* file = fopen("/proc/self/environ", "re");
    if (!file)
        return out;
    std::string entry;
    // Entries end with a zero byte here, not with a newline. c is an int so that EOF stays
    // distinct from the byte 255.
    for (int c; (c = fgetc(file)) != EOF;) {
        if (c == 0) {
            if (!entry.empty())
                out.push_back(entry);
            entry.clear();
        } else {
            entry += char(c);
        }
    }
    fclose(file);
    return out;
}
} // namespace

std::shared_ptr<sharedHost> sharedHost::forNewInstance(const bridgeRecord& record, std::string* why)
{
    std::shared_ptr<sharedHost> host = current().lock();
    if (host && !host->ended())
        return host;
    // This lets go of an ended host here; instances that still hold it keep it through their own
    // pointers.
    host.reset(new sharedHost);
    if (!host->start(record, why))
        return nullptr;
    // Set after a successful start, so a failed one leaves nothing behind and the next instance
    // tries again.
    current() = host;
    return host;
}

bool sharedHost::start(const bridgeRecord& record, std::string* why)
{
    mDeadlineMs = record.deadlineMs;
    std::string hostPath;
    if (!hostChooser(record.hostPath).choose(record.pluginPath, &hostPath, why))
        return false;
    mHost.launch().hostPath = hostPath;
    mHost.launch().pluginPath = record.pluginPath;
    mHost.launch().environment = browserEnvironment();
    // The start-up runs under the longer limit; the record's own deadline takes over once the host
    // is up.
    mHost.setTimeout(kStartMs);
    // An end that was asked for is not passed on to the instances. hostEnded() is called while
    // mInstances is being walked, so it must not remove its instance from the map.
    mHost.setEndObserver([this](const hostEndReport& report) {
        if (report.quitRequested)
            return;
        const std::string text = report.describe();
        for (auto& entry : mInstances)
            entry.second->hostEnded(text);
    });
    if (!mHost.start(why))
        return false;
    mHost.setTimeout(mDeadlineMs);
    browserConnection& c = mHost.connection();
    c.setStrictChecks(true);
    // Nothing in this class reads seen(), and a kept history would grow with each request.
    c.setKeepSeen(false);
    // The handlers have to be in place before the watcher starts, because its first wake-up may
    // already serve a request.
    installHandlers();
    if (!browserTable().pluginthreadasynccall)
        return true;
    mWatcher.reset(new descriptorWatcher(
        c.fromHostFd(), [this] { serve(); }, [this] { return mHost.connection().hasBufferedMessage(); },
        "a message from the host"));
    if (!mWatcher->start()) {
        if (why)
            *why = "no thread to watch the host";
        return false;
    }
    return true;
}

// The watcher goes first, since its callbacks use this object and mHost.
sharedHost::~sharedHost()
{
    mWatcher.reset();
    if (mHost.started() && !mHost.ended())
        mHost.stop(mDeadlineMs);
}

uint16_t sharedHost::add(bridgeInstance* instance)
{
    // An id of 0 is skipped, and so is one still in use. After id 65535 the 16-bit counter wraps
    // to 0, and the next call moves on to 1 or the first free number after it.
    while (mInstances.count(mNextId) || mNextId == 0)
        ++mNextId;
    const uint16_t id = mNextId++;
    mInstances[id] = instance;
    postWakeUpsWithAnInstance();
    return id;
}

void sharedHost::remove(uint16_t id)
{
    // Erased first, so that the choice of an NPP for the wake-ups can no longer fall on this
    // instance.
    mInstances.erase(id);
    postWakeUpsWithAnInstance();
    if (mInstances.empty()) {
        // Stopped before the host, so that the closing of the connection causes no further
        // wake-up.
        mWatcher.reset();
        if (!mHost.ended())
            mHost.stop(mDeadlineMs);
    }
}

void sharedHost::postWakeUpsWithAnInstance()
{
    if (!mWatcher)
        return;
    // The first postable instance in id order is taken. With none, the watcher is given null.
    NPP with = nullptr;
    for (const auto& entry : mInstances) {
        if (entry.second->postable()) {
            with = entry.second->npp();
            break;
        }
    }
    mWatcher->setInstance(with);
}

void sharedHost::instanceReady()
{
    postWakeUpsWithAnInstance();
    // A wake-up may have been posted, and dropped, before.
    if (mWatcher)
        mWatcher->kick();
}

bridgeInstance* sharedHost::find(uint16_t id) const
{
    auto found = mInstances.find(id);
    return found == mInstances.end() ? nullptr : found->second;
}

void sharedHost::serve()
{
    // A message read ahead is served too, each in its turn (a bound, so
    // that a host that floods cannot keep the browser here).
    for (int round = 0; round < 64 && !mHost.ended(); ++round) {
        mHost.connection().servePending();
        if (!mHost.connection().hasBufferedMessage())
            break;
    }
    // A descriptor at end of file stays readable, so a watcher kept on it would go on reporting
    // it. serve() is also the watcher's own callback, so the watcher can be destroyed from within
    // that callback.
    if (mHost.ended())
        mWatcher.reset();
    else
        look();
}

void sharedHost::serveWithin(int ms)
{
    if (mHost.ended())
        return;
    // A message that was read already no longer makes the descriptor readable, and poll() could
    // wait the full time beside it.
    if (!mHost.connection().hasBufferedMessage()) {
        pollfd p{mHost.connection().fromHostFd(), POLLIN, 0};
        // Nothing came: still served when the hang deadline has passed, so
        // that a host that hung is found out here too.
        if (poll(&p, 1, ms) <= 0 && mHost.connection().nextDeadlineMs() != 0)
            return;
    }
    serve();
}

void sharedHost::look()
{
    if (!mWatcher || mHost.ended())
        return;
    browserConnection& c = mHost.connection();
    // The watcher's poll cannot see a message that has left the descriptor, so it has to be woken
    // by hand.
    if (c.hasBufferedMessage())
        mWatcher->kick();
    mWatcher->setDeadline(c.nextDeadlineMs());
}

// Each handler that needs an instance finds it by id when the request comes, so a request for a
// removed one gets an error value or is ignored. The browser's table is captured by reference and
// must outlive the connection's handlers.
void sharedHost::installHandlers()
{
    const NPNetscapeFuncs& b = browserTable();
    hostRequestHandlers& h = mHost.connection().handlers();
    // A missing target has to reach the browser as a null pointer, which NPAPI treats differently
    // from a name. The pointer refers to the request's own string and lasts as long as the
    // request.
    auto target = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
    h.getUrl = [this, &b, target](const npnGetUrl& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        return i ? b.geturl(i->npp(), r.url.c_str(), target(r.target)) : NPERR_INVALID_INSTANCE_ERROR;
    };
    h.getUrlNotify = [this, &b, target](const npnGetUrlNotify& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        if (!i || !b.geturlnotify)
            return NPERR_INVALID_INSTANCE_ERROR;
        // The notify value passes through the browser as an opaque pointer and is not dereferenced
        // here.
        return b.geturlnotify(i->npp(), r.url.c_str(), target(r.target),
                              reinterpret_cast<void*>(static_cast<uintptr_t>(r.notifyData)));
    };
    h.postUrl = [this, &b, target](const npnPostUrl& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        if (!i)
            return NPERR_INVALID_INSTANCE_ERROR;
        return b.posturl(i->npp(), r.url.c_str(), target(r.target), uint32_t(r.data.size()),
                         reinterpret_cast<const char*>(r.data.data()), r.fileFlag != 0);
    };
    h.postUrlNotify = [this, &b, target](const npnPostUrlNotify& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        if (!i || !b.posturlnotify)
            return NPERR_INVALID_INSTANCE_ERROR;
        return b.posturlnotify(i->npp(), r.url.c_str(), target(r.target), uint32_t(r.data.size()),
                               reinterpret_cast<const char*>(r.data.data()), r.fileFlag != 0,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(r.notifyData)));
    };
    h.newStream = [this, &b, target](const npnNewStream& r) {
        newStreamAnswer answer;
        bridgeInstance* i = find(r.instanceId);
        NPStream* stream = nullptr;
        if (!i) {
            answer.error = NPERR_INVALID_INSTANCE_ERROR;
            return answer;
        }
        answer.error = b.newstream(i->npp(), const_cast<char*>(r.mimeType.c_str()), target(r.target), &stream);
        // A stream gets an id after success alone; on an error the pointer may be unset.
        if (answer.error == NPERR_NO_ERROR)
            answer.streamId = i->addPluginStream(stream);
        return answer;
    };
    h.write = [this, &b](const npnWrite& r) -> int32_t {
        bridgeInstance* i = find(r.instanceId);
        NPStream* stream = i ? i->stream(r.streamId) : nullptr;
        if (!stream)
            return -1;
        return b.write(i->npp(), stream, int32_t(r.data.size()), const_cast<unsigned char*>(r.data.data()));
    };
    h.destroyStream = [this, &b](const npnDestroyStream& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        NPStream* stream = i ? i->stream(r.streamId) : nullptr;
        if (!stream)
            return NPERR_INVALID_PARAM;
        // Forgotten before the call, because NPN_DestroyStream may call back into
        // NPP_DestroyStream, and the id must not lead to a dying stream.
        i->forgetStream(r.streamId);
        return b.destroystream(i->npp(), stream, r.reason);
    };
    h.requestRead = [this, &b](const npnRequestRead& r) -> NPError {
        bridgeInstance* i = find(r.instanceId);
        NPStream* stream = i ? i->stream(r.streamId) : nullptr;
        if (!stream || r.ranges.empty())
            return NPERR_INVALID_PARAM;
        // NPAPI takes a linked list. The vector has its full size from the start, so the addresses
        // of its elements stay put while they are linked: of three ranges, the first points to the
        // second, the second to the third, and the third to null.
        std::vector<NPByteRange> ranges(r.ranges.size());
        for (size_t k = 0; k < ranges.size(); ++k) {
            ranges[k].offset = r.ranges[k].offset;
            ranges[k].length = r.ranges[k].length;
            ranges[k].next = k + 1 < ranges.size() ? &ranges[k + 1] : nullptr;
        }
        return b.requestread(stream, ranges.data());
    };
    h.status = [this, &b](const npnStatus& r) {
        if (bridgeInstance* i = find(r.instanceId))
            b.status(i->npp(), r.message.c_str());
    };
    h.userAgent = [this, &b](const npnUserAgent& r) -> std::string {
        // The instance is needed merely to have an NPP to ask with, so the first one stands in
        // when the named one is not there. With no instance at all the answer is an empty string.
        bridgeInstance* i = find(r.instanceId);
        if (!i && !mInstances.empty())
            i = mInstances.begin()->second;
        const char* text = i && b.uagent ? b.uagent(i->npp()) : nullptr;
        return text ? text : "";
    };
    h.getValue = [this, &b](const npnGetValue& r) {
        getValueAnswer answer;
        bridgeInstance* i = find(r.instanceId);
        NPBool value = 0;
        answer.error = i && b.getvalue ? b.getvalue(i->npp(), NPNVariable(r.variable), &value)
                                       : NPERR_INVALID_INSTANCE_ERROR;
        // One byte, 1 or 0; it is 0 if the browser left the value untouched.
        answer.value = {static_cast<unsigned char>(value ? 1 : 0)};
        return answer;
    };
    h.reloadPlugins = [&b](const npnReloadPlugins& r) {
        if (b.reloadplugins)
            b.reloadplugins(r.reloadPages);
    };
}

} // namespace bridge
} // namespace kelvo
