#include "motifwrapper/plugintimers.h"

#include <new>

#include "motifwrapper/callhold.h"
#include "motifwrapper/hostexport.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"

namespace kelvo {

pluginTimers instanceTimers;

uint32_t pluginTimers::schedule(NPP instance, uint32_t interval, bool repeat, timerFunc func)
{
    if (!func || !instance || !plugin.findInstanceByNpp(instance) || !appContext)
        return 0;
    timer* t = new (std::nothrow) timer;
    if (!t)
        return 0;
    t->id = nextId();
    t->instance = instance;
    // A repeating timer that is always due would keep the toolkit from
    // ever looking at its input again.
    t->interval = repeat && interval == 0 ? 1 : interval;
    t->repeat = repeat;
    t->func = func;
    t->xtId = 0;
    t->armed = false;
    t->running = false;
    t->cancelled = false;
    t->next = mTimers;
    mTimers = t;
    arm(t);
    return t->id;
}

void pluginTimers::unschedule(NPP instance, uint32_t timerId)
{
    timer* t = find(instance, timerId);
    if (!t)
        return;
    if (t->running)
        t->cancelled = true;
    else
        remove(t);
}

void pluginTimers::dropInstance(NPP instance)
{
    if (!instance)
        return;
    timer* t = mTimers;
    while (t) {
        timer* next = t->next;
        if (t->instance == instance) {
            if (t->running)
                t->cancelled = true;
            else
                remove(t);
        }
        t = next;
    }
}

void pluginTimers::fire(XtPointer clientData, XtIntervalId*)
{
    // Records are released only after their toolkit timer is removed, so
    // the client data is live here.
    timer* t = static_cast<timer*>(clientData);
    t->armed = false;
    // An instance that the browser destroyed while a call into the plugin
    // still holds it (a plugin that runs the toolkit loop itself, say) is
    // off the list: it hears NPP_Destroy once that call has returned, but
    // its timers stop now, as its posted calls are no longer run.
    pluginInstance* instance = plugin.findInstanceByNpp(t->instance);
    if (!instance) {
        instanceTimers.remove(t);
        return;
    }
    // A call into the plugin like any other: an instance that the browser
    // destroys while the function waits for it goes once the function has
    // returned, and its timers with it.
    callHold hold(instance);
    t->running = true;
    t->func(t->instance, t->id);
    t->running = false;
    if (t->repeat && !t->cancelled)
        instanceTimers.arm(t);
    else
        instanceTimers.remove(t);
}

void pluginTimers::arm(timer* t)
{
    t->xtId = XtAppAddTimeOut(appContext, t->interval, fire, t);
    t->armed = true;
}

void pluginTimers::remove(timer* t)
{
    if (t->armed)
        XtRemoveTimeOut(t->xtId);
    for (timer** link = &mTimers; *link; link = &(*link)->next) {
        if (*link == t) {
            *link = t->next;
            break;
        }
    }
    delete t;
}

uint32_t pluginTimers::nextId()
{
    // After a wrap, skip 0 and the ids still in use.
    for (;;) {
        if (++mLastId == 0)
            continue;
        bool used = false;
        for (const timer* t = mTimers; t && !used; t = t->next)
            used = t->id == mLastId;
        if (!used)
            return mLastId;
    }
}

pluginTimers::timer* pluginTimers::find(NPP instance, uint32_t timerId) const
{
    for (timer* t = mTimers; t; t = t->next)
        if (t->id == timerId && t->instance == instance && !t->cancelled)
            return t;
    return nullptr;
}

uint32_t pluginTimers::NPN_ScheduleTimer(NPP instance, uint32_t interval, NPBool repeat, timerFunc func)
{
    return instanceTimers.schedule(instance, interval, repeat != 0, func);
}

void pluginTimers::NPN_UnscheduleTimer(NPP instance, uint32_t timerId)
{
    instanceTimers.unschedule(instance, timerId);
}

KELVO_EXPORT uint32_t NPN_ScheduleTimer(NPP instance, uint32_t interval, NPBool repeat,
                                        void (*func)(NPP, uint32_t))
{
    return pluginTimers::NPN_ScheduleTimer(instance, interval, repeat, func);
}

KELVO_EXPORT void NPN_UnscheduleTimer(NPP instance, uint32_t timerId)
{
    pluginTimers::NPN_UnscheduleTimer(instance, timerId);
}

} // namespace kelvo
