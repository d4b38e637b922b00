/*
 * Gives the record-support definitions that the header declares for GetPasswordPayload.
 */
#include "core/GetPasswordPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(GetPasswordPayload)

