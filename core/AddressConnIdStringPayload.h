#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// One device of one connection with a text (password, command, name...).
class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string);
    AddressConnIdStringPayload(const AddressConnIdStringPayload& other);
    AddressConnIdStringPayload& operator=(const AddressConnIdStringPayload& other);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};

QZCL_DECLARE_ANY_RECORD(AddressConnIdStringPayload)
