/*
 * Declares an XML-serializable payload that names one device by its address and the connection it
 * belongs to; both fields default to 0.
 */
#pragma once

#include "core/RecordSupport.h"
#include "core/SerializablePayload.h"

// One device of one connection.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    // The address comes first and the connection id second, the same order as the XML output.
    QualifiedAddressPayload(uint32_t address, uint16_t connectionId) : address(address), connectionId(connectionId) {}

    // The event id is written into the XML element along with the two fields.
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
};

QZCL_DECLARE_ANY_RECORD(QualifiedAddressPayload)
