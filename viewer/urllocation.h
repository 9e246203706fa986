// Where a document or a requested URL lives: a local file (file: URLs and
// plain paths) or a remote URL handed to the network layer. References are
// resolved the way a page would resolve them against its own location.
#ifndef KELVO_VIEWER_URLLOCATION_H
#define KELVO_VIEWER_URLLOCATION_H

#include <string>

namespace kelvo {

class urlLocation {
public:
    enum class kind { invalid, localFile, remote };

    urlLocation();

    // The location of the viewer's document: a path (relative to the
    // current directory), a file: URL or any other absolute URL.
    static urlLocation ofDocument(const std::string& argument);
    // The current directory (path ending in '/'), as the base of a viewer
    // without a document.
    static urlLocation currentDirectory();
    // `reference` (absolute URL, file: URL, absolute or relative path)
    // seen from a document at `base`.
    static urlLocation resolve(const urlLocation& base, const std::string& reference);

    kind what() const { return mKind; }
    bool isLocal() const { return mKind == kind::localFile; }
    bool isRemote() const { return mKind == kind::remote; }
    bool valid() const { return mKind != kind::invalid; }
    // Local files: the absolute, lexically normalised path.
    const std::string& path() const { return mPath; }
    // The absolute URL: file:///... for local files.
    const std::string& url() const { return mUrl; }
    // Why it is invalid.
    const std::string& error() const { return mError; }

    // Helpers, public for their own tests.
    static std::string percentDecode(const std::string& text);
    static std::string fileUrlOfPath(const std::string& absolutePath);
    static std::string normalisePath(const std::string& absolutePath);
    // The scheme in lower case ("http"), or "" when the text has none.
    static std::string schemeOf(const std::string& text);

private:
    static urlLocation local(const std::string& absolutePath);
    static urlLocation remote(const std::string& url);
    static urlLocation invalid(const std::string& why);
    // A file: URL's path (decoded, maybe relative); false when it names
    // another host.
    static bool pathOfFileUrl(const std::string& url, std::string* path);

    kind mKind;
    std::string mPath;
    std::string mUrl;
    std::string mError;
};

} // namespace kelvo

#endif
