# Sourced by the Wine legs (scripts/test-windows, scripts/test-msvc-abi): one
# fresh Wine prefix per run, thrown away with its server when the leg ends,
# and the leg's closing line with its time. The caller sets `leg` (its name in
# messages), `leg_title` (for the closing line) and `started` (date +%s%N).

run_dir=""
server_started=0
finish() {
  local status=$?
  if [ "$server_started" = 1 ]; then
    # Only this prefix's server, and with it the prefix's own processes.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  [ -z "$run_dir" ] || rm -rf "$run_dir"
  local tenths=$((($(date +%s%N) - started) / 100000000))
  local verdict=passed
  [ "$status" = 0 ] || verdict=FAILED
  echo "$leg: $verdict, $leg_title took $((tenths / 10)).$((tenths % 10)) s" >&2
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# wine_prefix_start FOLDER WINEDEBUG: a fresh prefix per run, so nothing left
# over from an earlier run or from the user's own Wine can change what the
# tests see. The server's socket folder goes under TMPDIR, so it lives in the
# run's folder too and goes with it. The prefix is made in the background
# while the caller builds; wine_prefix_wait waits for it.
wine_prefix_start() {
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export WINEPREFIX=$run_dir/prefix TMPDIR=$run_dir/tmp
  mkdir "$WINEPREFIX" "$TMPDIR"
  export WINEDEBUG=$2 LC_ALL=C
  # No Mono or Gecko installer prompt while the prefix is made, and no window
  # on a desktop that may be there.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  # Wine's background processes must be up, with their output nowhere, before
  # the first test: otherwise the first test programs start them and they
  # keep ctest's output pipes open.
  if ! wineserver -p >/dev/null 2>&1 </dev/null; then
    echo "$leg: the Wine server would not start" >&2
    exit 1
  fi
  server_started=1
  wineboot -i >/dev/null 2>&1 </dev/null &
  wineboot_pid=$!
}

wine_prefix_wait() {
  if ! wait "$wineboot_pid"; then
    echo "$leg: wineboot could not create the Wine prefix" >&2
    exit 1
  fi
}
