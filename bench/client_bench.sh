#!/usr/bin/env bash
# The command-line client against the simulated engine: `velmora translate
# --fast` of a 10-minute recording, its wall time and CPU beside the
# service's relay throughput and CPU, so that one sees which end sets the pace.
#   bench/client_bench.sh BUILD_DIR     (velmorad and velmora built there)
# Two rows: a 44.1 kHz stereo WAV (decoded and resampled by the client) and
# the same audio as raw 16 kHz PCM on standard input (no decoding). Builds
# nothing; everything listens on 127.0.0.1 only.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
VELMORAD="$BUILD/velmorad"
VELMORA="$BUILD/velmora"
MINUTES=${MINUTES:-10}

for f in "$VELMORAD" "$VELMORA"; do
  [[ -x $f ]] || { echo "client_bench.sh: $f is missing; build $BUILD first" >&2; exit 2; }
done
for tool in python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "client_bench.sh: $tool is not installed" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/velmora-client-bench.XXXXXX)
SERVICE_PID=""
cleanup() {
  if [[ -n $SERVICE_PID ]]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# CPU seconds (user + system) a process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# The recording: a spoken-level tone with pauses, written once per second of
# audio so that generating it takes no time worth measuring.
python3 - "$TMP" "$MINUTES" <<'EOF'
import math, struct, sys, wave
tmp, minutes = sys.argv[1], int(sys.argv[2])
def second(rate, channels):
    frames = []
    for i in range(rate):
        x = int(9000 * math.sin(2 * math.pi * 220 * i / rate) * (1 if i < rate * 0.7 else 0))
        frames.append(struct.pack('<' + 'h' * channels, *([x] * channels)))
    return b''.join(frames)
w = wave.open(f'{tmp}/recording.wav', 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
one = second(44100, 2)
for _ in range(minutes * 60):
    w.writeframesraw(one)
w.close()
one = second(16000, 1)
with open(f'{tmp}/recording.raw', 'wb') as f:
    for _ in range(minutes * 60):
        f.write(one)
EOF

PORT=$(free_port)
mkdir -p "$TMP/service"
HOME="$TMP/service" VELMORA_BACKEND_DB="$TMP/service/backend.sqlite" \
  VELMORA_BACKEND_LISTEN="127.0.0.1:$PORT" "$VELMORAD" 2>"$TMP/velmorad.log" &
SERVICE_PID=$!
for _ in $(seq 1 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done

export VELMORA_SERVER="http://127.0.0.1:$PORT"
printf '%-34s %10s %10s %10s %12s %12s %14s\n' "velmora translate --fast, ${MINUTES} min" \
  "wall s" "client s" "client %" "service s" "charged s" "relay audio s/s"
run_row() {
  local label=$1 user=$2 input=$3 stdin=$4
  export XDG_CONFIG_HOME="$TMP/$user"
  "$VELMORA" login "$user@example.com" >/dev/null || { echo "login failed" >&2; return 1; }
  local before after
  before=$(cpu_of "$SERVICE_PID")
  /usr/bin/time -f '%e %U %S' -o "$TMP/$user.time" \
    "$VELMORA" translate "$input" --to en --fast --json <"$stdin" >"$TMP/$user.jsonl" \
    2>"$TMP/$user.err" || { echo "$label: translate failed: $(cat "$TMP/$user.err")" >&2; return 1; }
  after=$(cpu_of "$SERVICE_PID")
  read -r wall user_s sys_s <"$TMP/$user.time"
  local used_ms
  used_ms=$(tail -n 1 "$TMP/$user.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["used_ms"])')
  awk -v label="$label" -v wall="$wall" -v u="$user_s" -v s="$sys_s" -v b="$before" -v a="$after" \
    -v used="$used_ms" 'BEGIN {
      cpu = u + s
      printf "%-34s %10.2f %10.2f %9.0f%% %12.2f %12.1f %14.1f\n",
        label, wall, cpu, 100 * cpu / wall, a - b, used / 1000, used / 1000 / wall }'
}
run_row "44.1 kHz stereo WAV (resampled)" wav "$TMP/recording.wav" /dev/null
run_row "raw 16 kHz PCM on standard input" raw - "$TMP/recording.raw"
echo "client s: CPU of velmora (user + system); service s: CPU of velmorad meanwhile;"
echo "relay audio s/s: seconds of audio charged per second of wall time."
