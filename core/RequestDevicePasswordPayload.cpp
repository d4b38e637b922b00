/*
 * Defines the wxAny value type that carries RequestDevicePasswordPayload in events.
 */
#include "core/RequestDevicePasswordPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(RequestDevicePasswordPayload)
