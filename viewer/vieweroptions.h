// The viewer's command line: what to load, what to show it, and how the
// viewer answers the plugin's questions.
#ifndef KELVO_VIEWER_VIEWEROPTIONS_H
#define KELVO_VIEWER_VIEWEROPTIONS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

class viewerOptions {
public:
    viewerOptions();

    // Reads argv[1..]. False with a one-line reason in error() when the
    // command line is not usable; helpRequested()/versionRequested() are
    // set for --help and --version (then parse returns true).
    bool parse(int argc, const char* const* argv);
    const std::string& error() const { return mError; }
    static std::string usage(const std::string& program);

    bool helpRequested() const { return mHelp; }
    bool versionRequested() const { return mVersion; }
    // --list: every plugin of the plugin folders; --info: what one plugin is.
    bool listRequested() const { return mList; }
    bool infoRequested() const { return mInfo; }
    bool json() const { return mJson; }
    // --plugin-path: the folders instead of the standard ones (empty: the
    // standard ones).
    const std::vector<std::string>& pluginFolders() const { return mPluginFolders; }
    // --rescan: the plugin cache is written but not read.
    bool rescan() const { return mRescan; }
    // --strict-type: a document type the plugin does not declare is an
    // error, not a warning.
    bool strictType() const { return mStrictType; }

    // The plugin as given: a path, a file name in the plugin folders or a
    // MIME type; empty when the viewer is to pick it by the document's type.
    const std::string& pluginPath() const { return mPluginPath; }
    // One argument was given: the plugin, or the document when it is none
    // (see the viewer).
    bool singleArgument() const { return mSingleArgument; }
    // The single argument is the document, and the plugin is to be picked.
    void takeArgumentAsDocument();
    // The document: a file path, a URL, "-" for standard input, or empty.
    const std::string& source() const { return mSource; }
    bool hasSource() const { return !mSource.empty(); }
    bool sourceIsStdin() const { return mSource == "-"; }

    // Empty: the host built for the plugin's code among the native one of
    // installLayout::hostPath and those beside it (browser/hostchooser.h).
    const std::string& hostPath() const { return mHostPath; }
    const std::vector<std::string>& hostArguments() const { return mHostArguments; }
    // Empty: detected from the content.
    const std::string& mimeType() const { return mMimeType; }
    // --param entries in command-line order.
    const std::vector<std::pair<std::string, std::string>>& parameters() const { return mParameters; }
    unsigned width() const { return mWidth; }
    unsigned height() const { return mHeight; }
    bool fullPage() const { return mFullPage; }

    const std::string& userAgent() const { return mUserAgent; }
    bool javascriptEnabled() const { return mJavascript; }
    bool asdEnabled() const { return mAsd; }
    bool offline() const { return mOffline; }

    // Empty: standard output.
    const std::string& pluginOutput() const { return mPluginOutput; }
    const std::string& screenshotPath() const { return mScreenshot; }
    int screenshotDelayMs() const { return mAfterMs; }
    bool trace() const { return mTrace; }
    // Also say which plugin was picked, from which folder, and how the host
    // ended when all went well.
    bool verbose() const { return mVerbose; }
    bool printWindowId() const { return mPrintWindowId; }
    // The longest wait for a remote document's first data, and for the
    // plugin to be done before the screenshot.
    int timeoutMs() const { return mTimeoutMs; }
    // A host that sends nothing for this long while the viewer waits for a
    // reply is hung.
    int hangTimeoutMs() const { return mHangTimeoutMs; }
    // Where every message to and from the host goes; empty: not recorded.
    const std::string& recordPath() const { return mRecordPath; }

private:
    // One row per option: what --help says of it and what it sets.
    struct option;
    static const std::vector<option>& options();
    static const option* find(const std::string& name);
    bool fail(const std::string& reason);

    std::string mError;
    bool mHelp;
    bool mVersion;
    bool mList;
    bool mInfo;
    bool mJson;
    std::vector<std::string> mPluginFolders;
    bool mRescan;
    bool mStrictType;
    bool mSingleArgument;
    std::string mPluginPath;
    std::string mSource;
    std::string mHostPath;
    std::vector<std::string> mHostArguments;
    std::string mMimeType;
    std::vector<std::pair<std::string, std::string>> mParameters;
    unsigned mWidth;
    unsigned mHeight;
    bool mFullPage;
    std::string mUserAgent;
    bool mJavascript;
    bool mAsd;
    bool mOffline;
    std::string mPluginOutput;
    std::string mScreenshot;
    int mAfterMs;
    bool mTrace;
    bool mVerbose;
    bool mPrintWindowId;
    int mTimeoutMs;
    int mHangTimeoutMs;
    std::string mRecordPath;
};

} // namespace kelvo

#endif
