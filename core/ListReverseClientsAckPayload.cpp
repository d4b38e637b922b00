/*
 * Gives the record-support definitions that the header declares for ListReverseClientsAckPayload.
 */
#include "core/ListReverseClientsAckPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(ListReverseClientsAckPayload)

