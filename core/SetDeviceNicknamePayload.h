/*
 * Declares the nickname payload for one device: its numeric ids and serial plus the new name, with
 * the XML form that SerializablePayload prints and reads.
 */
#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// A new nickname for one device of one server.
class SetDeviceNicknamePayload : public SerializablePayload {
public:
    SetDeviceNicknamePayload() = default;

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    DeepText deviceSerial;
    DeepText nickname;
};

QZCL_DECLARE_ANY_RECORD(SetDeviceNicknamePayload)
