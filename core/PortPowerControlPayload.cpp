/*
 * Defines the record support that its header declares for PortPowerControlPayload.
 */
#include "core/PortPowerControlPayload.h"

QZCL_IMPLEMENT_ANY_RECORD(PortPowerControlPayload)
