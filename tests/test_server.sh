#!/bin/bash
# Starts a local server for a group of tests and stops it again, as a CTest fixture.
#   test_server.sh start STATE_DIR PORT COMMAND [ARGUMENT...]   ({port} in an argument is PORT)
#   test_server.sh stop STATE_DIR
set -u
action=$1
state=$2
pid_file="$state/server.pid"

stop_server() {
  if [ -f "$pid_file" ]; then
    kill "$(cat "$pid_file")" 2>/dev/null
    rm -f "$pid_file"
  fi
}

case "$action" in
start)
  port=$3
  shift 3
  mkdir -p "$state"
  stop_server # one left behind by a run that was broken off
  command=()
  for argument in "$@"; do command+=("${argument//\{port\}/$port}"); done
  # Its own streams, so that CTest does not wait for the server to end.
  "${command[@]}" </dev/null >"$state/server.log" 2>&1 &
  echo $! >"$pid_file"
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
    kill -0 "$(cat "$pid_file")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the test server did not come up on 127.0.0.1:$port:"
  cat "$state/server.log"
  stop_server
  exit 1
  ;;
stop)
  stop_server
  ;;
esac
