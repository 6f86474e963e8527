// bin/upd.ini: the settings a person may give upd besides where it updates from (host.ini's URLs),
// one "name = value" a line:
//
//   # at most 2 MiB/s over all connections together
//   max-rate = 2M
//   when-unmetered = yes
//
// Blank lines and lines that begin with "#" say nothing. An unknown name, a value that does not
// read, or a name given twice is a problem naming the file and the line, and stops the start as a
// bad host.ini does. Main thread, once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char SETTINGS_FILE[] = "bin/upd.ini";

struct Settings {
    // max-rate: the most every transfer of a run together receives per second (see
    // base/rate_text.h); 0 without the setting: no cap.
    std::uint64_t maxBytesPerSecond = 0;
    // when-unmetered = yes: a --no-window run waits for a link that is not metered, as with
    // --when-unmetered (see README, "Metered links"); no, the default: it downloads on any link.
    bool whenUnmetered = false;
    // "" or why the file cannot serve ("bin/upd.ini line 2: ...").
    std::string problem;
};

// The settings of the text `content` of the file `name` (for its problems).
Settings parseSettings(std::string_view content, std::string_view name = SETTINGS_FILE);

// The settings of bin/upd.ini (a path from the program directory); the defaults without it. A file
// that is there but cannot be read is a problem too.
Settings loadSettings();
