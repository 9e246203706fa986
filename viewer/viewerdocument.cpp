/*
 * Brings the viewer's source into a dataSpool and settles its MIME type before the plugin starts.
 * open() comes first: it picks standard input, a local file or a transfer by the fetcher, and sets
 * the base for relative URLs. waitForStart() then calls waitOnce until enough has arrived, and
 * takes the type from the options, the server or the sniffer, in that order. readStdin() feeds the
 * same spool piece by piece while readingStdin() is true.
 */
#include "viewer/viewerdocument.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "clientbase/monotonicclock.h"
#include "viewer/viewersay.h"

namespace kelvo {

namespace {

// The most that one readStdin() call takes; the buffer of this size lives on the stack.
const size_t kStdinChunk = 65536;
const char kStdinUrl[] = "file:///dev/stdin";

} // namespace

viewerDocument::viewerDocument(const viewerOptions& options, urlFetcher& fetcher, mimeSniffer& sniffer)
    : mOptions(options), mFetcher(fetcher), mSniffer(sniffer), mReadingStdin(false), mTypeSniffed(false)
{
}

// Keeps the spool's type the same as this object's once there is a spool. A later open() replaces
// the type with that of the options.
void viewerDocument::setMimeType(const std::string& type)
{
    mMimeType = type;
    if (mDocument)
        mDocument->setMimeType(type);
}

bool viewerDocument::open()
{
    // Stays the base when there is no document or it comes from standard input, which has no
    // folder of its own.
    mBase = urlLocation::currentDirectory();
    mMimeType = mOptions.mimeType();
    if (!mOptions.hasSource())
        return true;
    mDocument = std::make_shared<dataSpool>();
    std::string why;
    if (mOptions.sourceIsStdin()) {
        if (!mDocument->createTemporary(&why)) {
            viewerSay(why);
            return false;
        }
        mDocumentUrl = kStdinUrl;
        mReadingStdin = true;
    } else {
        const urlLocation where = urlLocation::ofDocument(mOptions.source());
        if (!where.valid()) {
            viewerSay(mOptions.source() + ": " + where.error());
            return false;
        }
        mBase = where;
        mDocumentUrl = where.url();
        if (where.isLocal()) {
            if (!mDocument->openFile(where.path(), &why)) {
                viewerSay(mOptions.source() + ": " + why);
                return false;
            }
        } else {
            if (!mDocument->createTemporary(&why)) {
                viewerSay(why);
                return false;
            }
            // An id of 0 means that the spool has already been failed, so the reason is read from
            // there.
            if (mFetcher.start(where.url(), nullptr, mDocument) == 0) {
                viewerSay(where.url() + ": " + mDocument->failure());
                return false;
            }
        }
    }
    // The fetcher sets the sent type only in a spool without one, so a type from the options wins
    // over the server's.
    if (!mMimeType.empty())
        mDocument->setMimeType(mMimeType);
    return true;
}

bool viewerDocument::waitForStart(const std::function<void(const std::string&)>& showProgress,
                                  const std::function<bool()>& waitOnce)
{
    if (!mDocument)
        return true;
    // Standard input has a temporary spool as well, so it must be ruled out before "temporary" can
    // mean "from the network".
    const bool remote = !mOptions.sourceIsStdin() && mDocument->temporary();
    // Enough to know the type: the one given or sent, else what content
    // sniffing wants to see. From the network, at least the first byte.
    auto enough = [&]() {
        // Comes first because a source may end before it has given as many bytes as the sniffer
        // wants; without it the wait would go on for nothing.
        if (mDocument->ended())
            return true;
        // With the type known, standard input need not be waited for at all; the network must
        // still show that the server answers with data.
        if (!mMimeType.empty() || !mDocument->mimeType().empty())
            return !remote || mDocument->size() > 0;
        return mDocument->size() >= mimeSniffer::kBytesLookedAt;
    };
    const long long start = nowMs();
    // Applies to the network only: a person or a slow pipe may take any time on standard input.
    const long long deadline = start + mOptions.timeoutMs();
    std::string source = mOptions.sourceIsStdin() ? std::string("standard input") : mDocumentUrl;
    // Of a URL, the server: "example.org:8080".
    const size_t scheme = source.find("://");
    if (remote && scheme != std::string::npos)
        source = source.substr(scheme + 3, source.find('/', scheme + 3) - scheme - 3);
    while (!enough()) {
        if (remote && nowMs() > deadline) {
            showProgress("No data from " + source);
            viewerSay(mDocumentUrl + ": no data within " + std::to_string(mOptions.timeoutMs() / 1000) + " s");
            return false;
        }
        const long long waited = (nowMs() - start) / 1000;
        if (mDocument->size() > 0)
            showProgress(sizeText(mDocument->size()) + " from " + source);
        else if (!remote)
            showProgress("Reading " + source + "...");
        else
            showProgress("Connecting to " + source + "..." +
                         (waited >= 2 ? " no data yet (" + std::to_string(waited) + " s)" : std::string()));
        // The user closed the window, so this ends without an error text.
        if (!waitOnce())
            return false;
    }
    // A transfer that broke off after some bytes goes on with what it has; only one that brought
    // nothing ends here.
    if (mDocument->failed() && mDocument->size() == 0) {
        viewerSay(mDocumentUrl + ": " + mDocument->failure());
        return false;
    }
    if (mMimeType.empty()) {
        mMimeType = mDocument->mimeType();
        if (mMimeType.empty()) {
            mTypeSniffed = true;
            // A spooled source has no file of the user's to look at, so its first bytes are read
            // back; a local file is sniffed by its path.
            if (mDocument->temporary()) {
                std::vector<uint8_t> head;
                mDocument->read(0, mimeSniffer::kBytesLookedAt, &head);
                mMimeType = mSniffer.ofBytes(head.data(), head.size());
            } else {
                mMimeType = mSniffer.ofFile(mDocument->path());
            }
        }
        mDocument->setMimeType(mMimeType);
    }
    return true;
}

// Does one read() per call and may block, so call it when poll() reports standard input as
// readable.
void viewerDocument::readStdin()
{
    uint8_t buffer[kStdinChunk];
    const ssize_t n = read(0, buffer, sizeof buffer);
    // Nothing was lost or ended: mReadingStdin stays true and the next poll tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n < 0) {
        mDocument->fail(std::string("standard input: ") + strerror(errno));
        mReadingStdin = false;
    } else if (n == 0) {
        mDocument->finish();
        mReadingStdin = false;
    } else if (!mDocument->append(buffer, static_cast<size_t>(n))) {
        // The spool could not take the piece, so reading on would be pointless.
        mReadingStdin = false;
    }
}

// Kilobytes are cut, not rounded: 1535 bytes give "1 KB". Megabytes get one decimal, so 1048576
// bytes give "1.0 MB".
std::string viewerDocument::sizeText(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024)
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
    else
        snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace kelvo
