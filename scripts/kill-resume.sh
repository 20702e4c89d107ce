#!/usr/bin/env bash
# Kills installs with SIGKILL at random moments and checks that every install resumes to a whole,
# verified game folder.
#
#   bash scripts/kill-resume.sh [ROUNDS] [MODES]     (default: 6 rounds, MODES "bundle,files")
#
# Each round serves a generated game from build/qmx-fake-service, installs it through
# build/qmx-invoke into a fresh folder, and kills the installing process one to three times at a
# random moment, or the moment a checkpoint has been written, before letting an install finish. MODES picks how the body arrives: "bundle" (the
# fresh install's single bundle stream) or "files" (the bundle refused, every file downloaded on
# its own); the rounds take the modes in turn, and each mode in turn gets no fault, one body cut,
# and one body corrupted at a random offset (six rounds cover every pair with both modes). Every
# body trickles (the bundle stream 128 KiB per 10 ms, each file 16 KiB), so that an install lasts a
# second or two: long enough for the kills to land within it, and for checkpoints before its end.
# After every step, every file at a path the manifest names must have the manifest's digest; at
# the end, verify_game must answer 0 missing, 0 mismatched. Set SEED to repeat a run and BUILD to
# use another build folder. Needs the programs of the main build (bash scripts/test.sh builds
# them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
rounds="${1:-6}"
IFS=, read -r -a modes <<<"${2:-bundle,files}"
seed="${SEED:-$(( $(date +%s) % 32768 ))}"
RANDOM=$seed
service="$build/qmx-fake-service"
invoke="$build/qmx-invoke"
for program in "$service" "$invoke"; do
  [ -x "$program" ] || { echo "kill-resume: $program is missing; build first" >&2; exit 2; }
done

source "$root/scripts/fake-service.sh"
service_workdir qmx-kill-resume

slug=moss
say() { echo "kill-resume: $*" >&2; }
die() {
  say "FAILED: $*"
  if [ -n "$service_pid" ] && ! kill -0 "$service_pid" 2>/dev/null; then
    say "the fake service has ended: $(tail -n 5 "$work/service.log" 2>/dev/null)"
  fi
  say "repeat with SEED=$seed"
  exit 1
}

# The game: folders, an empty file, files of up to a megabyte (about 24 MB in all) and enough
# small ones that a per-file install signs and checkpoints them in several batches.
version_dir="$work/games/$slug/pc/1.0"
mkdir -p "$version_dir/data/sub" "$version_dir/audio" "$version_dir/data/small"
: >"$version_dir/data/empty.txt"
for i in $(seq 1 48); do
  case $((i % 3)) in 0) dir=data ;; 1) dir=data/sub ;; 2) dir=audio ;; esac
  head -c $(( (RANDOM * 32 + RANDOM % 1000) % 1048576 + 1 )) /dev/urandom >"$version_dir/$dir/f$i.bin"
done
for i in $(seq 1 150); do
  head -c $(( RANDOM % 4096 + 1 )) /dev/urandom >"$version_dir/data/small/s$i.bin"
done
echo "Moss" >"$work/games/$slug/title.txt"
# path -> digest, as the manifest lists them.
(cd "$version_dir" && find . -type f -printf '%P\0' | sort -z | xargs -0 sha256sum) >"$work/manifest.sha256"
file_count=$(wc -l <"$work/manifest.sha256")

start_service() {
  service_start "$service" --games "$work/games" "$@" ||
    die "the fake service did not start: $(cat "$work/service.log")"
  server="$(service_field root)"
  ca="$(service_field ca)"
  token="$(service_field token)"
}

run_invoke() {
  "$invoke" --server "$server" --ca "$ca" --data-dir "$work/data" --token "$token" "$@"
}

install_args() {
  printf '{"slug":"%s","platform":"pc","installDir":"%s"}' "$slug" "$1"
}

# Every file at a path the manifest names holds the manifest's bytes; anything else there (a
# partial download under another name, the install's own records) is the engine's business.
check_targets() {
  local folder="$1" when="$2" found
  [ -d "$folder" ] || return 0
  found="$(cd "$folder" && find . -type l -printf '%P\n')"
  [ -z "$found" ] || die "$when: links in the game folder: $found"
  # A folder with none of the files yet is fine; sha256sum calls that a failure of its own.
  found="$(cd "$folder" && sha256sum --check --ignore-missing --quiet "$work/manifest.sha256" 2>&1)" ||
    [[ "$found" == *"no file was verified" && "$found" != *FAILED* ]] ||
    die "$when: files at their target paths with other bytes: $found"
}

