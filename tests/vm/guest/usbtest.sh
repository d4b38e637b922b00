# The kernel's usbtest driver as an outside judge: a Gadget-Zero-like device
# on dummy_hcd, tested directly, through qzcl from the simulated server's
# passthrough, and (as a reference only) through the kernel's own USB/IP.
# Sourced by scenario.sh after lib.sh and its helpers.

GADGET=/sys/kernel/config/usb_gadget/zero
ZERO_IDS=0525:a4a0
ZERO_ADDRESS=7
RESULTS=/tmp/usbtest
# case:iterations:length:vary:sglen. Unlink cases last: on the reference
# path they have crashed the kernel.
USBTEST_PLAN="0:1:0:0:0 1:200:1024:0:0 2:200:1024:0:0 3:200:4096:512:0 4:200:4096:512:0
5:50:1024:0:32 6:50:1024:0:32 7:50:1024:512:32 8:50:1024:512:32 9:20:0:0:0 10:100:0:0:32
14:200:256:64:0 13:20:0:0:0 15:20:1024:0:32 16:20:1024:0:32 17:200:1024:0:0 18:200:1024:0:0
19:200:4096:512:0 20:200:4096:512:0 21:200:256:64:0 22:20:1024:0:32 23:20:1024:0:32
25:20:64:0:0 26:20:64:0:0 27:4:4096:0:32 28:4:4096:0:32 29:50:512:0:0 11:50:1024:0:0
12:50:1024:0:0 24:20:1024:0:32"
UNLINK_CASES="11 12 24"
# Cases the protocol cannot carry through qzcl (none known).
QZCL_KNOWN_LIMITS=""

