# The guest scenario: the real kernel's vhci_hcd judges what qzcl attaches.
# Each step prints CHECK lines (lib.sh); add steps as the product grows and
# call them at the end of this file.
. ./lib.sh
. ./iso.sh
. ./usbtest.sh
. ./isoaudio.sh
. ./msdisk.sh
. ./twodisks.sh

SIM_IN=/tmp/sim.in
SIM_OUT=/tmp/sim.out
CONFIG=/tmp/qzcl.ini
QZCL_LOG=/tmp/qzcl.log
SIM_HOST=simhost

# ---- kernel ------------------------------------------------------------------

load_modules() {
    local name out
    while read -r name; do
        if out=$(insmod "/modules/$name.ko" 2>&1); then
            pass "module-$name"
        else
            fail "module-$name" "loaded" "$(echo "$out" | tr '\n' ' ')"
        fi
    done < /etc/modules.load
}

# Free ports of one status file as "<hs> hs <ss> ss".
free_ports() {
    awk '$1 == "hs" && $3 == "004" { hs++ } $1 == "ss" && $3 == "004" { ss++ }
         END { printf "%d hs %d ss", hs, ss }' "$1"
}

# The status file of controller N: status, status.1 ... status.7 on vhci_hcd.0.
status_file() {
    if [ "$1" -eq 0 ]; then echo /sys/devices/platform/vhci_hcd.0/status
    else echo "/sys/devices/platform/vhci_hcd.0/status.$1"; fi
}

check_vhci_controllers() {
    local i
    for i in 0 1 2 3 4 5 6 7; do
        check_true "vhci-hcd.$i-present" "/sys/devices/platform/vhci_hcd.$i" test -d "/sys/devices/platform/vhci_hcd.$i"
        check_eq "vhci-hcd.$i-free-ports" "15 hs 15 ss" "$(free_ports "$(status_file $i)" 2>&1)"
    done
}

# Ports of every controller that are not free, as "<controller>:<port>/<status>" words.
used_ports() {
    local i
    for i in 0 1 2 3 4 5 6 7; do
        awk -v c="$i" '($1 == "hs" || $1 == "ss") && $3 != "004" { printf "%s:%s/%s ", c, $2, $3 }' "$(status_file $i)"
    done
}

# The sysfs name (e.g. 3-1) of the USB device with VID:PID, if any.
usb_device() {
    local dir
    for dir in /sys/bus/usb/devices/*; do
        [ -f "$dir/idVendor" ] || continue
        if [ "$(cat "$dir/idVendor"):$(cat "$dir/idProduct")" = "$1" ]; then
            basename "$dir"
            return 0
        fi
    done
    return 1
}

# The block device (e.g. sda) below the USB device NAME, if any.
usb_disk() {
    local block
    for block in /sys/block/sd*; do
        [ -e "$block" ] || continue
        case $(readlink -f "$block") in */"$1"/*) basename "$block"; return 0 ;; esac
    done
    return 1
}

no_usb_device() { ! usb_device "$1" > /dev/null; }
ports_free() { [ -z "$(used_ports)" ]; }

# ---- simulated server --------------------------------------------------------

# Starts qzcl-simserver fed from a FIFO held open on descriptor 3; sets SIM
# (pid) and SIM_PORT.
start_simserver() {
    rm -f "$SIM_IN" && mkfifo "$SIM_IN"
    qzcl-simserver --hostname "$SIM_HOST" "$@" < "$SIM_IN" > "$SIM_OUT" 2> /tmp/sim.err &
    SIM=$!
    exec 3> "$SIM_IN"
    SIM_PORT=
    if wait_until 50 grep -q '^PORT [0-9]' "$SIM_OUT"; then
        SIM_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$SIM_OUT" | head -n 1)
        pass simserver-listening
    else
        fail simserver-listening "PORT line" "$(cat "$SIM_OUT" /tmp/sim.err | tr '\n' ' ')"
    fi
}

# sim NAME COMMAND: one command to the simulated server, answered by OK.
sim() {
    local name=$1 before
    before=$(grep -c '^OK$' "$SIM_OUT")
    echo "$2" >&3
    if wait_until 30 sh -c "[ \$(grep -c '^OK\$' $SIM_OUT) -gt $before ]"; then
        pass "$name"
    else
        fail "$name" OK "$(tail -n 1 "$SIM_OUT")"
    fi
}

stop_simserver() {
    # The end of its input ends it like "quit".
    exec 3>&-
    await_process "$SIM" 50
    check_eq simserver-exit "0 killed=0" "$STATUS killed=$KILLED"
}

# ---- client ------------------------------------------------------------------

start_client() {
    # Short pings: a server that stops answering is given up within seconds.
    printf "[General]\\nLanguage=EN-US\\n[Settings]\\nManualHubs=127.0.0.1:%s\\n[Transport]\\nPingInterval=1\\nPingTimeout=3\\n${CLIENT_TRANSPORT:-}" \
        "$SIM_PORT" > "$CONFIG"
    rm -f "$QZCL_LOG"
    qzcl -c "$CONFIG" -l "$QZCL_LOG" > /tmp/qzcl.out 2>&1 &
    QZCL=$!
    if wait_until 100 grep -q "IPC available at" "$QZCL_LOG"; then
        pass client-started
    else
        fail client-started "IPC available" "$(tail -n 3 "$QZCL_LOG" /tmp/qzcl.out 2>&1 | tr '\n' ' ')"
    fi
}

# The control request's reply once it contains TEXT (at most 10 s), in REPLY.
request_until() {
    local text=$1 want=$2 deadline=$(( $(now) + 1000 ))
    while :; do
        REPLY=$(timeout 5 qzcl -t "$text" 2>&1)
        case $REPLY in *"$want"*) return 0 ;; esac
        [ "$(now)" -lt "$deadline" ] || return 1
        usleep 200000
    done
}

# check_list_shows NAME ADDRESS: LIST names the server's device.
check_list_shows() {
    local want="--> $1 ($SIM_HOST.$2)"
    if request_until LIST "$want"; then
        pass "list-shows-$2"
    else
        fail "list-shows-$2" "$want" "$(echo "$REPLY" | tr '\n' '|')"
    fi
}

stop_client() {
    stop_process "$QZCL" TERM 100
    check_eq client-sigterm-exit "0 killed=0" "$STATUS killed=$KILLED"
}

# ---- use and stop using -----------------------------------------------------

# use_device NAME ADDRESS VID:PID: USE the device and wait for the kernel to
# enumerate it on a vhci_hcd port; sets DEV to its sysfs name, false without.
use_device() {
    local name=$1 address=$2 ids=$3 reply
    reply=$(timeout 20 qzcl -t "USE,$SIM_HOST.$address" 2>&1)
    note "USE,$SIM_HOST.$address replied: $(echo "$reply" | tr '\n' '|')"
    DEV=
    if wait_until 200 usb_device "$ids"; then
        DEV=$(usb_device "$ids")
        case $(readlink -f "/sys/bus/usb/devices/$DEV") in
        */vhci_hcd.*) pass "$name-enumerated" ;;
        *) fail "$name-enumerated" "a device below vhci_hcd" "$(readlink -f "/sys/bus/usb/devices/$DEV")" ;;
        esac
    else
        fail "$name-enumerated" "USB device $ids" "$(used_ports)none"
    fi
    local vid=${ids%:*} pid=${ids#*:}
    check_true "$name-dmesg" "New USB device found, idVendor=$vid, idProduct=$pid" \
        sh -c "dmesg | grep -q 'New USB device found, idVendor=$vid, idProduct=$pid'"
    [ -n "$DEV" ]
}

