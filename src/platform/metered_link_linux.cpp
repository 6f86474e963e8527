#include "platform/metered_link.h"

#include <cstdint>
#include <cstring>

#include <systemd/sd-bus.h>

namespace platform {

namespace {

// A bus whose service hangs must not hold the start.
constexpr std::uint64_t kAnswerMicroseconds = 2'000'000;

// NetworkManager's NMMetered values.
const char* meteredWord(std::uint32_t value) {
    switch (value) {
    case 0: return "unknown";
    case 1: return "yes";
    case 2: return "no";
    case 3: return "guess-yes";
    case 4: return "guess-no";
    default: return "not a value NetworkManager defines";
    }
}

std::string notAsked(const char* what, int error) {
    return std::string("NetworkManager cannot be asked: ") + what + ": " + std::strerror(error < 0 ? -error : error);
}

}  // namespace

LinkCost linkCost() {
    sd_bus* bus = nullptr;
    int opened = sd_bus_open_system(&bus);
    if (opened < 0) return {false, notAsked("no system bus", opened)};
    sd_bus_set_method_call_timeout(bus, kAnswerMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t value = 0;
    int asked = sd_bus_get_property_trivial(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                            "org.freedesktop.NetworkManager", "Metered", &error, 'u', &value);
    LinkCost cost;
    if (asked < 0) {
        cost.said = std::string("NetworkManager cannot be asked: ") +
                    (error.message != nullptr ? error.message : std::strerror(-asked));
    } else {
        // "guess-yes": NetworkManager judged it so (a phone's hotspot announces itself), which is
        // what a user who set nothing expects to be spared.
        cost.metered = value == 1 || value == 3;
        cost.said = "NetworkManager: Metered " + std::to_string(value) + " (" + meteredWord(value) + ")";
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return cost;
}

}  // namespace platform
