/*
 * Defines the wxAny value type that carries UnbindAckEvent in events.
 */
#include "core/UnbindAckEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(UnbindAckEvent)
