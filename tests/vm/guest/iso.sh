# Isochronous packets through qzcl to the simulated server's loopback device:
# usbfs switches it to its alternate setting with isochronous endpoints, writes
# packets to OUT and reads them back on IN. Once against a server that answers
# in the compact form (3.8 and later), once against one that uses the older form.
# Sourced by scenario.sh, whose helpers it uses.

# iso_form FORM VERSION: one server of that version, the loop, then the end.
iso_form() {
    local form=$1 version=$2 node
    start_simserver --version "$version"
    sim "iso-$form-emulate" "emulate 6 loopback"
    start_client
    check_list_shows "Sim Loopback" 6
    if use_device "iso-$form" 6 1209:0001; then
        node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat /sys/bus/usb/devices/$DEV/busnum)" \
            "$(cat /sys/bus/usb/devices/$DEV/devnum)")
        wait_until 50 test -c "$node"
        vm_usbtool iso "$node" "$form"
        stop_using "iso-$form" 6 1209:0001
    fi
    stop_client
    stop_simserver
}

iso_scenario() {
    step iso
    iso_form compact 3.8.0
    iso_form older 3.7.9
}
