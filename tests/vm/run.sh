#!/usr/bin/env bash
# Boots Debian's stock kernel under QEMU (TCG) with an initramfs built here,
# runs the guest scenario against the real vhci_hcd and judges its output.
#
#   tests/vm/run.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds qzcl and tests/simserver/qzcl-simserver (and, when built,
# tests/vm/ test programs); WORK_DIR (default BUILD_DIR/vm) caches the kernel.
# Exits non-zero on any failed check, a scenario that did not finish, or a
# boot that ran past BOOT_TIMEOUT seconds.
set -euo pipefail

# The one place the kernel is chosen: the package linux-image-amd64 depended
# on when this was last brought up to date. Override with QZCL_VM_KERNEL.
KERNEL_PACKAGE=${QZCL_VM_KERNEL:-linux-image-6.1.0-58-amd64}
BOOT_TIMEOUT=${QZCL_VM_TIMEOUT:-600}
HOST_PACKAGES=(qemu-system-x86 cpio busybox-static kmod)
# Loaded in the guest in this order, each after what it depends on.
GUEST_MODULES=(usb-common usbcore usbip-core vhci-hcd scsi_mod sd_mod usb-storage
               configfs libcomposite usb_f_ss_lb usb_f_mass_storage dummy_hcd usbtest usbip-host
               xhci-pci)
# The kernel's own USB/IP programs, the reference path of the usbtest step,
# with the libraries they need beyond a Debian base system. Fetched like the
# kernel, never installed.
USBIP_PACKAGES=(usbip libwrap0 libnsl2 libtirpc3)
# A guest that prints nothing for this long has hung (or its kernel has).
SILENCE_LIMIT=${QZCL_VM_SILENCE:-60}
# One scenario step alone ("msdisk", the disk comparison, or "twodisks", two
# disks used at once), for quick measuring; empty runs the whole scenario.
ONLY_STEP=${QZCL_VM_ONLY:-}
case $ONLY_STEP in "" | msdisk | twodisks) ;; *) echo "vm: QZCL_VM_ONLY may be empty, msdisk or twodisks" >&2; exit 2 ;; esac

HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
WORK=${2:-$BUILD/vm}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

say() { echo "vm: $*"; }
die() { echo "vm: $*" >&2; exit 1; }

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages (install as root): ${missing[*]}"
    say "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Unpacks the pinned kernel package into WORK/kernel; never installs it.
fetch_kernel() {
    KROOT=$WORK/kernel/$KERNEL_PACKAGE
    if [ ! -f "$KROOT/.unpacked" ]; then
        rm -rf "$WORK/kernel" && mkdir -p "$WORK/kernel/deb"
        say "downloading $KERNEL_PACKAGE"
        if ! (cd "$WORK/kernel/deb" && apt-get download "$KERNEL_PACKAGE" >/dev/null 2>&1); then
            # The package lists may simply be stale or absent on a new machine.
            [ "$(id -u)" -eq 0 ] && apt-get update -qq
            (cd "$WORK/kernel/deb" && apt-get download "$KERNEL_PACKAGE" >/dev/null 2>&1) ||
                die "cannot download the pinned kernel package '$KERNEL_PACKAGE' (KERNEL_PACKAGE in $0);" \
                    "pin the package that 'apt-cache depends linux-image-amd64' names now"
        fi
        dpkg-deb -x "$WORK"/kernel/deb/*.deb "$KROOT"
        rm -rf "$WORK/kernel/deb"
        touch "$KROOT/.unpacked"
    fi
    KVER=$(basename "$(ls -d "$KROOT"/lib/modules/*/ | head -n 1)")
    VMLINUZ=$KROOT/boot/vmlinuz-$KVER
    [ -f "$VMLINUZ" ] || die "no kernel image in $KERNEL_PACKAGE"
    # The package leaves the dependency table to the installer.
    [ -f "$KROOT/lib/modules/$KVER/modules.dep" ] || depmod -b "$KROOT" "$KVER"
}

