// The local side of the walk: the directory of the mirror that a remote directory maps onto, named
// by its path from the program directory, as the walk carries a RemoteDir's URL.
#pragma once

#include <string>

// "" for the program directory itself, else "a/b/" ("/" after each part on every platform). Its
// parts are names the walk took from a listing and judged safe (platform::isSafeName), so the
// path never leads outside the program directory.
struct LocalDir {
    std::string path;
};

// The subdirectory `name` of `parent`.
inline LocalDir childLocalDir(const LocalDir& parent, const std::string& name) {
    return {parent.path + name + "/"};
}

// The path of the entry `name` in `dir`.
inline std::string localPath(const LocalDir& dir, const std::string& name) {
    return dir.path + name;
}
