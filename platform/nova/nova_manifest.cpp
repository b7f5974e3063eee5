// Driver manifests: a small JSON reader (the whole grammar, nesting bounded), the
// check of what the loader relies on, and the reasons given when it found no driver.
#include "nova_manifest.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "file.h"
#include "nova_prepare.h"
#include "report.h"

namespace platform::nova {
namespace {

// A manifest is a few hundred bytes; the loader's own cap is far above this one.
constexpr uint64_t kManifestCap = 1 << 20;
// Deeper nesting than any manifest has is refused rather than recursed into.
constexpr int kMostDepth = 32;

// An object's member: a struct of our own rather than a std::pair, whose traits
// clang (with libstdc++ 12) asks for while Json is not complete yet.
struct JsonMember;

struct Json {
    enum Kind { Null, Boolean, Number, Text, Array, Object } kind = Null;
    std::string text;
    std::vector<JsonMember> members;
    std::vector<Json> items;

    const Json* member(std::string_view name) const;
};

struct JsonMember {
    std::string key;
    Json value;
};

const Json* Json::member(std::string_view name) const {
    for (const auto& [key, value] : members) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Reads one JSON text; on failure `error` says what was wrong and where.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool read(Json& out) {
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        if (at_ != text_.size()) return fail("text after the value");
        return true;
    }
    std::string error;

private:
    bool fail(const char* what) {
        error = std::string(what) + " at byte " + std::to_string(at_);
        return false;
    }
    bool more() const { return at_ < text_.size(); }
    char peek() const { return more() ? text_[at_] : '\0'; }
    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return fail("an unknown word");
        at_ += word.size();
        return true;
    }

    bool value(Json& out, int depth) {
        if (depth > kMostDepth) return fail("nesting too deep");
        switch (peek()) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': out.kind = Json::Text; return string(out.text);
            case 't': out.kind = Json::Boolean; return literal("true");
            case 'f': out.kind = Json::Boolean; return literal("false");
            case 'n': out.kind = Json::Null; return literal("null");
            default: out.kind = Json::Number; return number();
        }
    }

    bool object(Json& out, int depth) {
        out.kind = Json::Object;
        ++at_;
        skipSpace();
        if (peek() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            std::string key;
            if (peek() != '"') return fail("no member name");
            if (!string(key)) return false;
            skipSpace();
            if (peek() != ':') return fail("no ':' after a member name");
            ++at_;
            skipSpace();
            Json member;
            if (!value(member, depth + 1)) return false;
            out.members.push_back({std::move(key), std::move(member)});
            skipSpace();
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',') return fail("no ',' or '}' after a member");
            ++at_;
            skipSpace();
        }
    }

    bool array(Json& out, int depth) {
        out.kind = Json::Array;
        ++at_;
        skipSpace();
        if (peek() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            Json item;
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            skipSpace();
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',') return fail("no ',' or ']' after an item");
            ++at_;
            skipSpace();
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A code point from \u (surrogate pairs joined) as UTF-8.
    bool escapedUnit(std::string& out) {
        const auto unit = [&](uint32_t& code) {
            if (at_ + 4 > text_.size()) return fail("a short \\u escape");
            code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexDigit(text_[at_++]);
                if (digit < 0) return fail("a \\u escape that is not hexadecimal");
                code = code * 16 + static_cast<uint32_t>(digit);
            }
            return true;
        };
        uint32_t code = 0;
        if (!unit(code)) return false;
        if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            uint32_t low = 0;
            if (!unit(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    bool string(std::string& out) {
        ++at_;
        while (more()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a text");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!more()) break;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (!escapedUnit(out)) return false;
                    break;
                default: return fail("an unknown escape");
            }
        }
        return fail("an unclosed text");
    }

    bool digits() {
        const size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool number() {
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("no value");
        }
        if (peek() == '.') {
            ++at_;
            if (!digits()) return fail("a number without digits after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return fail("a number without digits in its exponent");
        }
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
};

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}


// Why the file at `path` is not a manifest, or empty; its library_path in `library`.
std::string fileRefusal(const std::string& path, std::string* library) {
    const FileContents file = readWholeFile(path.c_str(), kManifestCap);
    switch (file.failure) {
        case FileFailure::None: break;
        case FileFailure::NotFound: return "it is not there";
        case FileFailure::TooLarge: return "larger than " + std::to_string(kManifestCap) + " bytes";
        case FileFailure::Empty: return "it is empty";
        case FileFailure::NoMemory: return "out of memory for it";
        case FileFailure::Unreadable:
            if (file.kind != FileKind::Regular && file.step != FileStep::Open)
                return std::string("it is ") + describeKind(file.kind);
            return std::string("it cannot be read: ") + std::strerror(file.error);
    }
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.get()), file.length);
    return manifestRefusal(text, library);
}

