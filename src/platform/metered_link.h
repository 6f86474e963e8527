// Whether the link the system sends its traffic over costs by the byte (a phone's hotspot, a
// mobile connection), so that a run nobody asked for can leave its download for later. Asked of
// the system's own network manager: on Linux NetworkManager's "Metered" property over the system
// D-Bus (DBUS_SYSTEM_BUS_ADDRESS names another bus), on Windows the Network List Manager's cost.
// Without a manager to ask (no bus, no service, no answer within two seconds) the link is taken as
// not metered: a machine nobody told about a cost has none the program can know. Any thread.
#pragma once

#include <string>

namespace platform {

struct LinkCost {
    bool metered = false;
    // For the log: what the manager said ("NetworkManager: Metered 3 (guess-yes)"), or why it
    // could not be asked ("NetworkManager cannot be asked: ...").
    std::string said;
};

LinkCost linkCost();

}  // namespace platform
