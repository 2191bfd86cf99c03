# The real SMTP server (smtp_sink_server.py, aiosmtpd with AUTH LOGIN) for the script tests and the
# demo, on a loopback address of its own at port 2525. Source this file, then:
#
#   start_sink_server WORK FOLDER [ARGS...]   starts it, mails stored in FOLDER, ARGS passed on
#                                             (--user, --password, --tls); sets $address and
#                                             $server_pid
#   stop_sink_server                          stops it; safe to call more than once
#
# With SINK_ADDRESS set, the server takes that address (one try) instead of a random one: for a
# certificate made for it beforehand.
#
# The server stops when its stdin closes: a FIFO that the calling script holds open as fd 7. Each
# try picks a random address in 127.0.0.0/8 (off 127.0.0.x); one already taken is passed over.

sink_server_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
address=
server_pid=

start_sink_server() {
  local work=$1 folder=$2 candidate
  shift 2
  for _ in $(seq 20); do
    candidate=${SINK_ADDRESS:-"127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"}
    rm -f "$work/server.in"
    mkfifo "$work/server.in"
    /usr/bin/python3 "$sink_server_src/tests/support/smtp_sink_server.py" --address "$candidate" \
      --folder "$folder" "$@" <"$work/server.in" >"$work/server.out" 2>"$work/server.log" &
    server_pid=$!
    exec 7>"$work/server.in"
    rm -f "$work/server.in"
    for _ in $(seq 100); do
      grep -q '^ready' "$work/server.out" 2>/dev/null && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '^ready' "$work/server.out"; then
      address=$candidate
      return 0
    fi
    stop_sink_server
    [ -z "${SINK_ADDRESS:-}" ] || break
  done
  echo "no loopback address could be bound for the SMTP server" >&2
  cat "$work/server.log" >&2
  return 1
}

stop_sink_server() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
