// This process's descriptors and mappings of frames' memory files, for the tests that
// check nothing of them is left.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

inline bool isFrameMemoryFile(const std::string& name) {
    return name.find("memfd:vorthane-frame") != std::string::npos;
}

inline int frameMemoryDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    while (const dirent* entry = readdir(fds)) {
        char target[256] = "";
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && isFrameMemoryFile(std::string(target, size_t(n)))) ++count;
    }
    closedir(fds);
    return count;
}

inline int frameMemoryMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) count += isFrameMemoryFile(line);
    return count;
}

}  // namespace testsupport
