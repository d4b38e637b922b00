/*
 * Expands the any-record implementation macro for the auto-use clearing payload.
 */
#include "core/ClearAutoUsePayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ClearAutoUsePayload)

