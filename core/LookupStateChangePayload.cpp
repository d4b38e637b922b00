/*
 * Defines the record support that its header declares for LookupStateChangePayload.
 */
#include "core/LookupStateChangePayload.h"

QZCL_IMPLEMENT_ANY_RECORD(LookupStateChangePayload)

