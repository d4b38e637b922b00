#pragma once

#include "core/UniqueFd.h"

namespace sandbox {
using ::UniqueFd;
}  // namespace sandbox
