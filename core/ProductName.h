#pragma once

// The name and version the program shows to its users.
extern const char* const kDisplayName;  // "Tovrenet"
extern const char* const kVersionText;  // "5.4.9"
