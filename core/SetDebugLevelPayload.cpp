/*
 * Defines the wxAny value type that carries SetDebugLevelPayload in events.
 */
#include "core/SetDebugLevelPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(SetDebugLevelPayload)