# Service options for a round: MODE and FAULT (none, cut, corrupt) applied once; every other body
# trickles (the first fault that matches a request is its only one).
fault_options() {
  local mode="$1" fault="$2" target=/bundle options=()
  if [ "$mode" = files ]; then
    options+=(--fault /bundle=status:503)
    target=/storage
  fi
  local at=$(( (RANDOM * 32 + RANDOM) % 2000000 ))
  case "$fault" in
    cut) options+=(--fault "$target=cut:$at:1") ;;
    corrupt) options+=(--fault "$target=corrupt:$at:1") ;;
  esac
  options+=(--fault /bundle=trickle:131072 --fault /storage=trickle:16384)
  echo "${options[@]}"
}

# Waits until the install writing to FOLDER with process PID writes its next checkpoint (the state
# file is replaced or the journal grows), or until the process ends.
await_checkpoint() {
  local folder="$1" pid="$2" before now
  before="$(stat -c '%i %s %y' "$folder/.qmx-installed.json" "$folder/.qmx-journal" 2>/dev/null || true)"
  while kill -0 "$pid" 2>/dev/null; do
    now="$(stat -c '%i %s %y' "$folder/.qmx-installed.json" "$folder/.qmx-journal" 2>/dev/null || true)"
    [ "$now" = "$before" ] || return 0
  done
}

# How long an uninterrupted install takes in each mode, so that kills land anywhere within one.
declare -A install_ms
for mode in bundle files; do
  # shellcheck disable=SC2046
  start_service $(fault_options "$mode" none)
  begin=$(date +%s%N)
  run_invoke install_game "$(install_args "$work/calibrate")" >"$work/calibrate.log" 2>&1 ||
    die "an uninterrupted install ($mode) failed: $(tail -n 1 "$work/calibrate.log")"
  install_ms[$mode]=$(( ($(date +%s%N) - begin) / 1000000 ))
  check_targets "$work/calibrate" "uninterrupted install ($mode)"
  service_stop
  rm -rf "$work/calibrate" "$work/data"
done
say "seed $seed; $file_count files; an uninterrupted install takes ${install_ms[bundle]} ms (bundle), ${install_ms[files]} ms (files)"

kills=0
early=0
faults_seen=""
for round in $(seq 1 "$rounds"); do
  mode="${modes[$(( (round - 1) % ${#modes[@]} ))]}"
  faults=(none cut corrupt)
  fault="${faults[$(( (round - 1) / ${#modes[@]} % 3 ))]}"
  folder="$work/game-$round"
  rm -rf "$work/data"
  # shellcheck disable=SC2046
  start_service $(fault_options "$mode" "$fault")
  attempts=$(( RANDOM % 3 + 1 ))
  round_kills=0
  for k in $(seq 1 "$attempts"); do
    # A resumed install has less left to do: later attempts are killed sooner. Every other
    # attempt is killed right after a checkpoint instead, the moment its records are newest.
    delay_ms=$(( RANDOM % (install_ms[$mode] / k + 1) ))
    at_checkpoint=$(( (round + k) % 2 ))
    # The program itself in the background (not a function, which would be a shell of its own),
    # so that the kill reaches the installing process.
    "$invoke" --server "$server" --ca "$ca" --data-dir "$work/data" --token "$token" \
      install_game "$(install_args "$folder")" >"$work/install.log" 2>&1 &
    pid=$!
    if [ "$at_checkpoint" = 1 ]; then
      await_checkpoint "$folder" "$pid"
      when="a checkpoint"
    else
      sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
      when="${delay_ms} ms"
    fi
    if kill -KILL "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      round_kills=$((round_kills + 1))
    else
      wait "$pid" 2>/dev/null || true
      early=$((early + 1))
    fi
    check_targets "$folder" "round $round ($mode, $fault), after attempt $k, killed at ${when}"
  done
  # Installs until one answers; a cut or corrupt body may fail one attempt with an error.
  finished=""
  for attempt in 1 2 3; do
    if run_invoke install_game "$(install_args "$folder")" >"$work/install.log" 2>&1; then
      finished=yes
      break
    fi
    check_targets "$folder" "round $round ($mode, $fault), after failed attempt $attempt"
  done
  [ -n "$finished" ] || die "round $round ($mode, $fault): no install finished: $(tail -n 1 "$work/install.log")"
  check_targets "$folder" "round $round ($mode, $fault), finished"
  report="$(run_invoke verify_game "{\"slug\":\"$slug\",\"platform\":\"pc\"}" 2>&1 | tail -n 1)"
  [ "$report" = '{"ok":{"missing":0,"mismatched":0}}' ] ||
    die "round $round ($mode, $fault): verify_game answered $report"
  service_stop
  kills=$((kills + round_kills))
  say "round $round ($mode, $fault): $round_kills kill(s) in $attempts attempt(s), resumed and verified"
  rm -rf "$folder"
done
say "survived $kills kill(s) in $rounds round(s) ($early install(s) finished before their kill); seed $seed"
