#include "platform/file_mode.h"

namespace platform {

unsigned modeUnder(unsigned mode, unsigned umask, ExecuteBit bit) {
    constexpr unsigned kExecuteBits = 0111;
    const bool executable = (mode & kExecuteBits) != 0;
    switch (bit) {
        case ExecuteBit::AsItIs:
            return mode;
        case ExecuteBit::Plain:
            return mode & ~kExecuteBits;
        case ExecuteBit::Executable:
            // A umask that takes even the owner's execute bit would leave the file plain, and
            // every run would find it wrong again.
            return executable ? mode : ((0777 & ~umask) | 0100);
    }
    return mode;
}

}  // namespace platform
