# The disk comparison: one mass-storage gadget (configfs on dummy_hcd,
# backing file in tmpfs) read and written through qzcl from the simulated
# server's passthrough and, as a reference, through the kernel's own USB/IP.
# Speeds are printed, never judged; the data is. Sourced by scenario.sh after
# usbtest.sh, whose USB/IP helpers it shares; its step runs before usbtest's,
# and gives the UDC back.

MS_GADGET=/sys/kernel/config/usb_gadget/msdisk
MS_IDS=0525:a4a5
MS_ADDRESS=8
MS_MIB=32
MS_BYTES=$((MS_MIB << 20))
MS_BACKING=/tmp/msdisk.img
MS_READ=/tmp/msdisk.read
MS_RUNS=3
USER_HZ=100

ms_make_gadget() {
    mount -t configfs none /sys/kernel/config 2>/dev/null
    vm_usbtool image "$MS_MIB" > "$MS_BACKING" || return 1
    mkdir -p "$MS_GADGET" || return 1
    (
        cd "$MS_GADGET" || exit 1
        echo 0x0525 > idVendor && echo 0xa4a5 > idProduct && echo 0x0200 > bcdUSB &&
            echo high-speed > max_speed
        mkdir strings/0x409 && echo qzcl > strings/0x409/manufacturer &&
            echo "Mass Storage" > strings/0x409/product && echo 0525a4a5 > strings/0x409/serialnumber
        mkdir functions/mass_storage.0 && echo "$MS_BACKING" > functions/mass_storage.0/lun.0/file
        mkdir -p configs/c.1/strings/0x409 && echo disk > configs/c.1/strings/0x409/configuration
        ln -s functions/mass_storage.0 configs/c.1/ && echo dummy_udc.0 > UDC
    )
}

# Unbinds the UDC and takes the tree down, innermost first.
ms_remove_gadget() {
    [ -d "$MS_GADGET" ] || return 0
    echo "" > "$MS_GADGET/UDC" 2>/dev/null
    rm -f "$MS_GADGET/configs/c.1/mass_storage.0"
    rmdir "$MS_GADGET/configs/c.1/strings/0x409" "$MS_GADGET/configs/c.1" \
        "$MS_GADGET/functions/mass_storage.0" "$MS_GADGET/strings/0x409" "$MS_GADGET"
    rm -f "$MS_BACKING" "$MS_READ"
}

# Resident memory of PID, as the kernel gives it ("8412 kB"); in this
# guest's RAM-backed root the libraries' mapped pages count as shared, not
# file, memory, so the anonymous part is given as well.
ms_rss() { awk '/^VmRSS:/ { print $2, $3 }' "/proc/$1/status"; }
ms_anon() { awk '/^RssAnon:/ { print $2, $3 }' "/proc/$1/status"; }
# Ticks of CPU (all threads) and context switches (all threads) of PID.
ms_cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ms_switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'; }

# One line per thread of each LABEL=PID: "LABEL/TID/NAME TICKS VOLUNTARY
# INVOLUNTARY MINFLT" (the fields after the command's closing parenthesis
# start at the state, so minflt is the 8th, utime and stime the 12th and 13th).
ms_tasks() {
    local spec label pid task stat
    for spec in "$@"; do
        label=${spec%%=*} pid=${spec#*=}
        for task in /proc/"$pid"/task/*; do
            [ -r "$task/stat" ] || continue
            stat=$(sed 's/.*) //' "$task/stat" | awk '{ print $12 + $13, $8 }')
            printf '%s/%s/%s %s %s %s\n' "$label" "${task##*/}" "$(tr ' ' '_' < "$task/comm")" "${stat% *}" \
                "$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
                        END { print v + 0, n + 0 }' "$task/status")" "${stat#* }"
        done
    done
}

# ms_task_notes PATH OP COMMANDS BEFORE AFTER: each thread's CPU, switches
# and minor page faults per command between two ms_tasks snapshots; threads
# that did nothing are left out.
ms_task_notes() {
    awk -v p="$1" -v o="$2" -v c="$3" -v hz=$USER_HZ -v before="$4" '
        BEGIN { if (c < 1) c = 1; while ((getline line < before) > 0) { split(line, f, " "); t[f[1]] = f[2]; v[f[1]] = f[3]; n[f[1]] = f[4]; m[f[1]] = f[5] } }
        { dt = $2 - t[$1]; dv = $3 - v[$1]; dn = $4 - n[$1]; dm = $5 - m[$1]
          if (dt > 0 || dv + dn >= c / 10)
              printf "NOTE msdisk %s %s thread %s: %.3f ms CPU, %.2f voluntary + %.2f involuntary switches, %.1f minor faults per command\n", p, o, $1, dt * 1000 / hz / c, dv / c, dn / c, dm / c }' "$5"
}

