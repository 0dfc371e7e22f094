# Sourced by the installer tests: a new Wine prefix at $WINEPREFIX with one
# wineserver for the whole test, and the helpers they share. Needs `fail`.

# The first boot of a prefix leaves a second Service Control Manager running
# until its wineserver ends (a service created through one is unknown to the
# other), and without a persistent server one ends whenever no program runs,
# so that a program started just then can die unseen. The test's server
# starts once the boot's has ended.
boot_fresh_prefix() {
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
  wineserver -w
  wineserver -p >/dev/null 2>&1 &
}

winpath() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}
