// Entry point of the plugin host: argument checks, the process-wide objects,
// the watchdog on the parent process, the handshake, and the toolkit loop.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>

#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "wire/framing.h"

using namespace kelvo;

// The parent process when we started (0: none that can go away); the
// watchdog quits once getppid() says otherwise.
static pid_t parentpid = 0;

// How often the watchdog looks: 60000 ms, unless the toolkit resource
// watchdogPeriod (milliseconds, e.g. -xrm "*watchdogPeriod: 500" after the
// library path) says otherwise, so that a test need not wait a minute.
static const int kWatchdogPeriodMs = 60000;
static int watchdogPeriodMs = kWatchdogPeriodMs;

static int watchdogPeriodFromResources()
{
    int period = kWatchdogPeriodMs;
    XtResource resource = {const_cast<char*>("watchdogPeriod"),
                           const_cast<char*>("WatchdogPeriod"),
                           const_cast<char*>(XtRInt),
                           sizeof(int),
                           0,
                           const_cast<char*>(XtRImmediate),
                           reinterpret_cast<XtPointer>(static_cast<intptr_t>(kWatchdogPeriodMs))};
    XtGetApplicationResources(shellWidget, &period, &resource, 1, nullptr, 0);
    return period > 0 ? period : kWatchdogPeriodMs;
}

static const char kUsage[] =
    "kelvomotifwrapper is a helper application for running netscape plugins in the kelvo web "
    "browser.  It is started automatically by kelvo when needed.\n"
    "usage: kelvomotifwrapper READ-FD WRITE-FD PLUGIN.so [toolkit options]\n";

// X errors are swallowed, on every connection of the process: windows the
// browser took away, mostly. That includes the connection of GTK2, when a
// plugin has it started: GTK's own handler would end the process on any
// error outside its traps, and the windows of a plug and its socket go in
// orders GTK cannot foresee (its traps then see no error).
static int XErrHandler(Display*, XErrorEvent*)
{
    return 0;
}

static void CheckParentProcess(XtPointer, XtIntervalId*)
{
    if (getppid() == parentpid)
        XtAppAddTimeOut(appContext, watchdogPeriodMs, CheckParentProcess, nullptr);
    else
        plugin.requestQuit();
}

// strtol in base 10 that must consume the whole argument.
static bool parseDescriptor(const char* text, int* fd)
{
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0')
        return false;
    *fd = static_cast<int>(value);
    return true;
}

// The browser's ends must not leak into helper programs a plugin starts:
// a helper that outlives us would keep the pipe open and hide our exit.
static void setCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int main(int argc, char** argv)
{
    if (argc <= 3) {
        printf("%s", kUsage);
        return 1;
    }
    int readFd = 0;
    int writeFd = 0;
    if (!parseDescriptor(argv[1], &readFd))
        return 1;
    if (!parseDescriptor(argv[2], &writeFd))
        return 1;
    plugin.setSockets(readFd, writeFd);
    setCloseOnExec(readFd);
    setCloseOnExec(writeFd);

    XSetErrorHandler(XErrHandler);
    initMotif(&argc, argv);
    // The toolkit closes up the vector as it takes its options; never read
    // past what it left.
    if (argc < 4) {
        cleanUpMotif();
        printf("%s", kUsage);
        return 1;
    }

    readSelectId = XtAppAddInput(appContext, readFd, reinterpret_cast<XtPointer>(XtInputReadMask),
                                 pluginController::handleIncomingMessage, nullptr);
    readSelectIdValid = true;

    parentpid = getppid();
    if (parentpid == 1)
        parentpid = 0;
    watchdogPeriodMs = watchdogPeriodFromResources();
    XtAppAddTimeOut(appContext, watchdogPeriodMs, CheckParentProcess, nullptr);

    ssize_t written = write(writeFd, kHandshake, sizeof kHandshake);
    (void)written;

    if (!plugin.open(argv[3])) {
        cleanUpMotif();
        return 1;
    }

    motifMainLoop();

    plugin.close();
    cleanUpMotif();
    close(writeFd);
    close(readFd);
    return 0;
}
