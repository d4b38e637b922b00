# The guest scenario: the real kernel's vhci_hcd judges what qzcl attaches.
# Each step prints CHECK lines (lib.sh); add steps as the product grows and
# call them at the end of this file.
. ./lib.sh

SIM_IN=/tmp/sim.in
SIM_OUT=/tmp/sim.out
CONFIG=/tmp/qzcl.ini
QZCL_LOG=/tmp/qzcl.log
SIM_HOST=simhost

# ---- kernel ------------------------------------------------------------------

load_modules() {
    local name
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
    printf '[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:%s\n' "$SIM_PORT" > "$CONFIG"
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
    local text=$1 want=$2 tries=50
    while [ $tries -gt 0 ]; do
        REPLY=$(timeout 5 qzcl -t "$text" 2>&1)
        case $REPLY in *"$want"*) return 0 ;; esac
        usleep 200000
        tries=$((tries - 1))
    done
    return 1
}

check_list_shows_device() {
    local want="--> Disk ($SIM_HOST.5)"
    if request_until LIST "$want"; then
        pass list-shows-server-device
    else
        fail list-shows-server-device "$want" "$(echo "$REPLY" | tr '\n' '|')"
    fi
}

stop_client() {
    stop_process "$QZCL" TERM 100
    check_eq client-sigterm-exit "0 killed=0" "$STATUS killed=$KILLED"
}

# ---- the run -----------------------------------------------------------------

load_modules
check_vhci_controllers
start_simserver
sim device-added "device add 5 vid=0x0403 pid=0x0001 vendor=ACME product=Disk state=1"
start_client
check_list_shows_device
stop_client
stop_simserver

if [ "$FAILED" -ne 0 ]; then
    dump "$QZCL_LOG"
    dump /tmp/qzcl.out
    dump "$SIM_OUT"
    dump /tmp/sim.err
    dmesg | tail -n 40 | sed 's/^/DMESG /'
fi
