// Driver manifests: the check of what the loader relies on (read with nlohmann-json,
// nesting bounded), and the reasons given when it found no driver.
#include "nova_manifest.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "file.h"
#include "nova_prepare.h"
#include "report.h"

namespace platform::nova {
namespace {

// A manifest is a few hundred bytes; the loader's own cap is far above this one.
constexpr uint64_t kManifestCap = 1 << 20;
// Deeper nesting than any manifest has is refused rather than recursed into.
constexpr int kMostDepth = 32;

struct NestingTooDeep {};

// Reads one JSON text with nesting bounded; on failure `error` says what was wrong and
// where. The parser's callback sees each level as it opens, so a deeply nested text is
// refused before it is built.
bool readJson(std::string_view text, nlohmann::json& out, std::string& error) {
    const auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using Event = nlohmann::json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMostDepth)
            throw NestingTooDeep{};
        return true;
    };
    try {
        out = nlohmann::json::parse(text.begin(), text.end(), bound);
        return true;
    } catch (const NestingTooDeep&) {
        error = "nesting too deep";
    } catch (const nlohmann::json::parse_error& e) {
        // The library's words for what is wrong, after its tag and place ("[json...]
        // parse error at line 1, column 1: syntax error while parsing value - ") and
        // before what follows a ';' (the bytes it read, which are the file's and could be
        // anything, or advice).
        std::string what = e.what();
        if (const size_t place = what.find(": "); place != std::string::npos) what.erase(0, place + 2);
        if (const size_t start = what.find(" - "); start != std::string::npos) what.erase(0, start + 3);
        if (const size_t end = what.find(';'); end != std::string::npos) what.erase(end);
        error = "at byte " + std::to_string(e.byte) + ", " + what;
    }
    return false;
}

// The text member `name` of `object`, or nullptr when it is absent or not a text.
const std::string* textMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for a file of any kind. Any failure of stat, a folder that may not be searched included,
// counts as not existing.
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
            // For something that opened but is no regular file, its kind explains more than the
            // system's error text. If the open itself failed, the error text is given.
            if (file.kind != FileKind::Regular && file.step != FileStep::Open)
                return std::string("it is ") + describeKind(file.kind);
            return std::string("it cannot be read: ") + std::strerror(file.error);
    }
    // A view into the bytes that `file` owns, valid until this function returns; manifestRefusal
    // copies the one text it hands out.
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
            // A file named by both variables, or twice in one, is kept once, at its first place.
            if (std::find(found.begin(), found.end(), path) == found.end())
                found.push_back(std::move(path));
        }
    }
    // A variable that is set keeps the folders out of it even when it is empty or names nothing
    // that exists, so the answer can be an empty list.
    if (!found.empty() || std::getenv("VK_DRIVER_FILES") || std::getenv("VK_ICD_FILENAMES"))
        return found;
    for (const std::string& folder : driverManifestFolders()) {
        for (std::string& path : manifestsIn(folder)) found.push_back(std::move(path));
    }
    return found;
}

// A library that cannot be mapped into the process is one there is no memory for.
bool outOfMemory(const char* why) {
    // dlerror gives only a text and no code, so the cause has to be recognised by its wording.
    return std::strstr(why, "failed to map segment") || std::strstr(why, "Cannot allocate memory");
}

}  // namespace

// A folder that cannot be opened gives an empty list, the same as one without manifests.
// Subfolders are not entered, and entries are chosen by name alone.
std::vector<std::string> manifestsIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        // The size must exceed 5, so a file called just ".json" is left out while "a.json" is
        // taken.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the result the same on each run.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folder + "/" + name;
    return names;
}

std::string manifestRefusal(std::string_view text, std::string* library) {
    nlohmann::json top;
    std::string error;
    if (!readJson(text, top, error)) return "not JSON: " + error;
    if (!top.is_object()) return "not a JSON object";
    if (!textMember(top, "file_format_version")) return "no \"file_format_version\" text";
    const auto icd = top.find("ICD");
    if (icd == top.end() || !icd->is_object()) return "no \"ICD\" object";
    const std::string* path = textMember(*icd, "library_path");
    if (!path || path->empty()) return "no \"library_path\" text in its \"ICD\"";
    // The loader skips a driver whose manifest does not say its Vulkan version.
    if (!textMember(*icd, "api_version")) return "no \"api_version\" text in its \"ICD\"";
    if (library) *library = *path;
    return {};
}

std::vector<std::string> driverManifestFolders() {
    std::vector<std::string> folders;
    const auto add = [&](const char* list, const char* fallback) {
        // An empty variable is treated like an unset one and gives way to the fallback.
        const std::string text = list && *list ? list : fallback;
        size_t start = 0;
        while (start <= text.size()) {
            // The last entry has no ':' after it, so npos is cut to the length and the next start
            // lies past the end, which stops the loop. "/a::/b" gives the folders under /a and /b,
            // and the empty entry between them is skipped.
            const size_t end = std::min(text.find(':', start), text.size());
            if (end > start) folders.push_back(text.substr(start, end - start) + "/vulkan/icd.d");
            start = end + 1;
        }
    };
    add(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg");
    // Stands between the two lists because the order of the result is the order of search.
    folders.push_back("/etc/vulkan/icd.d");
    add(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share");
    return folders;
}

// A null list counts as an empty one. Files and folders keep their order in the list, with a
// folder replaced by its own sorted manifests.
std::vector<std::string> manifestsOfList(const char* list) {
    std::vector<std::string> found;
    const std::string text = list ? list : "";
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string entry = text.substr(start, end - start);
        // Moved on before the checks below, whose `continue` would otherwise read the same entry
        // for ever.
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

// Answers true when neither variable names anything, since there is then nothing to refuse. It
// stops at the first bad manifest, so one report is made at most.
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
        // The loader reads VK_ICD_FILENAMES only where VK_DRIVER_FILES is not set.
        break;
    }
    return false;
}

// Walks the manifests in order and ends at the first that can be blamed, even if the library of an
// earlier one has loaded. DriverLoads or NoDriver is answered only when the whole list gave
// nothing to report.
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
        // RTLD_NOW resolves the symbols during the call, so a missing dependency or function shows
        // here and not at a later use. The handle is closed again, as only the outcome is wanted.
        if (void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            dlclose(handle);
            loads = true;
            continue;
        }
        // Read before any other call to the dynamic loader, which could replace the message, and
        // copied into a string for the same reason.
        const char* error = dlerror();
        const std::string text = error ? error : "the dynamic loader gives no reason";
        // Memory is asked about first, so its report takes precedence. After it, a library that
        // exists as a path, or a bare name that dlopen searched for itself, is reported with the
        // loader's own text.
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
