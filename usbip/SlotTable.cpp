/*
 * Hands out and frees the slots of the fixed table. Every method scans slots 4 to 254 in order, so
 * a new device gets the lowest free slot at its first look-up.
 */
#include "usbip/SlotTable.h"

uint8_t SlotTable::compressAddress(uint16_t connectionId, uint32_t address)
{
    const uint64_t key = deviceKey(connectionId, address);
    unsigned freeSlot = 0;
    // The whole range is scanned so that a key stored after a freed slot is
    // still found and never stored twice.
    for (unsigned i = kFirstSlot; i <= kLastSlot; ++i) {
        if (slots_[i] == key)
            return static_cast<uint8_t>(i);
        // The first free slot seen is remembered, but a key already stored further on still wins.
        if (freeSlot == 0 && slots_[i] == 0)
            freeSlot = i;
    }
    if (freeSlot == 0 || key == 0)
        return 0;
    slots_[freeSlot] = key;
    return static_cast<uint8_t>(freeSlot);
}

std::optional<uint64_t> SlotTable::keyOfSlot(uint8_t slot) const
{
    if (slot < kFirstSlot || slot > kLastSlot || slots_[slot] == 0)
        return std::nullopt;
    return slots_[slot];
}

void SlotTable::forget(uint16_t connectionId, uint32_t address)
{
    const uint64_t key = deviceKey(connectionId, address);
    for (unsigned i = kFirstSlot; i <= kLastSlot; ++i) {
        if (slots_[i] == key)
            slots_[i] = 0;
    }
}

void SlotTable::forgetConnection(uint16_t connectionId)
{
    for (unsigned i = kFirstSlot; i <= kLastSlot; ++i) {
        // Zero entries are skipped, so free slots are never matched against the connection id.
        if (slots_[i] != 0 && connectionOf(slots_[i]) == connectionId)
            slots_[i] = 0;
    }
}
