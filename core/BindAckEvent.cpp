/*
 * Expands the any-record implementation macro for the bind answer event.
 */
#include "core/BindAckEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(BindAckEvent)
