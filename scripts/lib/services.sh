# shellcheck shell=bash
# Local services for the demo scripts and the package test, sourced by them: a free
# loopback port, a mosquitto on it, the stand-in hub, and a clean-up that stops (by
# PID, in reverse order) everything started here. Callers set `state_dir`.

started_pids=()

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port on which nothing listened a moment ago.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" || { echo "$port"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}

# Waits (bounded, 10 s) until `test_command...` succeeds.
wait_until() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_broker NAME PORT [EXTRA_CONFIG_FILE]: mosquitto on 127.0.0.1:PORT, its
# configuration and log in $state_dir/NAME.*; returns once it listens.
start_broker() {
  local name=$1 port=$2 extra=${3:-}
  {
    printf 'per_listener_settings false\nallow_anonymous true\nmax_queued_messages 10000\n'
    [[ -n $extra ]] && cat "$extra"
    printf 'listener %s 127.0.0.1\n' "$port"
  } >"$state_dir/$name.conf"
  setsid /usr/sbin/mosquitto -c "$state_dir/$name.conf" 2>"$state_dir/$name.log" &
  started_pids+=($!)
  wait_until port_open "$port" || { echo "mosquitto $name did not start:" >&2; cat "$state_dir/$name.log" >&2; return 1; }
}

# start_hub HUB_PROGRAM: the hub on ipc sockets in $state_dir (exports OMBUD_IPC_PATH).
start_hub() {
  export OMBUD_IPC_PATH=$state_dir
  unset OMBUD_USE_TCP
  setsid "$1" 2>"$state_dir/ombud.log" &
  started_pids+=($!)
  wait_until grep -qs "Listening" "$state_dir/ombud.log" || { echo "the hub did not start:" >&2; cat "$state_dir/ombud.log" >&2; return 1; }
}

stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${started_pids[i]}" 2>/dev/null || true
    wait "${started_pids[i]}" 2>/dev/null || true
  done
  started_pids=()
}
