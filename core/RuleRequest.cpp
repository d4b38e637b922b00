/*
 * Defines the wxAny value type that carries RuleRequest in events.
 */
#include "core/RuleRequest.h"

QZCL_IMPLEMENT_ANY_RECORD(RuleRequest)
