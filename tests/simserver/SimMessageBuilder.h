#pragma once

#include "LoginAckSettings.h"
#include "SimDevice.h"
#include "SimMessage.h"

namespace simserver {

// Server-to-client message bodies. Pure codec.
class SimMessageBuilder {
public:
    static SimMessage loginAck(const LoginAckSettings& settings);
    static SimMessage deviceChanged(const SimDevice& device);
    static SimMessage pingAnswer();
    static SimMessage timeRequest();
};

}  // namespace simserver
