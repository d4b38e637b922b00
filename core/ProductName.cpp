/*
 * Defines the display name and version text that the header declares.
 */
#include "core/ProductName.h"

const char* const kDisplayName = "Tovrenet";
const char* const kVersionText = "5.4.9";
