# Sourced by scripts that run work while every core is kept busy: one busy
# loop per core, each stopped by its pid however the run ends (call
# stop_hogs from the script's exit trap).
hogs=()
start_hogs() {
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}
stop_hogs() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${hogs[@]}"; do wait "$p" 2>/dev/null; done
  hogs=()
}
