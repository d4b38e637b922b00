# Two disks through qzcl at once: two mass-storage gadgets (configfs on
# dummy_hcd loaded with two UDCs and super-speed) passed through by one
# simulated server, read and written at the same time with whole-disk
# O_DIRECT dd, every result checked by sha256. First both at high speed
# (one vhci_hcd hub), then one at super speed and one at high speed: the
# kernel numbers each hub's requests (seqnum) on its own, so the two devices
# send the same numbers at once. Sourced by scenario.sh after usbtest.sh
# (usb_device_on, not_on_vhci); reloads vhci_hcd, and dummy_hcd with its
# defaults at the end, for the steps after it.

TD_MIB=4
TD_BYTES=$((TD_MIB << 20))
TD_ROUNDS=3
# A whole 4 MiB read or write of both disks takes seconds even under a
# loaded emulation; the SCSI layer gives up on a lost command only after
# 30 s, so a recovered hang still overruns this.
TD_WAIT=250
TD_CONFIG=/sys/kernel/config/usb_gadget

# Gadget, simulated server address and VID:PID of disk 0 and disk 1.
td_ids() { echo "1209:000$((3 + $1))"; }
td_address() { echo $((9 + $1)); }
td_gadget() { echo "$TD_CONFIG/twodisks$1"; }

# td_dummy_hcd NAME [PARAMETERS]: dummy_hcd reloaded with PARAMETERS.
td_dummy_hcd() {
    local name=$1 out
    shift
    if out=$({ rmmod dummy_hcd && insmod /modules/dummy_hcd.ko "$@"; } 2>&1); then
        pass "twodisks-dummy-hcd-$name"
    else
        fail "twodisks-dummy-hcd-$name" "reloaded with '$*'" "$(echo "$out" | tr '\n' ' ')"
        return 1
    fi
}

# td_make_gadget N SPEED: disk N's gadget on dummy_udc.N at SPEED
# (super-speed or high-speed), backed by a file of its own pattern.
td_make_gadget() {
    local n=$1 speed=$2 ids
    ids=$(td_ids "$n")
    vm_usbtool image "$TD_MIB" 0 "$TD_BYTES" $((100 * n + 50)) > "/tmp/twodisks$n.img" || return 1
    mkdir -p "$(td_gadget "$n")" || return 1
    (
        cd "$(td_gadget "$n")" || exit 1
        echo "0x${ids%:*}" > idVendor && echo "0x${ids#*:}" > idProduct && echo "$speed" > max_speed
        mkdir strings/0x409 && echo qzcl > strings/0x409/manufacturer &&
            echo "Disk $n" > strings/0x409/product && echo "twodisks$n" > strings/0x409/serialnumber
        mkdir functions/mass_storage.0 && echo "/tmp/twodisks$n.img" > functions/mass_storage.0/lun.0/file
        mkdir -p configs/c.1/strings/0x409 && echo disk > configs/c.1/strings/0x409/configuration
        ln -s functions/mass_storage.0 configs/c.1/ && echo "dummy_udc.$n" > UDC
    )
}

td_remove_gadget() {
    local dir
    dir=$(td_gadget "$1")
    [ -d "$dir" ] || return 0
    echo "" > "$dir/UDC" 2>/dev/null
    rm -f "$dir/configs/c.1/mass_storage.0"
    rmdir "$dir/configs/c.1/strings/0x409" "$dir/configs/c.1" "$dir/functions/mass_storage.0" \
        "$dir/strings/0x409" "$dir"
    rm -f "/tmp/twodisks$1.img" "/tmp/twodisks$1.data"
}

# "SPEED on a ROOT-SPEED hub, bus BUS" of the USB device DEV (speeds in Mb/s).
td_speed() {
    local bus
    bus=$(cat "/sys/bus/usb/devices/$1/busnum")
    echo "$(cat "/sys/bus/usb/devices/$1/speed") on a $(cat "/sys/bus/usb/devices/usb$bus/speed") hub"
}

td_ended_both() { ended "$TD_PID0" && ended "$TD_PID1"; }

