#include "viewer/urllocation.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <curl/curl.h>

namespace kelvo {

namespace {

std::string currentDirectoryPath()
{
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        return "/";
    return buffer;
}

// Without query and fragment: neither names part of a file.
std::string withoutQuery(const std::string& text)
{
    return text.substr(0, text.find_first_of("?#"));
}

std::string directoryOf(const std::string& absolutePath)
{
    const size_t slash = absolutePath.rfind('/');
    return slash == std::string::npos ? "/" : absolutePath.substr(0, slash + 1);
}

} // namespace

urlLocation::urlLocation() : mKind(kind::invalid) {}

urlLocation urlLocation::local(const std::string& absolutePath)
{
    urlLocation l;
    l.mKind = kind::localFile;
    l.mPath = normalisePath(absolutePath);
    l.mUrl = fileUrlOfPath(l.mPath);
    return l;
}

urlLocation urlLocation::remote(const std::string& url)
{
    urlLocation l;
    l.mKind = kind::remote;
    l.mUrl = url;
    return l;
}

urlLocation urlLocation::invalid(const std::string& why)
{
    urlLocation l;
    l.mError = why;
    return l;
}

std::string urlLocation::schemeOf(const std::string& text)
{
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; one letter
    // before a colon is taken for a path, not a scheme.
    size_t i = 0;
    while (i < text.size() &&
           (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i < 2 || i >= text.size() || text[i] != ':' || !isalpha(static_cast<unsigned char>(text[0])))
        return "";
    std::string scheme = text.substr(0, i);
    for (char& c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string urlLocation::percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string urlLocation::fileUrlOfPath(const std::string& absolutePath)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : absolutePath) {
        if (isalnum(c) || strchr("-._~/!$&'()*+,;=:@", c) != nullptr) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string urlLocation::normalisePath(const std::string& absolutePath)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= absolutePath.size()) {
        size_t end = absolutePath.find('/', start);
        if (end == std::string::npos)
            end = absolutePath.size();
        const std::string part = absolutePath.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    if (out.empty())
        out = "/";
    // A trailing slash (a directory) stays.
    if (absolutePath.size() > 1 && absolutePath.back() == '/' && out != "/")
        out += '/';
    return out;
}

bool urlLocation::pathOfFileUrl(const std::string& url, std::string* path)
{
    std::string rest = withoutQuery(url.substr(5)); // after "file:"
    if (rest.compare(0, 2, "//") == 0) {
        const size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && host != "localhost")
            return false;
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    *path = percentDecode(rest);
    return true;
}

urlLocation urlLocation::currentDirectory()
{
    return local(currentDirectoryPath() + "/");
}

urlLocation urlLocation::ofDocument(const std::string& argument)
{
    return resolve(currentDirectory(), argument);
}

urlLocation urlLocation::resolve(const urlLocation& base, const std::string& reference)
{
    if (reference.empty())
        return invalid("empty URL");
    const std::string scheme = schemeOf(reference);
    if (scheme == "file") {
        std::string path;
        if (!pathOfFileUrl(reference, &path))
            return invalid("file URL on another host: " + reference);
        if (path.empty())
            return invalid("file URL without a path: " + reference);
        if (path[0] == '/')
            return local(path);
        if (!base.isLocal())
            return invalid("relative file URL seen from a remote document: " + reference);
        return local(directoryOf(base.mPath) + path);
    }
    if (!scheme.empty())
        return remote(reference);

    if (base.isRemote()) {
        CURLU* handle = curl_url();
        if (!handle)
            return invalid("out of memory");
        char* out = nullptr;
        const bool ok = curl_url_set(handle, CURLUPART_URL, base.mUrl.c_str(), 0) == CURLUE_OK &&
                        curl_url_set(handle, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(handle, CURLUPART_URL, &out, 0) == CURLUE_OK;
        urlLocation result =
            ok ? remote(out) : invalid("cannot resolve " + reference + " against " + base.mUrl);
        curl_free(out);
        curl_url_cleanup(handle);
        return result;
    }
    if (!base.isLocal())
        return invalid("no base for the relative URL " + reference);
    if (reference.compare(0, 2, "//") == 0)
        return invalid("network-path reference seen from a local document: " + reference);
    const std::string path = percentDecode(withoutQuery(reference));
    if (path.empty())
        return invalid("URL without a path: " + reference);
    if (path[0] == '/')
        return local(path);
    return local(directoryOf(base.mPath) + path);
}

} // namespace kelvo
