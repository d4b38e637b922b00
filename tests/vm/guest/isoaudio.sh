# Isochronous OUT through qzcl to a real isochronous device: QEMU's emulated
# USB audio device on its xHCI controller, served by the simulated server's
# passthrough, in the compact answer form (servers from 3.8) and the older
# one. Sourced by scenario.sh after lib.sh, its helpers and usbtest.sh.

AUDIO_IDS=46f4:0002
AUDIO_ADDRESS=8
# Its streaming interface 1 has isochronous OUT endpoint 0x01 in alternate
# setting 1: 192-byte packets, one a frame.
AUDIO_ISO="1 1 0x01 8 192"
# Answer forms printed but not judged (none known).
ISO_KNOWN_LIMITS=""

no_audio_on_vhci() { ! usb_device_on vhci_hcd "$AUDIO_IDS" > /dev/null; }

# iso_out NODE: prints vm_usbiso's line; its status is vm_usbiso's.
iso_out() {
    ISO_LINE=$(vm_usbiso out "$1" $AUDIO_ISO 2>&1)
}

# iso_through_qzcl FORM [SIMSERVER OPTIONS]: the audio device through qzcl.
iso_through_qzcl() {
    local form=$1 reply dev status
    shift
    start_simserver "$@"
    sim "iso-$form-passthrough" "emulate $AUDIO_ADDRESS passthrough $AUDIO_BUS:$AUDIO_DEVNUM"
    start_client
    request_until LIST "($SIM_HOST.$AUDIO_ADDRESS)" || true
    reply=$(timeout 20 qzcl -t "USE,$SIM_HOST.$AUDIO_ADDRESS" 2>&1)
    note "USE,$SIM_HOST.$AUDIO_ADDRESS replied: $(echo "$reply" | tr '\n' '|')"
    if wait_until 300 usb_device_on vhci_hcd "$AUDIO_IDS"; then
        dev=$(usb_device_on vhci_hcd "$AUDIO_IDS")
        wait_until 50 test -c "$(usbfs_node "$dev")"
        iso_out "$(usbfs_node "$dev")" && status=0 || status=1
        note "iso $form through qzcl: $ISO_LINE"
        case " $ISO_KNOWN_LIMITS " in
        *" $form "*) note "iso $form through qzcl: listed as a known limit" ;;
        *)
            if [ "$status" -eq 0 ]; then pass "iso-$form-out-through-qzcl"
            else fail "iso-$form-out-through-qzcl" "every packet status 0" "$ISO_LINE"; fi ;;
        esac
    else
        fail "iso-$form-enumerated" "$AUDIO_IDS below vhci_hcd" "$(used_ports)none"
    fi
    reply=$(timeout 20 qzcl -t "STOP USING,$SIM_HOST.$AUDIO_ADDRESS" 2>&1)
    if wait_until 200 no_audio_on_vhci; then pass "iso-$form-stopped"; else fail "iso-$form-stopped" "no $AUDIO_IDS below vhci_hcd" present; fi
    stop_client
    stop_simserver
}

isoaudio_scenario() {
    local dev
    # The xHCI controller is the guest's one PCI USB controller.
    if ! wait_until 200 usb_device_on /pci "$AUDIO_IDS"; then
        fail iso-audio-present "$AUDIO_IDS below the xHCI controller" \
            "$(cat /sys/bus/usb/devices/*/idVendor /sys/bus/usb/devices/*/idProduct 2>/dev/null | tr '\n' ' ')"
        return
    fi
    dev=$(usb_device_on /pci "$AUDIO_IDS")
    AUDIO_BUS=$(cat "/sys/bus/usb/devices/$dev/busnum")
    AUDIO_DEVNUM=$(cat "/sys/bus/usb/devices/$dev/devnum")
    # The device itself first: what passes here must pass through qzcl.
    if iso_out "$(usbfs_node "$dev")"; then
        pass iso-out-direct
    else
        fail iso-out-direct "every packet status 0" "$ISO_LINE"
        return
    fi
    iso_through_qzcl older --version 3.7.0
    iso_through_qzcl compact
}
