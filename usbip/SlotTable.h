#pragma once

#include <array>
#include <cstdint>
#include <optional>

// Maps a device (connection id, server device address) to the one-byte slot
// that vhci_hcd uses as its device id. Slots 4 to 254 are handed out; 0
// means the table is full. No lock inside: the driver holds its own around
// every call.
class SlotTable {
public:
    static constexpr unsigned kFirstSlot = 4;
    static constexpr unsigned kLastSlot = 254;

    // Connection ids are never 0, so no key is 0 and 0 marks a free slot.
    static uint64_t deviceKey(uint16_t connectionId, uint32_t address)
    {
        return (static_cast<uint64_t>(connectionId) << 32) | address;
    }
    static uint16_t connectionOf(uint64_t key) { return static_cast<uint16_t>(key >> 32); }
    static uint32_t addressOf(uint64_t key) { return static_cast<uint32_t>(key); }

    // The device's slot, assigned on first use; 0 when no slot is free (the
    // caller logs that).
    uint8_t compressAddress(uint16_t connectionId, uint32_t address);

    // The key that owns a slot; none for a free or out-of-range slot.
    std::optional<uint64_t> keyOfSlot(uint8_t slot) const;

    // Frees the slot of an unbound device, so that a server binding and
    // unbinding devices holds no more slots than it has devices bound.
    void forget(uint16_t connectionId, uint32_t address);

    // Frees every slot of a closed connection.
    void forgetConnection(uint16_t connectionId);

private:
    std::array<uint64_t, 255> slots_{};
};
