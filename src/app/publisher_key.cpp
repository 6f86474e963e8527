// Compiled into each executable rather than into the shared library, so that a test build can
// embed a test key while the shipped program carries the publisher's.
#include "app/publisher_key.h"

#ifndef UPD_PUBLISHER_KEY
#define UPD_PUBLISHER_KEY ""
#endif

const char* const PUBLISHER_KEY = UPD_PUBLISHER_KEY;

#ifndef UPD_SUCCESSOR_KEY
#define UPD_SUCCESSOR_KEY ""
#endif

const char* const SUCCESSOR_KEY = UPD_SUCCESSOR_KEY;
