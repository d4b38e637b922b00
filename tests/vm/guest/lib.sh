# Check helpers for the guest scenario. Each check prints one line:
#   CHECK <name> PASS
#   CHECK <name> FAIL expected <x> saw <y>

FAILED=0
pass() { echo "CHECK $1 PASS"; }
fail() { FAILED=1; echo "CHECK $1 FAIL expected $2 saw $3"; }
note() { echo "NOTE $*"; }
# Marks the start of a step with the guest's uptime, to see where time goes.
step() { echo "NOTE step $1 at $(cut -d' ' -f1 /proc/uptime)s"; }

# check_eq NAME EXPECTED SAW
check_eq() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$2" "$3"; fi
}

# check_true NAME WHAT-WAS-EXPECTED COMMAND...: passes when COMMAND succeeds.
check_true() {
    local name=$1 expected=$2
    shift 2
    if "$@" >/dev/null 2>&1; then pass "$name"; else fail "$name" "$expected" "not so"; fi
}

# Hundredths of a second since boot, without starting a process.
now() {
    local up rest
    read -r up rest < /proc/uptime
    # Two decimals; the leading 1 keeps "08" from reading as octal.
    echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

# wait_until TENTHS COMMAND...: retries COMMAND every 0.1 s until it succeeds
# or TENTHS tenths of a second have passed (by the clock: under emulation a
# try itself may take longer than the pause).
wait_until() {
    local deadline=$(( $(now) + $1 * 10 ))
    shift
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        [ "$(now)" -lt "$deadline" ] || return 1
        usleep 100000
    done
}

ended() {
    # A zombie still answers kill -0; its state says it has ended.
    ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 /proc/"$1"/stat 2>/dev/null)" = Z ]
}

# await_process PID TENTHS: waits for the child PID to end, SIGKILLs it after
# TENTHS tenths of a second. Leaves its exit status in STATUS and sets KILLED
# when it had to be killed. Not for a command substitution: only this shell
# can wait for its own children.
await_process() {
    KILLED=0
    if ! wait_until "$2" ended "$1"; then
        KILLED=1
        kill -KILL "$1" 2>/dev/null
    fi
    wait "$1"
    STATUS=$?
}

# Sends SIGNAL to the child PID, then await_process.
stop_process() {
    kill -"$2" "$1" 2>/dev/null
    await_process "$1" "$3"
}

# Prints FILE's lines with a prefix, for the record of a failed run.
dump() {
    [ -f "$1" ] && sed "s|^|FILE $1: |" "$1"
}
