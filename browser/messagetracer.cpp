#include "kelvo/messagetracer.h"

#include "browser/traceformatter.h"

namespace kelvo {

messageTracer::messageTracer() : mFormatter(new traceFormatter) {}

messageTracer::~messageTracer() = default;

void messageTracer::write(const std::string& line)
{
    fputs(line.c_str(), mOut);
    fputc('\n', mOut);
    fflush(mOut);
}

void messageTracer::messageSent(int type, int id, const byteVector& payload)
{
    // Answers are shown with the request they answer (requestAnswered);
    // a refusal's is not shown, as its request is not.
    if (mOut && type != msgReturnValue)
        write(mFormatter->fromViewer(type, id, payload));
}

void messageTracer::replyClaimed(int id, const byteVector& reply)
{
    if (mOut)
        write(mFormatter->fromHost(msgReturnValue, id, reply));
}

void messageTracer::requestServed(const hostRequest& request)
{
    if (mOut)
        write(mFormatter->fromHost(request.type, request.id, request.payload));
}

void messageTracer::requestAnswered(const hostRequest& request, const byteVector& reply)
{
    if (mOut)
        write(mFormatter->fromViewer(msgReturnValue, request.id, reply));
}

} // namespace kelvo
