/*
 * Defines the record support that its header declares for LookupStateControlEvent.
 */
#include "core/LookupStateControlEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(LookupStateControlEvent)

