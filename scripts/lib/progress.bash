# Progress lines for the long steps of the scripts (sourced, not run): a step's output goes to a
# log, and while it runs a line every LANTERNFOLD_PROGRESS_TICK seconds (default 10) says how
# long it has run and how far it is, so that no step looks like a hang.

progress_tick=${LANTERNFOLD_PROGRESS_TICK:-10}
progress_ticker=""

# build_progress <log> <build folder>: ", N of M build steps done" while a CMake build runs, or
# nothing before it knows. Ninja logs "[N/M]" as steps finish; make announces steps as they
# start, counted in the build folder's CMakeFiles/Progress, so its last step is not counted
# done before the build ends.
build_progress() {
  local log=$1 build=$2 steps done total
  steps=$(grep -Eo '^\[[0-9]+/[0-9]+\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[]')
  if [ -n "$steps" ]; then
    done=${steps%/*} total=${steps#*/}
  elif [ -f "$build/CMakeFiles/Progress/count.txt" ]; then
    total=$(cat "$build/CMakeFiles/Progress/count.txt" 2>/dev/null)
    done=$(find "$build/CMakeFiles/Progress" -type f ! -name count.txt 2>/dev/null | wc -l)
    ((total > 0 && done >= total)) && done=$((total - 1))
  fi
  [ -n "${total:-}" ] && ((total > 0)) && echo ", $done of $total build steps done"
}

# cmake_generator <build folder>: the -G option for a folder not configured yet (Ninja when it
# is there, for its exact progress); nothing for one configured before, which keeps its own.
cmake_generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    echo "-GNinja"
  fi
}

# start_ticker <command...>: runs the command every tick, in the background, until stop_ticker
# (or the end of the script that started it).
start_ticker() {
  local parent=$$
  (
    set +e
    nap=""
    trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      # Its own output elsewhere: a nap left over must not hold a pipe open.
      sleep "$progress_tick" >/dev/null 2>&1 &
      nap=$!
      wait "$nap"
      kill -0 "$parent" 2>/dev/null || exit 0
      "$@"
    done
  ) &
  progress_ticker=$!
}

stop_ticker() {
  if [ -n "$progress_ticker" ]; then
    kill "$progress_ticker" 2>/dev/null || true
    wait "$progress_ticker" 2>/dev/null || true
  fi
  progress_ticker=""
}

# watched <who> <label> <log> <progress command> <command...>: runs the command with its output
# added to <log>, saying "<who>: <label>" when it starts, then every tick
# "<who>: <label>: S s" and what `<progress command> <log>` prints (e.g. ", 12 of 80 build
# steps done"; "-" for nothing). Returns the command's status.
watched() {
  local who=$1 label=$2 log=$3 progress=$4 begin=$SECONDS status
  shift 4
  echo "$who: $label"
  # shellcheck disable=SC2317  # called through start_ticker
  _say_how_far() {
    local how_far=""
    [ "$progress" = - ] || how_far=$("$progress" "$log")
    echo "$who: $label: $((SECONDS - begin)) s$how_far"
  }
  start_ticker _say_how_far
  "$@" >>"$log" 2>&1 && status=0 || status=$?
  stop_ticker
  return "$status"
}

# watched_build <who> <label> <build folder> <log> <cmake --build arguments...>: a CMake build
# under watched; on failure the compiler's errors from the log, and on success its warnings,
# with the lines around them, are shown (not the steps' progress lines).
watched_build() {
  local who=$1 label=$2 build=$3 log=$4 status
  shift 4
  # shellcheck disable=SC2317  # called through watched
  _progress_of_build() { build_progress "$1" "$build"; }
  watched "$who" "$label" "$log" _progress_of_build cmake --build "$build" "$@" && status=0 ||
    status=$?
  if ((status != 0)); then
    grep -Ev '^\[ *[0-9]+(/[0-9]+|%)\] ' "$log" | tail -n 60 >&2
    echo "$who: $label failed (whole output: $log)" >&2
  elif grep -q 'warning:' "$log"; then
    grep -Ev '^\[ *[0-9]+(/[0-9]+|%)\] |^(Scanning dependencies|Consolidate compiler generated)' "$log"
  fi
  return "$status"
}

# watched_ctest <who> <log> <ctest arguments...>: CTest with its own output shown (and kept in
# <log>); when it has said nothing for a tick (a long test running last), a line with how many
# tests are done. Looked at every half tick, so no silence is much longer than a tick.
watched_ctest() {
  local who=$1 log=$2 begin=$SECONDS status quiet=$progress_tick
  shift 2
  : >"$log"
  # shellcheck disable=SC2317  # called through start_ticker
  _say_tests_done() {
    local size tests
    size=$(wc -c <"$log")
    # A change is dated at the look before it: it may have come right after that one.
    if [ "$size" != "${_said_size:-}" ]; then
      _said_size=$size _said_at=${_looked_at:-$begin}
    elif ((SECONDS - _said_at >= quiet)); then
      _said_at=$SECONDS
      tests=$(grep -Eo '^ *[0-9]+/[0-9]+ Test ' "$log" | tail -n 1 | tr -d ' Test')
      if [ -n "$tests" ]; then
        echo "$who: $((SECONDS - begin)) s, ${tests%/*} of ${tests#*/} tests done"
      else
        echo "$who: $((SECONDS - begin)) s, no test done yet"
      fi
    fi
    _looked_at=$SECONDS
  }
  progress_tick=$(((progress_tick + 1) / 2)) start_ticker _say_tests_done
  ctest "$@" 2>&1 | tee -a "$log" && status=0 || status=$?
  stop_ticker
  return "$status"
}
