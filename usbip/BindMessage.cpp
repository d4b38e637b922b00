/*
 * Reads a server's bind acknowledgement into a BindRecord, then decides how the kernel should take
 * the device. parseBindMessage does the reading once the size is known to cover every fixed
 * offset. kernelSpeedForCode maps the speed code, and decideBind combines that speed with the
 * kernel version, refusing only super speed on old vhci layouts.
 */
#include "usbip/BindMessage.h"

#include "link/LittleEndian.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/VhciSysfs.h"

#include <algorithm>

std::optional<BindRecord> parseBindMessage(const MessageHeader& message)
{
    // The minimum size covers both the descriptor block (38 + kDeviceDescriptorsSize = 65591) and
    // at least one byte of the name at 65591.
    if (message.size() < kBindMessageMinSize)
        return std::nullopt;
    const uint8_t* b = message.bytes();
    BindRecord r;
    r.address = message.address();
    r.status = static_cast<int32_t>(le::get32(b + 33));
    r.speedCode = b[37];
    r.descriptors.assign(b + kBindDescriptorsAt, b + kBindDescriptorsAt + kDeviceDescriptorsSize);
    const uint8_t* name = b + kBindDeviceNameAt;
    const uint8_t* end = b + message.size();
    // With no zero byte, the name runs to the end of the message.
    r.deviceName.assign(name, std::find(name, end, 0));
    return r;
}

unsigned kernelSpeedForCode(uint8_t speedCode)
{
    switch (speedCode) {
    case kBindSpeedLow:
        return kKernelSpeedLow;
    case kBindSpeedFull:
        return kKernelSpeedFull;
    case kBindSpeedHigh:
        return kKernelSpeedHigh;
    default:
        // Unknown codes, not just kBindSpeedSuper, map to the super-speed number.
        return kKernelSpeedSuper;
    }
}

BindDecision decideBind(int kernelMajor, int kernelMinor, uint8_t speedCode)
{
    BindDecision d;
    d.kernelSpeed = kernelSpeedForCode(speedCode);
    // Only the super-speed code itself is refused; other unknown codes are
    // tried on a super-speed port.
    if (speedCode == kBindSpeedSuper && vhciLayoutForKernel(kernelMajor, kernelMinor) == VhciLayout::Old)
        d.action = BindAction::RefuseSuperSpeed;
    return d;
}
