// Timers that plugin instances schedule through the browser table
// (scheduletimer / unscheduletimer), run on the toolkit's timers.
//
// Ids are unique among the live timers of the process and never 0 (the
// failure result). A repeating timer is armed again once its function has
// returned, so a slow function never has calls piling up behind it. A timer
// may be unscheduled, and its instance destroyed, from inside its own
// function: the record then goes once the function has returned. A timer
// whose instance the browser has destroyed never fires again, also while a
// call into the plugin still holds the instance and runs the toolkit loop.
#ifndef KELVO_PLUGINTIMERS_H
#define KELVO_PLUGINTIMERS_H

#include <stddef.h>
#include <stdint.h>

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

namespace kelvo {

class pluginTimers {
public:
    typedef void (*timerFunc)(NPP instance, uint32_t timerId);

    constexpr pluginTimers() : mTimers(nullptr), mLastId(0) {}
    pluginTimers(const pluginTimers&) = delete;
    pluginTimers& operator=(const pluginTimers&) = delete;

    // 0 when the instance is not live or the function is null.
    uint32_t schedule(NPP instance, uint32_t interval, bool repeat, timerFunc func);
    // An id that is not one of the instance's timers is ignored.
    void unschedule(NPP instance, uint32_t timerId);
    // Every timer of the instance goes.
    void dropInstance(NPP instance);

    // The browser-table slots.
    static uint32_t NPN_ScheduleTimer(NPP instance, uint32_t interval, NPBool repeat, timerFunc func);
    static void NPN_UnscheduleTimer(NPP instance, uint32_t timerId);

private:
    struct timer {
        uint32_t id;
        NPP instance;
        uint32_t interval;
        bool repeat;
        timerFunc func;
        XtIntervalId xtId;
        bool armed;     // xtId is a pending toolkit timer
        bool running;   // func is on the stack
        bool cancelled; // to go once func returns
        timer* next;
    };

    static void fire(XtPointer clientData, XtIntervalId* id);
    void arm(timer* t);
    // Unlinks and releases, disarming first.
    void remove(timer* t);
    uint32_t nextId();
    timer* find(NPP instance, uint32_t timerId) const;

    timer* mTimers;
    uint32_t mLastId;
};

extern pluginTimers instanceTimers;

} // namespace kelvo

#endif
