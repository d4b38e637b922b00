#pragma once

#include <wx/string.h>

#include <functional>

// Inserts a kernel module image from a file. Texts go to the user through
// `output` and to the log. True when the kernel accepted the module.
bool loadModule(const wxString& path, const std::function<void(const wxString&)>& output);

// The reason text for a failed init_module, by error number.
wxString initModuleReason(int err);
