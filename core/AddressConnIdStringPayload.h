/*
 * Declares the payload of a device address, a connection id and a text, with its XML serialize and
 * deserialize overrides.
 */
#pragma once

#include "core/DeepText.h"
#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// One device of one connection with a text (password, command, name...).
class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    // The constructor stores a Clone of the caller's text, a copy with a buffer of its own.
    DeepText string;
};

QZCL_DECLARE_ANY_RECORD(AddressConnIdStringPayload)