# stop_using NAME ADDRESS VID:PID: STOP USING; the device leaves and every
# vhci port is free again.
stop_using() {
    local name=$1 address=$2 ids=$3 reply
    reply=$(timeout 20 qzcl -t "STOP USING,$SIM_HOST.$address" 2>&1)
    note "STOP USING,$SIM_HOST.$address replied: $(echo "$reply" | tr '\n' '|')"
    check_gone "$name-stopped" "$ids"
}

# check_gone NAME VID:PID: the device leaves sysfs and its port reads 004.
check_gone() {
    if wait_until 200 no_usb_device "$2"; then pass "$1-device-gone"; else fail "$1-device-gone" "no $2" "$(usb_device "$2")"; fi
    if wait_until 50 ports_free; then pass "$1-port-free"; else fail "$1-port-free" "every port 004" "$(used_ports)"; fi
}

# ---- disk ------------------------------------------------------------------------

DISK_MIB=16
WRITE_AT=$((5 << 20))
WRITE_LENGTH=$((4 << 20))
WRITE_SEED=7

# Waits for the block device of DEV; sets DISK (e.g. /dev/sda).
find_disk() {
    DISK=
    if wait_until 200 usb_disk "$DEV"; then
        DISK=/dev/$(usb_disk "$DEV")
        pass "$1-block-device"
    else
        fail "$1-block-device" "a disk below $DEV" "$(ls /sys/block | tr '\n' ' ')"
        return 1
    fi
    wait_until 50 test -b "$DISK"
    check_eq "$1-size" "$((DISK_MIB * 2048))" "$(cat "/sys/block/${DISK#/dev/}/size")"
}

# check_disk_sha NAME [OFFSET LENGTH SEED]: the whole disk reads as the image.
check_disk_sha() {
    local name=$1 expected saw
    shift
    expected=$(vm_usbtool image "$DISK_MIB" "$@" | sha256sum | cut -d' ' -f1)
    saw=$(dd if="$DISK" bs=1M 2>/dev/null | sha256sum | cut -d' ' -f1)
    check_eq "$name" "$expected" "$saw"
}

# check_tool NAME ARGS...: vm_usbtool ARGS succeeds; its words tell why not.
check_tool() {
    local name=$1 out
    shift
    if out=$(vm_usbtool "$@" 2>&1); then pass "$name"; else fail "$name" success "$(echo "$out" | tr '\n' ' ')"; fi
}

disk_scenario() {
    use_device disk 5 1209:0002 || return
    if find_disk disk; then
        check_disk_sha disk-reads-image
        check_tool disk-direct-write write "$DISK" $WRITE_AT $WRITE_LENGTH $WRITE_SEED
        check_tool disk-direct-read-back verify "$DISK" $WRITE_AT $WRITE_LENGTH $WRITE_SEED
    fi
    stop_using disk 5 1209:0002
    check_true disk-block-device-gone "no block device" test ! -e "$DISK"
}

# ---- loopback --------------------------------------------------------------------

loopback_scenario() {
    use_device loopback 6 1209:0001 || return
    local node
    node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat /sys/bus/usb/devices/$DEV/busnum)" "$(cat /sys/bus/usb/devices/$DEV/devnum)")
    wait_until 50 test -c "$node"
    vm_usbtool loopback "$node"
}