// The manifests the loader would read: those the user named, else every one in its
// folders.
std::vector<std::string> manifestsTheLoaderReads() {
    std::vector<std::string> found;
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        const char* list = std::getenv(name);
        if (!list || !*list) continue;
        for (std::string& path : manifestsOfList(list)) {
            if (std::find(found.begin(), found.end(), path) == found.end())
                found.push_back(std::move(path));
        }
    }
    if (!found.empty() || std::getenv("VK_DRIVER_FILES") || std::getenv("VK_ICD_FILENAMES"))
        return found;
    for (const std::string& folder : driverManifestFolders()) {
        for (std::string& path : manifestsIn(folder)) found.push_back(std::move(path));
    }
    return found;
}

// A library that cannot be mapped into the process is one there is no memory for.
bool outOfMemory(const char* why) {
    return std::strstr(why, "failed to map segment") || std::strstr(why, "Cannot allocate memory");
}

}  // namespace

std::vector<std::string> manifestsIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folder + "/" + name;
    return names;
}

std::string manifestRefusal(std::string_view text, std::string* library) {
    Json top;
    JsonReader reader(text);
    if (!reader.read(top)) return "not JSON: " + reader.error;
    if (top.kind != Json::Object) return "not a JSON object";
    const Json* version = top.member("file_format_version");
    if (!version || version->kind != Json::Text) return "no \"file_format_version\" text";
    const Json* icd = top.member("ICD");
    if (!icd || icd->kind != Json::Object) return "no \"ICD\" object";
    const Json* path = icd->member("library_path");
    if (!path || path->kind != Json::Text || path->text.empty())
        return "no \"library_path\" text in its \"ICD\"";
    // The loader skips a driver whose manifest does not say its Vulkan version.
    const Json* api = icd->member("api_version");
    if (!api || api->kind != Json::Text) return "no \"api_version\" text in its \"ICD\"";
    if (library) *library = path->text;
    return {};
}

std::vector<std::string> driverManifestFolders() {
    std::vector<std::string> folders;
    const auto add = [&](const char* list, const char* fallback) {
        const std::string text = list && *list ? list : fallback;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find(':', start), text.size());
            if (end > start) folders.push_back(text.substr(start, end - start) + "/vulkan/icd.d");
            start = end + 1;
        }
    };
    add(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg");
    folders.push_back("/etc/vulkan/icd.d");
    add(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share");
    return folders;
}

std::vector<std::string> manifestsOfList(const char* list) {
    std::vector<std::string> found;
    const std::string text = list ? list : "";
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || !exists(entry)) continue;
        if (!isFolder(entry)) {
            found.push_back(entry);
            continue;
        }
        for (std::string& path : manifestsIn(entry)) found.push_back(std::move(path));
    }
    return found;
}

bool userManifestsServe() {
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        const char* list = std::getenv(name);
        if (!list || !*list) continue;
        for (const std::string& path : manifestsOfList(list)) {
            const std::string why = fileRefusal(path, nullptr);
            if (why.empty()) continue;
            report<Report::NOVA_MANIFEST_REFUSED>(name, path.c_str(), why.c_str());
            return false;
        }
    }
    return true;
}

bool sayUserManifestMissing(const char* what) {
    if (!driversNamedByUser()) return false;
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        const char* list = std::getenv(name);
        if (!list || !*list) continue;
        const std::string text = list;
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find(':', start), text.size());
            const std::string entry = text.substr(start, end - start);
            start = end + 1;
            if (entry.empty() || exists(entry)) continue;
            report<Report::NOVA_MANIFEST_MISSING>(what, name, entry.c_str());
            return true;
        }
    }
    return false;
}

NoInstance sayWhyNoInstance() {
    bool loads = false;
    for (const std::string& manifest : manifestsTheLoaderReads()) {
        std::string library;
        const std::string why = fileRefusal(manifest, &library);
        if (!why.empty()) {
            report<Report::NOVA_MANIFEST_BROKEN>(manifest.c_str(), why.c_str());
            return NoInstance::Said;
        }
        // As the loader finds it: beside the manifest when the path is relative.
        if (library.find('/') != std::string::npos && library[0] != '/')
            library = manifest.substr(0, manifest.rfind('/') + 1) + library;
        if (void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            dlclose(handle);
            loads = true;
            continue;
        }
        const char* error = dlerror();
        const std::string text = error ? error : "the dynamic loader gives no reason";
        if (outOfMemory(text.c_str()))
            report<Report::NOVA_DRIVER_UNLOADABLE>(library.c_str(),
                                                   "out of memory: ", text.c_str());
        else if (exists(library) || library.find('/') == std::string::npos)
            report<Report::NOVA_DRIVER_UNLOADABLE>(library.c_str(), "", text.c_str());
        else
            continue;  // a driver that is not installed: the loader skips it too
        return NoInstance::Said;
    }
    return loads ? NoInstance::DriverLoads : NoInstance::NoDriver;
}

}  // namespace platform::nova
