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

# "SPEED on a ROOT-SPEED hub" of the USB device DEV (speeds in Mb/s).
td_speed() {
    local bus
    bus=$(cat "/sys/bus/usb/devices/$1/busnum")
    echo "$(cat "/sys/bus/usb/devices/$1/speed") on a $(cat "/sys/bus/usb/devices/usb$bus/speed") hub"
}

td_ended_both() { ended "$TD_PID0" && ended "$TD_PID1"; }

# The last request number of each disk's device as the server saw it (a
# transfer's handle is the kernel's seqnum): "N0 N1".
td_numbers() {
    awk -v a0="$(td_address 0)" -v a1="$(td_address 1)" '
        /^RECV / {
            h = -1; a = -1
            for (i = 2; i <= NF; i++) {
                if ($i ~ /^handle=/) h = substr($i, 8) + 0
                if ($i ~ /^address=/) a = substr($i, 9) + 0
            }
            if (a == a0 && h > n0) n0 = h
            if (a == a1 && h > n1) n1 = h
        }
        END { print n0 + 0, n1 + 0 }' "$SIM_OUT"
}

# Brings the two devices' request numbers within 2 of each other: the disk
# whose hub is behind reads single 4 KiB blocks (3 requests each). Both
# disks then send the same number of requests in each dd, so on two hubs
# their numbers keep meeting while both are busy. Leaves "N0 N1" in TD_AT.
td_align() {
    local tries=0 gap behind disk
    while :; do
        TD_AT=$(td_numbers)
        set -- $TD_AT
        gap=$(($1 - $2)) behind=1
        [ $gap -lt 0 ] && gap=$((-gap)) behind=0
        [ $gap -gt 2 ] && [ $tries -lt 3 ] || return 0
        eval "disk=\$TD_DISK$behind"
        timeout 20 dd if="$disk" of=/dev/null bs=4096 count=$(((gap + 1) / 3)) iflag=direct 2> /dev/null
        tries=$((tries + 1))
    done
}

# td_both PHASE OP ROUND: OP (read or write) on both disks at the same time,
# each one whole-disk dd with O_DIRECT; a read must have the disk's expected
# sha256. False when either did not end in time (left in TD_HUNG).
td_both() {
    local phase=$1 op=$2 round=$3 n started status saw disk pid
    for n in 0 1; do
        # The patterns are made before either dd starts, so both run together.
        [ "$op" = write ] && vm_usbtool image "$TD_MIB" 0 "$TD_BYTES" $((100 * n + round)) > "/tmp/twodisks$n.data"
    done
    # On one hub both share one numbering: nothing to line up.
    [ "$TD_HUBS" = two ] && td_align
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
    note "twodisks $phase round $round $op: $(awk -v t=$(( $(now) - started )) 'BEGIN { printf "%.2f", t / 100 }') s${TD_AT:+ (request numbers $TD_AT before)}"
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
# both; a last read checks the last writes.
td_rounds() {
    local round=1
    while [ $round -le $TD_ROUNDS ]; do
        td_both "$1" read $round && td_both "$1" write $round || return 1
        round=$((round + 1))
    done
    td_both "$1" read $round
}

# td_phase PHASE SPEED0 SPEED1: disk 0 at SPEED0 and disk 1 at SPEED1 (Mb/s
# as sysfs names them), both used through qzcl from one server at once.
td_phase() {
    local phase=$1 speed0=$2 speed1=$3 n speed dev disk reply ids buses= out
    TD_HUNG= TD_AT= TD_HUBS=
    # Both hubs number from 0 again (nothing is attached between steps), so
    # their numbers start close.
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
            # The same commands on both (super speed would allow 1 MiB).
            echo 120 > "/sys/block/${disk#/dev/}/queue/max_sectors_kb"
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
        TD_HUBS=$([ "$1" = "$2" ] && echo one || echo two)
        check_eq "twodisks-$phase-hubs" "$([ "$speed0" = "$speed1" ] && echo one || echo two)" "$TD_HUBS"
        note "twodisks $phase: disks $TD_DISK0 and $TD_DISK1 on buses${buses}"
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
        check_eq twodisks-udcs "dummy_udc.0 dummy_udc.1" "$(cd /sys/class/udc && echo dummy_udc.*)"
        td_phase hs-hs 480 480
        td_remove_gadget 0; td_remove_gadget 1
        step twodisks-ss-hs
        td_phase ss-hs 5000 480
        td_remove_gadget 0; td_remove_gadget 1
    fi
    td_dummy_hcd defaults
    check_true twodisks-gadgets-removed "no gadget tree" sh -c "! ls -d $TD_CONFIG/twodisks* 2>/dev/null"
}
