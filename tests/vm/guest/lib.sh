# Check helpers for the guest scenario. Each check prints one line:
#   CHECK <name> PASS
#   CHECK <name> FAIL expected <x> saw <y>

FAILED=0
pass() { echo "CHECK $1 PASS"; }
fail() { FAILED=1; echo "CHECK $1 FAIL expected $2 saw $3"; }
note() { echo "NOTE $*"; }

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

# wait_until TENTHS COMMAND...: retries COMMAND every 0.1 s, at most TENTHS times.
wait_until() {
    local tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        usleep 100000
        tries=$((tries - 1))
    done
    return 1
}

# Waits up to TENTHS for the child PID to end, then SIGKILLs it. Leaves its
# exit status in STATUS and sets KILLED when it had to be killed. Not for a
# command substitution: only this shell can wait for its own children.
await_process() {
    local pid=$1 tries=$2
    while [ "$tries" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        # A zombie still answers kill -0; its state says it has ended.
        [ "$(cut -d' ' -f3 /proc/"$pid"/stat 2>/dev/null)" = Z ] && break
        usleep 100000
        tries=$((tries - 1))
    done
    KILLED=0
    if [ "$tries" -eq 0 ]; then
        KILLED=1
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid"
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
