/*
 * Expands the record macro for DeviceRequest, whose members are all defined inline.
 */
#include "core/DeviceRequest.h"

QZCL_IMPLEMENT_ANY_RECORD(DeviceRequest)