# td_both PHASE OP ROUND KIB0 KIB1: OP (read or write) on both disks at the
# same time, each one whole-disk dd with O_DIRECT in SCSI commands of at most
# KIBn KiB (max_sectors_kb); a read must have the disk's expected sha256.
# False when either did not end in time (left in TD_HUNG).
td_both() {
    local phase=$1 op=$2 round=$3 n started status saw disk pid kib
    for n in 0 1; do
        eval "disk=\$TD_DISK$n"
        eval "kib=\$$((n + 4))"
        echo "$kib" > "/sys/block/${disk#/dev/}/queue/max_sectors_kb" ||
            note "twodisks: $disk keeps max_sectors_kb $(cat "/sys/block/${disk#/dev/}/queue/max_sectors_kb")"
        # The patterns are made before either dd starts, so both run together.
        [ "$op" = write ] && vm_usbtool image "$TD_MIB" 0 "$TD_BYTES" $((100 * n + round)) > "/tmp/twodisks$n.data"
    done
    started=$(now)
    for n in 0 1; do
        eval "disk=\$TD_DISK$n"
        if [ "$op" = read ]; then
            dd if="$disk" of="/tmp/twodisks$n.data" bs=1M iflag=direct 2> "/tmp/twodisks$n.err" &
        else
            dd if="/tmp/twodisks$n.data" of="$disk" bs=1M oflag=direct conv=notrunc 2> "/tmp/twodisks$n.err" &
        fi
        eval "TD_PID$n=\$!"
    done
    wait_until $TD_WAIT td_ended_both
    note "twodisks $phase round $round $op ($4 and $5 KiB commands): $(awk -v t=$(( $(now) - started )) 'BEGIN { printf "%.2f", t / 100 }') s"
    TD_HUNG=
    for n in 0 1; do
        eval "pid=\$TD_PID$n"
        if ! ended "$pid"; then
            TD_HUNG="$TD_HUNG $pid"
            fail "twodisks-$phase-$op-$round-disk$n" "dd ended within $((TD_WAIT / 10)) s" "still running"
            continue
        fi
        wait "$pid"
        status=$?
        if [ "$status" -ne 0 ]; then
            fail "twodisks-$phase-$op-$round-disk$n" "dd exit 0" "exit $status: $(tr '\n' ' ' < "/tmp/twodisks$n.err")"
        elif [ "$op" = read ]; then
            saw=$(sha256sum < "/tmp/twodisks$n.data" | cut -d' ' -f1)
            eval "check_eq twodisks-$phase-read-$round-disk$n-sha \"\$TD_SHA$n\" \"\$saw\""
        else
            saw=$(sha256sum < "/tmp/twodisks$n.data" | cut -d' ' -f1)
            eval "TD_SHA$n=\$saw"
            pass "twodisks-$phase-write-$round-disk$n"
        fi
    done
    rm -f /tmp/twodisks0.data /tmp/twodisks1.data
    [ -z "$TD_HUNG" ]
}

# Ends what td_both left running: the I/O of a detached disk fails, so the
# processes can end once the devices are gone.
td_reap() {
    local pid
    for pid in $TD_HUNG; do
        kill -KILL "$pid" 2>/dev/null
        if wait_until 300 ended "$pid"; then wait "$pid"; else note "twodisks: dd $pid still blocked"; fi
    done
    TD_HUNG=
}

# td_rounds PHASE: TD_ROUNDS rounds of a read of both disks, then a write of
# both; a last read checks the last writes. Each hub numbers its requests
# from 0 when vhci_hcd is loaded, and a disk sending 16 KiB commands sends
# about seven times as many as one sending 120 KiB commands: disk 0 sends
# the small ones in round 1, disk 1 in rounds 2 and 3, so two hubs' numbers
# overtake each other while both disks are busy (whichever led after the
# disks were found), and both devices send the same numbers at once.
td_rounds() {
    local round=1 sizes="16 120"
    while [ $round -le $TD_ROUNDS ]; do
        [ $round -eq 2 ] && sizes="120 16"
        td_both "$1" read $round $sizes && td_both "$1" write $round $sizes || return 1
        round=$((round + 1))
    done
    td_both "$1" read $round 120 120
}

# td_phase PHASE SPEED0 SPEED1: disk 0 at SPEED0 and disk 1 at SPEED1 (Mb/s
# as sysfs names them), both used through qzcl from one server at once.
td_phase() {
    local phase=$1 speed0=$2 speed1=$3 n speed dev disk reply ids buses= out
    TD_HUNG=
    # Both hubs number from 0 again (nothing is attached between steps).
    if out=$({ rmmod vhci_hcd && insmod /modules/vhci-hcd.ko; } 2>&1); then
        pass "twodisks-$phase-vhci-hcd-reloaded"
    else
        fail "twodisks-$phase-vhci-hcd-reloaded" "reloaded" "$(echo "$out" | tr '\n' ' ')"
        return 1
    fi
    for n in 0 1; do
        eval "speed=\$speed$n"
        ids=$(td_ids "$n")
        if ! td_make_gadget "$n" "$([ "$speed" = 5000 ] && echo super-speed || echo high-speed)"; then
            fail "twodisks-$phase-gadget$n" "a mass-storage gadget on dummy_udc.$n" "$(ls /sys/class/udc 2>&1 | tr '\n' ' ')"
            return 1
        fi
        if ! wait_until 200 usb_device_on dummy_hcd "$ids"; then
            fail "twodisks-$phase-gadget$n-enumerated" "$ids below dummy_hcd" none
            return 1
        fi
        dev=$(usb_device_on dummy_hcd "$ids")
        check_eq "twodisks-$phase-gadget$n-speed" "$speed on a $speed hub" "$(td_speed "$dev")"
        eval "TD_SHA$n=\$(sha256sum < /tmp/twodisks$n.img | cut -d' ' -f1)"
        eval "TD_BUSDEV$n=\$(cat /sys/bus/usb/devices/\$dev/busnum):\$(cat /sys/bus/usb/devices/\$dev/devnum)"
    done
    start_simserver --hex-limit 64
    for n in 0 1; do eval "sim twodisks-$phase-passthrough$n \"emulate $(td_address $n) passthrough \$TD_BUSDEV$n\""; done
    start_client
    for n in 0 1; do
        request_until LIST "($SIM_HOST.$(td_address $n))" || true
        reply=$(timeout 20 qzcl -t "USE,$SIM_HOST.$(td_address $n)" 2>&1)
        note "USE,$SIM_HOST.$(td_address $n) replied: $(echo "$reply" | tr '\n' '|')"
    done
    local ready=1
    for n in 0 1; do
        eval "speed=\$speed$n"
        ids=$(td_ids "$n")
        eval "TD_DISK$n="
        if ! wait_until 300 usb_device_on vhci_hcd "$ids"; then
            fail "twodisks-$phase-disk$n-enumerated" "$ids below vhci_hcd" "$(used_ports)none"
            ready=0
            continue
        fi
        dev=$(usb_device_on vhci_hcd "$ids")
        check_eq "twodisks-$phase-disk$n-speed" "$speed on a $speed hub" "$(td_speed "$dev")"
        buses="$buses $(cat "/sys/bus/usb/devices/$dev/busnum")"
        if wait_until 300 usb_disk "$dev"; then
            disk=/dev/$(usb_disk "$dev")
            wait_until 50 test -b "$disk"
            eval "TD_DISK$n=\$disk"
            pass "twodisks-$phase-disk$n-block-device"
        else
            fail "twodisks-$phase-disk$n-block-device" "a disk below $dev" "$(ls /sys/block | tr '\n' ' ')"
            ready=0
        fi
    done
    if [ "$ready" -eq 1 ]; then
        # Same speed: one hub sharing one numbering; else two hubs numbering apart.
        set -- $buses
        check_eq "twodisks-$phase-hubs" "$([ "$speed0" = "$speed1" ] && echo one || echo two)" \
            "$([ "$1" = "$2" ] && echo one || echo two)"
        note "twodisks $phase: disks $TD_DISK0 and $TD_DISK1 on buses $buses"
        td_rounds "$phase"
    fi
    for n in 0 1; do
        reply=$(timeout 20 qzcl -t "STOP USING,$SIM_HOST.$(td_address $n)" 2>&1)
    done
    for n in 0 1; do
        ids=$(td_ids "$n")
        if wait_until 200 not_on_vhci "$ids"; then pass "twodisks-$phase-disk$n-stopped"; else fail "twodisks-$phase-disk$n-stopped" "no $ids below vhci_hcd" present; fi
    done
    td_reap
    stop_client
    stop_simserver
}

twodisks_scenario() {
    mount -t configfs none /sys/kernel/config 2>/dev/null
    if td_dummy_hcd two-udcs is_super_speed=1 num=2; then
        check_eq twodisks-udcs "dummy_udc.0 dummy_udc.1" "$(ls /sys/class/udc | grep dummy_udc | tr '\n' ' ' | sed 's/ $//')"
        td_phase hs-hs 480 480
        td_remove_gadget 0; td_remove_gadget 1
        step twodisks-ss-hs
        td_phase ss-hs 5000 480
        td_remove_gadget 0; td_remove_gadget 1
    fi
    td_dummy_hcd defaults
    check_true twodisks-gadgets-removed "no gadget tree" sh -c "! ls -d $TD_CONFIG/twodisks* 2>/dev/null"
}
