/*
 * Extends URL and path together; the path keeps its trailing slash.
 */
#include "update/remote_tree.h"

#include "source/url.h"

RemoteDir childDirectory(const RemoteDir& parent, const std::string& name) {
    return {childDirectoryUrl(parent.url, name), parent.path + name + "/"};
}
