/*
 * Defines the wxAny value type that carries ServerConfigChangedEvent in events.
 */
#include "core/ServerConfigChangedEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(ServerConfigChangedEvent)

