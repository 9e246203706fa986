// glibloop: a plugin host driven from a GLib main loop, as a GTK browser
// drives it. The instance is made with nppNewAsync, which returns at once:
// the loop goes on running (a timer ticks) while the plugin takes its time
// in NPP_New, and the reply comes to its handler from the loop.
//
//   glibloop [--host PATH] [--tick-ms N] [--param NAME=VALUE]... PLUGIN
//
// Prints "tick N" for every tick of the timer, "request nppNew" when the
// request has gone, "reply nppNew: STATUS result R, ticks T" when its reply
// has come (T: the ticks in between), then "destroyed" and quits. Exit
// status: 0, 1 when it cannot start, 3 when the host ended on its own (its
// report on standard error).
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <kelvo/kelvo.h>

#ifndef KELVO_HOST // the installed host, from the build (KelvoPluginHost_HOST)
#define KELVO_HOST "kelvomotifwrapper"
#endif

// The connection in the loop: a source on the host's descriptor, an idle
// source while a message is buffered (read ahead, so that the descriptor
// no longer shows it), and a timer for the hang deadline while requests are
// open. Every dispatch ends in arm(), which sets the last two again.
class hostInLoop {
public:
    hostInLoop(kelvo::browserConnection& c, GMainLoop* loop) : mC(c), mLoop(loop)
    {
        mWatch = g_unix_fd_add(c.fromHostFd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, this);
    }
    ~hostInLoop() { stop(); }

    // After every call into the connection from outside a dispatch: a
    // request sent may have read ahead, and has a deadline now.
    void arm()
    {
        clear(&mIdle);
        clear(&mDeadline);
        if (mC.ended()) {
            stop();
            g_main_loop_quit(mLoop);
            return;
        }
        if (mC.hasBufferedMessage())
            mIdle = g_idle_add(idle, this);
        const int ms = mC.nextDeadlineMs();
        if (ms >= 0)
            mDeadline = g_timeout_add(ms, deadline, this);
    }

private:
    static gboolean readable(gint, GIOCondition, gpointer self)
    {
        return static_cast<hostInLoop*>(self)->dispatch();
    }
    // One-shot sources: each forgets its own id before arm() sets it again.
    static gboolean idle(gpointer self)
    {
        hostInLoop* h = static_cast<hostInLoop*>(self);
        h->mIdle = 0;
        h->dispatch();
        return G_SOURCE_REMOVE;
    }
    static gboolean deadline(gpointer self)
    {
        hostInLoop* h = static_cast<hostInLoop*>(self);
        h->mDeadline = 0;
        h->dispatch();
        return G_SOURCE_REMOVE;
    }
    gboolean dispatch()
    {
        mC.servePending(); // handlers and reply handlers run in here
        arm();
        return mWatch != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    void stop()
    {
        clear(&mWatch);
        clear(&mIdle);
        clear(&mDeadline);
    }
    static void clear(guint* source)
    {
        if (*source)
            g_source_remove(*source);
        *source = 0;
    }

    kelvo::browserConnection& mC;
    GMainLoop* mLoop;
    guint mWatch = 0, mIdle = 0, mDeadline = 0;
};

struct state {
    GMainLoop* loop = nullptr;
    long ticks = 0;
    bool finished = false;
};

static gboolean tick(gpointer data)
{
    state* s = static_cast<state*>(data);
    printf("tick %ld\n", ++s->ticks);
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv)
{
    std::string hostPath = KELVO_HOST;
    std::vector<kelvo::embedParameter> params;
    int tickMs = 50;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--host")
            hostPath = value;
        else if (option == "--tick-ms")
            tickMs = atoi(value.c_str());
        else if (option == "--param")
            params.push_back({value.substr(0, value.find('=')), value.substr(value.find('=') + 1)});
        else
            break;
    }
    if (argc - i != 1 || tickMs <= 0) {
        fprintf(stderr, "usage: glibloop [--host PATH] [--tick-ms N] [--param NAME=VALUE]... PLUGIN\n");
        return 1;
    }

    // 1. The host, as in examples/embed.
    kelvo::pluginHost host;
    host.launch().hostPath = hostPath;
    host.launch().pluginPath = argv[i];
    std::string report;
    host.setEndObserver([&](const kelvo::hostEndReport& r) {
        if (!r.quitRequested)
            report = r.describe();
    });
    host.setLogHandler([](kelvo::logLevel level, const std::string& text) {
        fprintf(stderr, "glibloop: library %s: %s\n", kelvo::logLevelName(level), text.c_str());
    });
    std::string why;
    if (!host.start(&why))
        return fprintf(stderr, "glibloop: %s\n", why.c_str()), 1;
    kelvo::browserConnection& c = host.connection();

    // 2. The loop: the host's descriptor, and a timer that shows the loop
    // is never blocked.
    state s;
    s.loop = g_main_loop_new(nullptr, FALSE);
    hostInLoop watch(c, s.loop);
    const guint ticker = g_timeout_add(tickMs, tick, &s);

    // 3. The instance, without waiting. Its reply arrives in a dispatch of
    // the loop; the destroy that follows does not wait either.
    kelvo::nppNewRequest instance;
    instance.instanceId = 1;
    instance.mimeType = "text/plain";
    instance.parameters = params;
    long sentAt = 0;
    auto destroyed = [&](kelvo::callStatus status, const kelvo::byteVector&) {
        printf("destroyed: %s\n", kelvo::callStatusName(status));
        fflush(stdout);
        s.finished = true;
        g_main_loop_quit(s.loop);
    };
    auto made = [&](kelvo::callStatus status, uint16_t result) {
        printf("reply nppNew: %s result %u, ticks %ld\n", kelvo::callStatusName(status), unsigned(result),
               s.ticks - sentAt);
        fflush(stdout);
        if (status != kelvo::callStatus::ok || c.nppDestroyAsync(1, destroyed) != kelvo::callStatus::ok)
            g_main_loop_quit(s.loop);
    };
    if (c.nppNewAsync(instance, made) != kelvo::callStatus::ok)
        return fprintf(stderr, "glibloop: the request could not be sent: %s\n",
                       host.endReport().describe().c_str()),
               1;
    sentAt = s.ticks;
    printf("request nppNew\n");
    fflush(stdout);
    watch.arm();

    g_main_loop_run(s.loop);

    // 4. An orderly end: the host quits and goes.
    g_source_remove(ticker);
    g_main_loop_unref(s.loop);
    if (!report.empty())
        fprintf(stderr, "glibloop: the plugin host ended: %s\n", report.c_str());
    if (!host.ended())
        host.stop(2000);
    return !report.empty() ? 3 : s.finished ? 0 : 1;
}
