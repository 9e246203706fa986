// The document the viewer streams to the plugin as its src: a local file,
// a URL fetched into a temporary spool, or standard input read into one;
// and, before the plugin starts, its first bytes and its type.
#ifndef KELVO_VIEWER_VIEWERDOCUMENT_H
#define KELVO_VIEWER_VIEWERDOCUMENT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "viewer/dataspool.h"
#include "viewer/mimesniffer.h"
#include "viewer/urlfetcher.h"
#include "viewer/urllocation.h"
#include "viewer/vieweroptions.h"

namespace kelvo {

class viewerDocument {
public:
    viewerDocument(const viewerOptions& options, urlFetcher& fetcher, mimeSniffer& sniffer);
    viewerDocument(const viewerDocument&) = delete;
    viewerDocument& operator=(const viewerDocument&) = delete;

    // Opens the source the options give, if any; false with its one-line
    // error said.
    bool open();
    // Data that comes from the network or standard input: waits for its
    // first bytes, so that a server that cannot be reached ends the viewer
    // before the plugin starts, and the instance gets the type the data
    // turns out to have. showProgress puts a text on the status line;
    // waitOnce waits a while for the viewer's descriptors and is false when
    // the window was closed.
    bool waitForStart(const std::function<void(const std::string&)>& showProgress,
                      const std::function<bool()>& waitOnce);
    // Standard input is readable: the next piece of it into the spool.
    void readStdin();

    // Null without a document.
    const std::shared_ptr<dataSpool>& spool() const { return mDocument; }
    const std::string& url() const { return mDocumentUrl; }
    // What relative URLs are resolved against: the document's location, or
    // the current directory.
    const urlLocation& base() const { return mBase; }
    bool readingStdin() const { return mReadingStdin; }
    // The type given, sent by the server or sniffed; empty until known.
    const std::string& mimeType() const { return mMimeType; }
    // The type is what the content looks like: neither given nor sent.
    bool typeSniffed() const { return mTypeSniffed; }
    void setMimeType(const std::string& type);

    // A byte count as the status line gives it: "120 KB", "4.2 MB".
    static std::string sizeText(uint64_t bytes);

private:
    const viewerOptions& mOptions;
    urlFetcher& mFetcher;
    mimeSniffer& mSniffer;
    urlLocation mBase;
    std::string mDocumentUrl;
    std::shared_ptr<dataSpool> mDocument;
    std::string mMimeType;
    bool mReadingStdin;
    bool mTypeSniffed;
};

} // namespace kelvo

#endif
