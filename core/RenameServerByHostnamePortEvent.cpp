/*
 * Defines the single wxAny value type for RenameServerByHostnamePortEvent.
 */
#include "core/RenameServerByHostnamePortEvent.h"

QZCL_IMPLEMENT_ANY_RECORD(RenameServerByHostnamePortEvent)

