// Whether a file is executable, as a release records it (trust/manifest.h, format 3). POSIX keeps
// it in the file's permissions; Windows has no such bit, so there every call leaves the file as
// it is and reports that it agrees. Each platform's variant is a whole file (file_mode_posix.cpp,
// file_mode_win32.cpp). Any thread.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform {

enum class ExecuteBit {
    AsItIs,      // the release says nothing: a file keeps the permissions it has or would get
    Plain,       // no execute permission for anybody
    Executable,  // execute permission wherever the umask allows it, the owner's at least
};

// The permissions `mode` (the low 12 bits of a POSIX mode) becomes under `bit`, with `umask` the
// process's: unchanged when it already agrees (any execute bit counts as executable);
// Executable: 0777 less the umask, with the owner's execute bit in any case, as a new file
// would get if it were made executable; Plain: `mode` without its execute bits. The same answer
// on every platform; a pure function.
[[nodiscard]] unsigned modeUnder(unsigned mode, unsigned umask, ExecuteBit bit);

// Gives the replacement `file` (beginReplacement) the permissions `bit` asks for, from those it
// would get otherwise (the old file's, or a new file's under the umask). Nothing on Windows.
void applyExecuteBit(PendingFile& file, ExecuteBit bit);

// Whether the regular file `name` has the permissions `bit` asks for: true for AsItIs, on
// Windows, and for a file that cannot be examined (setExecuteBit would fail on it too).
[[nodiscard]] bool executeBitAgrees(const std::string& name, ExecuteBit bit);

// Gives the file `name` the permissions `bit` asks for (modeUnder). "" or why not, e.g.
// "Operation not permitted". Nothing to do on Windows.
[[nodiscard]] std::string setExecuteBit(const std::string& name, ExecuteBit bit);

}  // namespace platform