# The kernel's own USB/IP threads (both ends), as LABEL=PID words.
ms_kernel_threads() {
    local dir
    for dir in /proc/[0-9]*; do
        case $(cat "$dir/comm" 2>/dev/null) in vhci_* | stub_* | usbip*) echo "kernel=${dir#/proc/}" ;; esac
    done
}

# Ticks the kernel's own USB/IP transfer threads of both ends (vhci_rx,
# vhci_tx, stub_rx, stub_tx) spent between two ms_tasks snapshots.
ms_usbip_ticks() {
    awk -v before="$1" '
        BEGIN { while ((getline line < before) > 0) { split(line, f, " "); t[f[1]] = f[2] } }
        { name = $1; sub(/.*\//, "", name) }
        name ~ /^(vhci_rx|vhci_tx|stub_rx|stub_tx)$/ { s += $2 - t[$1] }
        END { print s + 0 }' "$2"
}

# Commands the disk completed: reads (field 1) or writes (field 5) of its
# block statistics; the block layer splits a request into commands of at
# most max_sectors_kb, and each is one bulk-only transfer.
ms_commands() { awk -v f="$2" '{ print $f }' "/sys/block/$1/stat"; }

ms_median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

ms_sha() { sha256sum | cut -d' ' -f1; }

# Checks of qzcl's path; the reference path's results are notes only.
ms_check() {
    if [ "$MS_JUDGED" -eq 1 ]; then check_eq "msdisk-$1" "$2" "$3"
    elif [ "$2" = "$3" ]; then note "msdisk $1 as expected"
    else note "msdisk $1 expected $2 saw $3"; fi
}
# ms_ratio PATH READ WRITE: PATH's figures over the kernel's USB/IP's.
ms_ratio() {
    [ -n "$2" ] || return 0
    note "msdisk ratio $1/kernel-usbip: read $(awk -v a="$2" -v b="$REF_READ" 'BEGIN { printf "%.2f", a / b }')" \
        "write $(awk -v a="$3" -v b="$REF_WRITE" 'BEGIN { printf "%.2f", a / b }')"
}
ms_fail() { ms_check "$1" "$2" "${3:-nothing}-failed"; }

# ms_cpu_ratio PATH CPU: PATH's CPU per read command (ms) over that of the
# kernel's own USB/IP threads.
ms_cpu_ratio() {
    [ -n "$2" ] && [ -n "$REF_READ_CPU" ] || return 0
    note "msdisk CPU per read command $1/kernel-usbip threads:" \
        "$(awk -v a="$2" -v b="$REF_READ_CPU" 'BEGIN { r = "-"; if (b > 0) r = sprintf("%.2f", a / b); printf "%s (%.2f ms vs %.2f ms)", r, a, b }')"
}

# ms_measure PATH DISK [PID [LABEL=PID...]]: MS_RUNS whole-disk direct
# reads, then as many writes (a new pattern each), each read checked against
# the disk's content (MS_SHA, updated by the writes). Leaves the median MB/s
# in READ_MBS and WRITE_MBS; prints the wall time per command, with PID its
# CPU and switches per command, and for each LABEL=PID those of each thread.
# Without PID the CPU per command is that of the kernel's USB/IP threads
# among the LABEL=PID. Leaves the CPU per read command (ms) in READ_CPU.
ms_measure() {
    local path=$1 disk=$2 block=${2#/dev/} pid=${3:-} i usec saw seed op field ticks
    local before_cpu before_sw before_cmd rates total_usec
    if [ $# -ge 3 ]; then shift 3; else set --; fi
    note "msdisk $path: $block max_sectors_kb=$(cat "/sys/block/$block/queue/max_sectors_kb")"
    for op in read write; do
        rates=
        field=1
        [ "$op" = write ] && field=5
        before_cmd=$(ms_commands "$block" $field)
        [ -n "$pid" ] && before_cpu=$(ms_cpu "$pid") before_sw=$(ms_switches "$pid")
        [ $# -gt 0 ] && ms_tasks "$@" > /tmp/msdisk.tasks
        total_usec=0
        i=0
        while [ $i -lt $MS_RUNS ]; do
            i=$((i + 1))
            if [ "$op" = read ]; then
                if ! vm_usbtool timed-read "$disk" "$MS_BYTES" > "$MS_READ" 2> /tmp/msdisk.usec; then
                    ms_fail "$path-read-$i" "a whole-disk read" "$(head -c 200 "$MS_READ" | tr '\n' ' ')"
                    return 1
                fi
                saw=$(ms_sha < "$MS_READ")
                # One line per path, and one for any run that differs.
                if [ $i -eq 1 ] || [ "$saw" != "$MS_SHA" ]; then ms_check "$path-read-$i-sha" "$MS_SHA" "$saw"; fi
            else
                seed=$((MS_SEED + 1))
                if ! vm_usbtool timed-write "$disk" "$MS_BYTES" "$seed" > /tmp/msdisk.out 2> /tmp/msdisk.usec; then
                    ms_fail "$path-write-$i" "a whole-disk write" "$(tr '\n' ' ' < /tmp/msdisk.out)"
                    return 1
                fi
                MS_SEED=$seed
                MS_SHA=$(vm_usbtool image "$MS_MIB" 0 "$MS_BYTES" "$MS_SEED" | ms_sha)
            fi
            usec=$(sed -n 's/^usec //p' /tmp/msdisk.usec)
            total_usec=$((total_usec + usec))
            rates="$rates $(awk -v b="$MS_BYTES" -v u="$usec" 'BEGIN { printf "%.2f", b / (u > 0 ? u : 1) }')"
        done
        rm -f "$MS_READ"
        local commands=$(( $(ms_commands "$block" $field) - before_cmd ))
        local median
        median=$(ms_median $rates)
        note "msdisk $path $op MB/s $median (runs:$rates; $commands commands, $((MS_RUNS * MS_BYTES / (commands > 0 ? commands : 1) / 1024)) KiB each," \
            "$(awk -v u="$total_usec" -v c="$commands" 'BEGIN { printf "%.2f", u / 1000 / (c > 0 ? c : 1) }') ms per command)"
        if [ $# -gt 0 ]; then
            ms_tasks "$@" > /tmp/msdisk.tasks.after
            ms_task_notes "$path" "$op" "$commands" /tmp/msdisk.tasks /tmp/msdisk.tasks.after
        fi
        if [ "$op" = read ]; then READ_MBS=$median; else WRITE_MBS=$median; fi
        ticks=
        if [ -n "$pid" ]; then
            ticks=$(( $(ms_cpu "$pid") - before_cpu ))
            awk -v p="$path" -v o="$op" -v c="$commands" -v t=$ticks \
                -v s=$(( $(ms_switches "$pid") - before_sw )) -v hz=$USER_HZ \
                'BEGIN { if (c < 1) c = 1; printf "NOTE msdisk %s %s per SCSI command: %.2f ms CPU, %.1f context switches\n", p, o, t * 1000 / hz / c, s / c }'
        elif [ $# -gt 0 ]; then
            ticks=$(ms_usbip_ticks /tmp/msdisk.tasks /tmp/msdisk.tasks.after)
            awk -v p="$path" -v o="$op" -v c="$commands" -v t="$ticks" -v hz=$USER_HZ \
                'BEGIN { if (c < 1) c = 1; printf "NOTE msdisk %s %s per SCSI command: %.2f ms CPU in vhci_rx, vhci_tx, stub_rx and stub_tx\n", p, o, t * 1000 / hz / c }'
        fi
        [ "$op" = read ] && [ -n "$ticks" ] &&
            READ_CPU=$(awk -v t="$ticks" -v c="$commands" -v hz=$USER_HZ 'BEGIN { if (c < 1) c = 1; printf "%.3f", t * 1000 / hz / c }')
    done
    # The last pattern written reads back right, through a fresh descriptor.
    ms_check "$path-write-reads-back" ok "$(vm_usbtool verify "$disk" 0 "$MS_BYTES" "$MS_SEED" 2>&1 | tr '\n' ' ' && echo ok)"
}

# ms_qzcl PATH [SIMSERVER OPTIONS]: the gadget through qzcl; PATH names the
# figures and checks (CLIENT_TRANSPORT may add client settings).
ms_qzcl() {
    local path=$1 bus devnum reply dev
    shift
    READ_CPU= QZCL_READ_CPU=
    bus=$(cat "/sys/bus/usb/devices/$MS_DEV/busnum")
    devnum=$(cat "/sys/bus/usb/devices/$MS_DEV/devnum")
    # Its record of what it received keeps a few bytes of each message: a
    # whole 120 KiB write in hex would cost the server more than the transfer.
    start_simserver --hex-limit 64 "$@"
    sim msdisk-$path-passthrough "emulate $MS_ADDRESS passthrough $bus:$devnum"
    start_client
    request_until LIST "($SIM_HOST.$MS_ADDRESS)" || true
    reply=$(timeout 20 qzcl -t "USE,$SIM_HOST.$MS_ADDRESS" 2>&1)
    note "USE,$SIM_HOST.$MS_ADDRESS replied: $(echo "$reply" | tr '\n' '|')"
    if wait_until 300 usb_device_on vhci_hcd "$MS_IDS"; then
        pass msdisk-$path-enumerated
        dev=$(usb_device_on vhci_hcd "$MS_IDS")
        if wait_until 300 usb_disk "$dev"; then
            pass msdisk-$path-block-device
            MS_JUDGED=1
            note "msdisk $path: qzcl resident with the disk attached, before the transfers: $(ms_rss "$QZCL") ($(ms_anon "$QZCL") of it anonymous)"
            ms_measure "$path" "/dev/$(usb_disk "$dev")" "$QZCL" "qzcl=$QZCL" "sim=$SIM"
            QZCL_READ=$READ_MBS QZCL_WRITE=$WRITE_MBS QZCL_READ_CPU=$READ_CPU
            note "msdisk $path: qzcl resident after the transfers: $(ms_rss "$QZCL") ($(ms_anon "$QZCL") of it anonymous)"
        else
            fail msdisk-$path-block-device "a disk below $dev" "$(ls /sys/block | tr '\n' ' ')"
        fi
    else
        fail msdisk-$path-enumerated "$MS_IDS below vhci_hcd" "$(used_ports)none"
    fi
    reply=$(timeout 20 qzcl -t "STOP USING,$SIM_HOST.$MS_ADDRESS" 2>&1)
    if wait_until 200 not_on_vhci "$MS_IDS"; then pass msdisk-$path-stopped; else fail msdisk-$path-stopped "no $MS_IDS below vhci_hcd" present; fi
    stop_client
    stop_simserver
}

# The kernel's own USB/IP: a reference, never judged.
ms_reference() {
    if usbip_import "$MS_DEV" "$MS_IDS" && wait_until 300 usb_disk "$REF_DEV"; then
        MS_JUDGED=0
        ms_measure kernel-usbip "/dev/$(usb_disk "$REF_DEV")" "" $(ms_kernel_threads)
        REF_READ=$READ_MBS REF_WRITE=$WRITE_MBS REF_READ_CPU=$READ_CPU
    else
        note "msdisk kernel-usbip: no disk below vhci_hcd"
    fi
    usbip_release "$MS_DEV" "$MS_IDS"
}

msdisk_scenario() {
    MS_SEED=0
    MS_SHA=
    QZCL_READ= QZCL_WRITE= REF_READ= REF_WRITE= QZCL_READ_CPU= REF_READ_CPU=
    if ! ms_make_gadget; then
        fail msdisk-gadget "a mass-storage gadget on dummy_udc.0" "$(ls /sys/class/udc 2>&1 | tr '\n' ' ')"
        ms_remove_gadget
        return
    fi
    MS_SHA=$(ms_sha < "$MS_BACKING")
    if wait_until 200 usb_device_on dummy_hcd "$MS_IDS"; then
        pass msdisk-gadget-enumerated
        MS_DEV=$(usb_device_on dummy_hcd "$MS_IDS")
        ms_qzcl qzcl
        local lz_read=$QZCL_READ lz_write=$QZCL_WRITE lz_cpu=$QZCL_READ_CPU
        # The same without compression, which the kernel's USB/IP does not do.
        step msdisk-uncompressed
        CLIENT_TRANSPORT='CompressionLimit=2147483647\n'
        ms_qzcl qzcl-uncompressed --compression raw
        CLIENT_TRANSPORT=
        local raw_read=$QZCL_READ raw_write=$QZCL_WRITE raw_cpu=$QZCL_READ_CPU
        step msdisk-reference
        READ_CPU=
        ms_reference
        if [ -n "$REF_READ" ]; then
            ms_ratio qzcl "$lz_read" "$lz_write"
            ms_ratio qzcl-uncompressed "$raw_read" "$raw_write"
            ms_cpu_ratio qzcl "$lz_cpu"
            ms_cpu_ratio qzcl-uncompressed "$raw_cpu"
        fi
    else
        fail msdisk-gadget-enumerated "$MS_IDS below dummy_hcd" none
    fi
    ms_remove_gadget
    check_true msdisk-gadget-removed "no gadget tree" test ! -e "$MS_GADGET"
}
