// Vulkan driver manifests: the JSON files that tell the loader where a driver's
// library is. The loader trusts them: some malformed ones crash it, and others come
// back as "out of host memory". So the manifests the user names are checked before the
// loader reads any, and when the loader finds no driver, the manifests it would have
// read are looked at again to say why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::nova {

// Empty when `text` is a driver manifest as far as the loader relies on it (a JSON
// object with a text "file_format_version" and an object "ICD" holding the texts
// "library_path" and "api_version"), else why not. On success `library` is the library_path.
std::string manifestRefusal(std::string_view text, std::string* library = nullptr);

// The folders the loader looks for driver manifests in, in its order.
std::vector<std::string> driverManifestFolders();
// The .json files of a folder, sorted, with the folder's path before each.
std::vector<std::string> manifestsIn(const std::string& folder);

// The manifests a list as VK_DRIVER_FILES takes it names: its files, and the .json
// files of its folders (sorted). Entries that do not exist are left out, as the loader
// leaves them out.
std::vector<std::string> manifestsOfList(const char* list);

// Checks every manifest that VK_DRIVER_FILES and VK_ICD_FILENAMES name, when the user
// set them; says the first that is not one (NOVA_MANIFEST_REFUSED) and answers false.
bool userManifestsServe();

// The loader made no instance: says why, from the manifests it would have read (those
// the user named, or those in the loader's folders), when one of them is to blame: a
// manifest that is not one, or a driver library that cannot be loaded (out of memory
// when it cannot be mapped). Otherwise says nothing and answers whether a driver is
// installed at all (a manifest whose library loads).
enum class NoInstance { Said, NoDriver, DriverLoads };
NoInstance sayWhyNoInstance();

// The loader found no driver (`what`: what failed for it): when the user's
// VK_DRIVER_FILES or VK_ICD_FILENAMES names a file or folder that does not exist,
// says the first such (NOVA_MANIFEST_MISSING) and answers true.
bool sayUserManifestMissing(const char* what);

}  // namespace platform::nova