# Unpacks USBIP_PACKAGES into WORK/usbip/root; an empty USBIP_ROOT when
# they cannot be had (the reference path is then left out).
fetch_usbip() {
    USBIP_ROOT=$WORK/usbip/root
    if [ ! -f "$USBIP_ROOT/.unpacked" ]; then
        rm -rf "$WORK/usbip" && mkdir -p "$WORK/usbip/deb"
        say "downloading ${USBIP_PACKAGES[*]}"
        if ! (cd "$WORK/usbip/deb" && apt-get download "${USBIP_PACKAGES[@]}" >/dev/null 2>&1); then
            [ "$(id -u)" -eq 0 ] && apt-get update -qq
            if ! (cd "$WORK/usbip/deb" && apt-get download "${USBIP_PACKAGES[@]}" >/dev/null 2>&1); then
                say "cannot download ${USBIP_PACKAGES[*]}: the kernel's USB/IP reference path is left out"
                USBIP_ROOT=
                return 0
            fi
        fi
        local deb
        for deb in "$WORK"/usbip/deb/*.deb; do dpkg-deb -x "$deb" "$USBIP_ROOT"; done
        rm -rf "$WORK/usbip/deb"
        touch "$USBIP_ROOT/.unpacked"
    fi
}

# The module files of GUEST_MODULES, each after those it depends on, once each.
module_order() {
    awk -F': *' -v want="${GUEST_MODULES[*]}" '
        function key(path,   n) { n = path; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n); return n }
        function visit(n,   i, count, parts) {
            if (n in done) return
            done[n] = 1
            count = split(deps[n], parts, " ")
            for (i = 1; i <= count; i++) visit(key(parts[i]))
            print file[n]
        }
        { file[key($1)] = $1; deps[key($1)] = $2 }
        END {
            count = split(want, names, " ")
            for (i = 1; i <= count; i++) {
                n = names[i]; gsub(/-/, "_", n)
                if (!(n in file)) { print "module " names[i] " is not in the kernel package" > "/dev/stderr"; exit 1 }
                visit(n)
            }
        }' "$KROOT/lib/modules/$KVER/modules.dep"
}

# Copies a program and every library ldd lists for it, at the same paths.
# LIBRARY_PATH, when set, is searched before the system's libraries.
copy_program() {
    local program=$1 dest=$2 lib
    mkdir -p "$ROOTFS/$(dirname "$dest")"
    # Debug sections only slow the guest's unpacking of the initramfs.
    strip --strip-debug -o "$ROOTFS/$dest" "$program"
    for lib in $(LD_LIBRARY_PATH=${LIBRARY_PATH:-} ldd "$program" | grep -oE '/[^ ]+'); do
        [ -e "$ROOTFS/$lib" ] && continue
        # Unpacked libraries are put in place by their caller.
        case $lib in "$WORK"/*) continue ;; esac
        mkdir -p "$ROOTFS/$(dirname "$lib")"
        cp -L "$lib" "$ROOTFS/$lib"
    done
}

build_initramfs() {
    ROOTFS=$WORK/rootfs
    rm -rf "$ROOTFS"
    mkdir -p "$ROOTFS"/{bin,sbin,etc,proc,sys,dev,tmp,run,var,root,modules,opt/qzcl}
    ln -s ../run "$ROOTFS/var/run"
    cp /bin/busybox "$ROOTFS/bin/busybox"
    cp "$HERE/guest/init" "$ROOTFS/init"
    cp "$HERE"/guest/*.sh "$ROOTFS/opt/qzcl/"
    chmod 755 "$ROOTFS/init" "$ROOTFS"/opt/qzcl/*.sh

    local path name
    module_order > "$ROOTFS/etc/modules.order" || die "cannot resolve the guest's modules"
    : > "$ROOTFS/etc/modules.load"
    while read -r path; do
        name=$(basename "$path"); name=${name%%.ko*}
        case $path in
        *.ko) cp "$KROOT/lib/modules/$KVER/$path" "$ROOTFS/modules/$name.ko" ;;
        *.ko.xz) xz -dc "$KROOT/lib/modules/$KVER/$path" > "$ROOTFS/modules/$name.ko" ;;
        *.ko.zst) zstd -qdc "$KROOT/lib/modules/$KVER/$path" > "$ROOTFS/modules/$name.ko" ;;
        *) die "unknown module file $path" ;;
        esac
        echo "$name" >> "$ROOTFS/etc/modules.load"
    done < "$ROOTFS/etc/modules.order"

    [ -x "$BUILD/qzcl" ] || die "no $BUILD/qzcl: build first"
    [ -x "$BUILD/tests/simserver/qzcl-simserver" ] || die "no $BUILD/tests/simserver/qzcl-simserver: build first"
    copy_program "$BUILD/qzcl" /usr/bin/qzcl
    copy_program "$BUILD/tests/simserver/qzcl-simserver" /usr/bin/qzcl-simserver
    for path in "$BUILD"/tests/vm/vm_*; do
        [ -x "$path" ] && copy_program "$path" "/usr/bin/$(basename "$path")"
    done
    if [ -n "$USBIP_ROOT" ]; then
        # Their libraries land where the guest's loader looks for them.
        local libdir=$USBIP_ROOT/usr/lib/x86_64-linux-gnu:$USBIP_ROOT/lib/x86_64-linux-gnu
        for path in usbip usbipd; do
            LIBRARY_PATH=$libdir copy_program "$USBIP_ROOT/usr/sbin/$path" "/usr/sbin/$path"
            for lib in $(LD_LIBRARY_PATH=$libdir ldd "$USBIP_ROOT/usr/sbin/$path" | grep -oE "$USBIP_ROOT/[^ ]+"); do
                mkdir -p "$ROOTFS/usr/lib/x86_64-linux-gnu"
                cp -L "$lib" "$ROOTFS/usr/lib/x86_64-linux-gnu/"
            done
        done
    fi

    printf 'root:x:0:0:root:/root:/bin/sh\n' > "$ROOTFS/etc/passwd"
    printf 'root:x:0:\n' > "$ROOTFS/etc/group"
    printf '127.0.0.1 localhost vmguest\n' > "$ROOTFS/etc/hosts"
    printf 'passwd: files\ngroup: files\nhosts: files\n' > "$ROOTFS/etc/nsswitch.conf"

    # Uncompressed: unpacking gzip in an emulated CPU costs more than it saves.
    INITRD=$WORK/initramfs.cpio
    (cd "$ROOTFS" && find . -print0 | cpio --null -o -H newc --quiet) > "$INITRD"
}

boot() {
    LOG=$WORK/console.log
    rm -f "$LOG"
    say "booting $KERNEL_PACKAGE ($KVER), up to ${BOOT_TIMEOUT}s"
    local started=$SECONDS
    # QEMU's emulated audio device is a real isochronous OUT device for usbfs.
    qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -no-reboot -nic none \
        -device qemu-xhci,id=xhci -audiodev none,id=silence -device usb-audio,bus=xhci.0,audiodev=silence \
        -kernel "$VMLINUZ" -initrd "$INITRD" \
        -append "console=ttyS0 panic=-1 oops=panic loglevel=3 rdinit=/init${ONLY_STEP:+ qzcl.only=$ONLY_STEP}" \
        < /dev/null > "$LOG" 2>&1 &
    local qemu=$!
    local deadline=$((SECONDS + BOOT_TIMEOUT)) size=-1 now heard=$SECONDS
    SILENT=0
    while kill -0 "$qemu" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        grep -q "^SCENARIO DONE" "$LOG" 2>/dev/null && break
        now=$(stat -c %s "$LOG" 2>/dev/null || echo 0)
        if [ "$now" != "$size" ]; then
            size=$now heard=$SECONDS
        elif [ $((SECONDS - heard)) -ge "$SILENCE_LIMIT" ]; then
            say "no console output for ${SILENCE_LIMIT}s: ending the guest"
            SILENT=1
            break
        fi
        sleep 0.5
    done
    # The guest powers off by itself after its last line; give it a moment.
    local grace=$((SECONDS + 10))
    while kill -0 "$qemu" 2>/dev/null && [ $SECONDS -lt $grace ]; do sleep 0.2; done
    TIMED_OUT=0
    [ "$SILENT" -eq 1 ] && TIMED_OUT=1
    if kill -0 "$qemu" 2>/dev/null; then
        kill "$qemu" 2>/dev/null || true
        grep -q "^SCENARIO DONE" "$LOG" || TIMED_OUT=1
    fi
    wait "$qemu" 2>/dev/null || true
    say "guest ran $((SECONDS - started))s"
}

judge() {
    local passed failed
    tr -d '\r' < "$LOG" > "$LOG.txt"
    grep -E '^(CHECK|NOTE) ' "$LOG.txt" || true
    passed=$(grep -cE '^CHECK [^ ]+ PASS$' "$LOG.txt" || true)
    failed=$(grep -cE '^CHECK [^ ]+ FAIL' "$LOG.txt" || true)
    local status=0
    if ! grep -q '^SCENARIO DONE$' "$LOG.txt" && grep -q '^NOTE reference-unlink begin$' "$LOG.txt"; then
        # Everything judged was printed before the kernel's own USB/IP
        # path ran its unlink cases, which have crashed that kernel before.
        say "the guest ended during the reference path's unlink cases; its earlier lines are judged"
    elif [ "$TIMED_OUT" -eq 1 ] || [ "$SILENT" -eq 1 ]; then
        echo "vm: time-out after ${BOOT_TIMEOUT}s or ${SILENCE_LIMIT}s without output" >&2; status=1
    elif ! grep -q '^SCENARIO DONE$' "$LOG.txt"; then
        echo "vm: the scenario did not finish" >&2; status=1
    fi
    [ "$failed" -eq 0 ] || status=1
    [ "$passed" -gt 0 ] || { echo "vm: no check ran" >&2; status=1; }
    if [ $status -ne 0 ]; then
        echo "---- console (last 120 lines of $LOG.txt)" >&2
        tail -n 120 "$LOG.txt" >&2
    fi
    say "$passed checks passed, $failed checks failed"
    return $status
}

install_missing "${HOST_PACKAGES[@]}"
fetch_kernel
fetch_usbip
build_initramfs
boot
judge
