/*
 * Gives the record-support definitions that the header declares for GetTimeInUseAckPayload.
 */
#include "core/GetTimeInUseAckPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(GetTimeInUseAckPayload)
