#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"

#include <wx/object.h>
#include <wx/string.h>
#include <array>
#include <cstdint>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

// One device as a server reports it. `state` bits: 1 can be acted on, 2 in
// use by a client; 0 means the server removed it. This client uses it when
// `boundConnectionUUID` equals `connectionUUID`.
class DeviceEvent : public wxObject {
public:
    DeviceEvent() = default;

    // A new, unlinked "device" element owned by `doc`, without what only the
    // application knows (serial port name and auto-use rule).
    tinyxml2::XMLElement* buildDeviceElement(tinyxml2::XMLDocument& doc) const;

    DeepText vendor;
    DeepText product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
    DeepText serverSerial;
    DeepText serverName;
    DeepText serverInterfaceName;
    DeepText deviceSerial;
    std::array<uint8_t, 16> connectionUUID{};
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{};
    std::array<uint8_t, 16> boundConnectionIp6{};
    DeepText boundClientHostname;
    DeepText nickname;
    DeepText clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
};

QZCL_DECLARE_ANY_RECORD(DeviceEvent)
