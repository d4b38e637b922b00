/*
 * Expands the any-record implementation macro for the exit request payload.
 */
#include "core/AppExitRequestPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(AppExitRequestPayload)
