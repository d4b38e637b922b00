/*
 * Expands the record macro for DeviceOrder, whose members are all defined inline.
 */
#include "core/DeviceOrder.h"

QZCL_IMPLEMENT_ANY_RECORD(DeviceOrder)