# The sysfs name of the VID:PID device whose path contains WHERE.
usb_device_on() {
    local dir
    for dir in /sys/bus/usb/devices/*; do
        [ -f "$dir/idVendor" ] || continue
        [ "$(cat "$dir/idVendor"):$(cat "$dir/idProduct")" = "$2" ] || continue
        case $(readlink -f "$dir") in *"$1"*) basename "$dir"; return 0 ;; esac
    done
    return 1
}

not_on_vhci() { ! usb_device_on vhci_hcd "$1" > /dev/null; }
no_zero_on_vhci() { not_on_vhci "$ZERO_IDS"; }

usbfs_node() {
    printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" "$(cat "/sys/bus/usb/devices/$1/devnum")"
}

bound_to_usbtest() {
    [ "$(basename "$(readlink -f "/sys/bus/usb/devices/$1:1.0/driver" 2>/dev/null)")" = usbtest ]
}

make_gadget() {
    mount -t configfs none /sys/kernel/config 2>/dev/null
    # The data patterns must agree: mod 63 catches bytes out of place.
    echo 1 > /sys/module/usbtest/parameters/pattern
    mkdir -p "$GADGET" || return 1
    (
        cd "$GADGET" || exit 1
        echo 0x0525 > idVendor && echo 0xa4a0 > idProduct && echo 0x0200 > bcdUSB
        mkdir strings/0x409 && echo qzcl > strings/0x409/manufacturer &&
            echo "Gadget Zero" > strings/0x409/product && echo 0525a4a0 > strings/0x409/serialnumber
        mkdir functions/SourceSink.0 && echo 1 > functions/SourceSink.0/pattern
        # Alternate setting 1 gets isochronous endpoints where the UDC has them.
        echo 1 > functions/SourceSink.0/isoc_interval && echo 512 > functions/SourceSink.0/isoc_maxpacket &&
            echo 0 > functions/SourceSink.0/isoc_mult
        mkdir functions/Loopback.0
        mkdir -p configs/c.1/strings/0x409 configs/c.2/strings/0x409
        echo "source and sink" > configs/c.1/strings/0x409/configuration
        echo loopback > configs/c.2/strings/0x409/configuration
        ln -s functions/SourceSink.0 configs/c.1/ && ln -s functions/Loopback.0 configs/c.2/ &&
            echo dummy_udc.0 > UDC
    )
}

# run_cases PATH DEVICE [CASES]: each case of the plan (or only CASES) on
# the device; results in RESULTS/PATH.N as "<result> <errno name> <secs> ran|skipped".
run_cases() {
    local path=$1 dev=$2 only=${3:-} item n iterations length vary sglen node line before after ran
    mkdir -p "$RESULTS"
    node=$(usbfs_node "$dev")
    for item in $USBTEST_PLAN; do
        IFS=: read -r n iterations length vary sglen <<EOF2
$item
EOF2
        if [ -n "$only" ]; then
            case " $only " in *" $n "*) ;; *) continue ;; esac
        elif [ "$path" = reference ]; then
            case " $UNLINK_CASES " in *" $n "*) continue ;; esac
        fi
        # The driver skips a case the device cannot do with -EOPNOTSUPP,
        # and logs "TEST n:" only for a case it runs.
        dmesg -c > /dev/null
        line=$(vm_usbtest "$node" "$n" "$iterations" "$length" "$vary" "$sglen" 2>&1)
        set -- $line
        ran=ran
        [ "${4:-?}" = -95 ] && ! dmesg | grep -q "TEST $n: " && ran=skipped
        echo "${4:-?} ${5:-?} ${7:-?} $ran" > "$RESULTS/$path.$n"
        note "usbtest $path $line $ran"
        if [ "${4:-?}" != 0 ] && [ "$ran" = ran ]; then
            dmesg | grep -E "usbtest" | grep -v "TEST $n: " | head -n 4 | sed "s/^/NOTE usbtest $path case $n dmesg: /"
        fi
    done
}

result_of() { cut -d' ' -f1 "$RESULTS/$1.$2" 2>/dev/null || echo "-"; }
ran_on() { [ "$(cut -d' ' -f4 "$RESULTS/$1.$2" 2>/dev/null)" = ran ]; }

cell() {
    local r
    [ -f "$RESULTS/$1.$2" ] || { echo "-"; return; }
    r=$(cut -d' ' -f1,2 "$RESULTS/$1.$2")
    case $r in "0 OK") r=pass ;; esac
    ran_on "$1" "$2" || r="$r(skipped)"
    echo "$r"
}

print_table() {
    local item n
    note "usbtest table: case direct qzcl kernel-usbip"
    for item in $USBTEST_PLAN; do
        n=${item%%:*}
        note "usbtest table: $n $(cell direct "$n") $(cell qzcl "$n") $(cell reference "$n")"
    done
}

# Every case that passes directly passes through qzcl, but for the known limits.
judge_qzcl() {
    local item n direct qzcl
    for item in $USBTEST_PLAN; do
        n=${item%%:*}
        direct=$(result_of direct "$n")
        qzcl=$(result_of qzcl "$n")
        if [ "$direct" != 0 ]; then
            note "usbtest case $n fails directly ($(cut -d' ' -f1,2 "$RESULTS/direct.$n" 2>/dev/null)): the gadget's or the driver's limit"
            continue
        fi
        case " $QZCL_KNOWN_LIMITS " in
        *" $n "*)
            note "usbtest case $n through qzcl: $qzcl (known limit)"
            continue ;;
        esac
        if ran_on direct "$n" && ! ran_on qzcl "$n" && [ "$qzcl" = 0 ]; then
            fail "usbtest-qzcl-case-$n" "run as directly" "skipped"
        else
            check_eq "usbtest-qzcl-case-$n" "0 OK" "$(cut -d' ' -f1,2 "$RESULTS/qzcl.$n" 2>/dev/null)"
        fi
    done
}

usbtest_direct() {
    local dev
    if ! make_gadget; then
        fail usbtest-gadget "a configfs gadget on dummy_udc.0" "$(ls /sys/class/udc 2>&1 | tr '\n' ' ')"
        return 1
    fi
    if wait_until 200 usb_device_on dummy_hcd "$ZERO_IDS"; then
        pass usbtest-gadget-enumerated
    else
        fail usbtest-gadget-enumerated "$ZERO_IDS below dummy_hcd" "none"
        return 1
    fi
    ZERO_DEV=$(usb_device_on dummy_hcd "$ZERO_IDS")
    if wait_until 100 bound_to_usbtest "$ZERO_DEV"; then pass usbtest-direct-bound; else fail usbtest-direct-bound usbtest none; return 1; fi
    run_cases direct "$ZERO_DEV"
    check_eq usbtest-direct-bulk-write "0 ran" "$(result_of direct 1) $(cut -d' ' -f4 "$RESULTS/direct.1")"
}

usbtest_qzcl() {
    local dev reply bus devnum
    bus=$(cat "/sys/bus/usb/devices/$ZERO_DEV/busnum")
    devnum=$(cat "/sys/bus/usb/devices/$ZERO_DEV/devnum")
    start_simserver
    sim usbtest-passthrough "emulate $ZERO_ADDRESS passthrough $bus:$devnum"
    if bound_to_usbtest "$ZERO_DEV"; then
        fail usbtest-passthrough-claimed "the gadget's interface taken from usbtest" "still bound"
    else
        pass usbtest-passthrough-claimed
    fi
    start_client
    request_until LIST "($SIM_HOST.$ZERO_ADDRESS)" || true
    reply=$(timeout 20 qzcl -t "USE,$SIM_HOST.$ZERO_ADDRESS" 2>&1)
    note "USE,$SIM_HOST.$ZERO_ADDRESS replied: $(echo "$reply" | tr '\n' '|')"
    if wait_until 300 usb_device_on vhci_hcd "$ZERO_IDS"; then
        pass usbtest-qzcl-enumerated
        dev=$(usb_device_on vhci_hcd "$ZERO_IDS")
        if wait_until 100 bound_to_usbtest "$dev"; then
            pass usbtest-qzcl-bound
            run_cases qzcl "$dev"
        else
            fail usbtest-qzcl-bound usbtest "$(ls "/sys/bus/usb/devices/$dev:1.0" 2>&1 | tr '\n' ' ')"
        fi
    else
        fail usbtest-qzcl-enumerated "$ZERO_IDS below vhci_hcd" "$(used_ports)none"
    fi
    reply=$(timeout 20 qzcl -t "STOP USING,$SIM_HOST.$ZERO_ADDRESS" 2>&1)
    if wait_until 200 no_zero_on_vhci; then pass usbtest-qzcl-stopped; else fail usbtest-qzcl-stopped "no $ZERO_IDS below vhci_hcd" present; fi
    stop_client
    stop_simserver
}

# usbip_import BUSID VID:PID: the kernel's own USB/IP exports the device
# BUSID (usbip-host, usbipd) and imports it over 127.0.0.1; sets REF_DEV to
# its sysfs name below vhci_hcd. False, with a NOTE why, when it cannot.
usbip_import() {
    REF_DEV=
    USBIPD=
    if ! command -v usbipd >/dev/null; then
        note "usbip: left out, no usbip programs"
        return 1
    fi
    usbipd > /tmp/usbipd.log 2>&1 &
    USBIPD=$!
    usleep 500000
    if ! usbip bind -b "$1" > /tmp/usbip.log 2>&1 ||
        ! usbip attach -r 127.0.0.1 -b "$1" >> /tmp/usbip.log 2>&1; then
        note "usbip: left out: $(tr '\n' ' ' < /tmp/usbip.log)"
        return 1
    fi
    if ! wait_until 300 usb_device_on vhci_hcd "$2"; then
        note "usbip: left out, no device below vhci_hcd"
        return 1
    fi
    REF_DEV=$(usb_device_on vhci_hcd "$2")
}

# usbip_release BUSID VID:PID: detaches what usbip_import attached, gives
# BUSID back to its own drivers and ends usbipd; bounded, never judged.
usbip_release() {
    local port
    for port in $(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*/\1/p'); do
        usbip detach -p "$port" > /dev/null 2>&1
    done
    wait_until 100 not_on_vhci "$2" || note "usbip: $2 still below vhci_hcd"
    usbip unbind -b "$1" > /dev/null 2>&1
    [ -n "$USBIPD" ] && stop_process "$USBIPD" TERM 50
    USBIPD=
}

# The kernel's own USB/IP over 127.0.0.1: only a reference, never judged.
usbtest_reference() {
    usbip_import "$ZERO_DEV" "$ZERO_IDS" || return 1
    wait_until 100 bound_to_usbtest "$REF_DEV"
    run_cases reference "$REF_DEV"
    return 0
}

usbtest_scenario() {
    ZERO_DEV=
    usbtest_direct || return
    step usbtest-qzcl
    usbtest_qzcl
    judge_qzcl
    step usbtest-reference
    local have_reference=1
    usbtest_reference || have_reference=0
    print_table
    [ "$have_reference" -eq 1 ] || return
    # All that is judged has been printed; the kernel's USB/IP path may crash here.
    dump_failures
    note "reference-unlink begin"
    run_cases reference "$REF_DEV" "$UNLINK_CASES"
    print_table
}
