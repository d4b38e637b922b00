/*
 * Expands the any-record implementation macro for the serial-port-added payload.
 */
#include "core/ComPortAddedPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ComPortAddedPayload)

