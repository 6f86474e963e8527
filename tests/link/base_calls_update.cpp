// A file that calls the engine from below it, as a file of base might by mistake. Only the test
// of the link rules builds it (tests/link/check_link_rules.cmake): linked with what base may use,
// the link must fail; linked with the engine's library, it must succeed.
#include "update/zstd_stream.h"

bool engineCalledFromBelow() {
    ZstdStream stream;
    return stream.complete();
}
