#include "platform/system_proxy.h"

// A POSIX system has no settings of its own beyond the variables, which libcurl reads itself.
SystemProxy systemProxyFor(const std::string&) {
    return {};
}