# ---- ends ------------------------------------------------------------------------

# SIGTERM with a device attached: qzcl detaches it and exits 0.
sigterm_with_device() {
    use_device sigterm 6 1209:0001
    stop_process "$QZCL" TERM 150
    check_eq client-sigterm-attached-exit "0 killed=0" "$STATUS killed=$KILLED"
    check_gone sigterm 1209:0001
}

# A server that stops answering in the middle of a read: the client gives it
# up after the ping time-out and detaches; the reader gets an I/O error.
server_vanishes_mid_read() {
    start_client
    check_list_shows "Sim Disk" 5
    if use_device vanish 5 1209:0002 && find_disk vanish; then
        # The written blocks outlive the earlier use: the server kept them.
        check_disk_sha vanish-disk-kept-writes $WRITE_AT $WRITE_LENGTH $WRITE_SEED
        read_while_server_stops
    fi
    kill -KILL "$SIM"
    await_process "$SIM" 50
    stop_process "$QZCL" TERM 150
    check_eq client-exit-after-vanish "0 killed=0" "$STATUS killed=$KILLED"
}

read_while_server_stops() {
    # Direct reads through one descriptor: each goes to the device.
    vm_usbtool reader "$DISK" 60 > /tmp/reader.out 2>&1 &
    local reader=$! error
    wait_until 50 grep -q reading /tmp/reader.out
    usleep 500000
    kill -STOP "$SIM"
    if wait_until 150 grep -q "Server ping timeout" "$QZCL_LOG"; then
        pass vanish-ping-timeout
    else
        fail vanish-ping-timeout "Server ping timeout in the log" "$(tail -n 1 "$QZCL_LOG")"
    fi
    check_gone vanish 1209:0002
    await_process "$reader" 100
    # The read in flight fails, or the next one once the disk is gone.
    error=$(sed -n 's/^read error after [0-9]* bytes: //p' /tmp/reader.out)
    case $error in "Input/output error" | "No such device") error="I/O error" ;; esac
    check_eq vanish-reader-error "1 killed=0 I/O error" "$STATUS killed=$KILLED ${error:-$(cat /tmp/reader.out)}"
}

# ---- the run ---------------------------------------------------------------------

# The record of a failed run, once; also called before a step that may end
# the guest.
DUMPED=0
dump_failures() {
    [ "$FAILED" -ne 0 ] && [ "$DUMPED" -eq 0 ] || return 0
    DUMPED=1
    dump "$QZCL_LOG"
    dump /tmp/qzcl.out
    grep -v '^RECV' "$SIM_OUT" | sed "s|^|FILE $SIM_OUT: |"
    dump /tmp/sim.err
    dmesg | tail -n 60 | sed 's/^/DMESG /'
}

step kernel
load_modules
check_vhci_controllers

# One step alone, when the kernel's command line asks for it.
ONLY=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^qzcl\.only=//p')
case $ONLY in
msdisk) step msdisk; msdisk_scenario ;;
twodisks) step twodisks; twodisks_scenario ;;
esac
if [ -n "$ONLY" ]; then
    step end
    dump_failures
    exit 0
fi

step list
start_simserver
sim device-added "device add 5 vid=0x0403 pid=0x0001 vendor=ACME product=Disk state=1"
start_client
check_list_shows Disk 5
stop_client
stop_simserver

iso_scenario

step disk
start_simserver
sim emulate-storage "emulate 5 storage $DISK_MIB"
sim emulate-loopback "emulate 6 loopback"
start_client
check_list_shows "Sim Disk" 5
check_list_shows "Sim Loopback" 6
disk_scenario
step loopback
loopback_scenario
stop_using loopback 6 1209:0001
step sigterm
sigterm_with_device
step vanish
server_vanishes_mid_read
step isoaudio
isoaudio_scenario
step twodisks
twodisks_scenario
step msdisk
msdisk_scenario
# Last: the reference path it ends with may take the kernel down.
step usbtest
usbtest_scenario
step end

dump_failures
