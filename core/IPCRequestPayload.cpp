/*
 * Gives the record-support definitions that the header declares for IPCRequestPayload.
 */
#include "core/IPCRequestPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(IPCRequestPayload)

