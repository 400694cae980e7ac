#!/usr/bin/env bash
# Runs every benchmark against one build and prints one results table.
#   bench/run.sh BUILD_DIR        (configured with -DVELMORA_BENCH=ON, built)
# Needs wrk and nginx (nginx-light) on PATH; PostgreSQL 15 server binaries for
# the PostgreSQL rows. Everything listens on 127.0.0.1 only.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-bench}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
VELMORAD="$BUILD/velmorad"
BENCH="$BUILD/bench/velmora_bench"
# Seconds per measurement; the whole run stays within a few minutes.
WRK_SECONDS=${WRK_SECONDS:-8}
CHARGE_SECONDS=${CHARGE_SECONDS:-3}
SIGNIN_SECONDS=${SIGNIN_SECONDS:-3}
RELAY_SECONDS=${RELAY_SECONDS:-4}
QWEN_SECONDS=${QWEN_SECONDS:-5}
PILOT_SECONDS=${PILOT_SECONDS:-10}
ADMIN_ROWS=${ADMIN_ROWS:-1000000}

for f in "$VELMORAD" "$BENCH"; do
  [[ -x $f ]] || { echo "run.sh: $f is missing; build $BUILD first" >&2; exit 2; }
done
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/velmora-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

declare -A R   # result key -> value
FAILED=()

say() { printf '== %s\n' "$*" >&2; }

# A port on 127.0.0.1 that nothing answers on right now, below the kernel's
# range for outgoing connections: a port in that range can be some
# connection's local end, which no answer reveals but which a bind() refuses.
EPHEMERAL_LOW=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
(( EPHEMERAL_LOW > 12000 )) || EPHEMERAL_LOW=32768
free_port() {
  local p
  while :; do
    p=$((10000 + RANDOM % (EPHEMERAL_LOW - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

wait_healthy() {  # url
  for _ in $(seq 1 500); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" 2>/dev/null) == 200 ]] && return 0
    sleep 0.02
  done
  return 1
}

# wrk's latency ("812.00us", "1.20ms", "2.00s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else { printf "%s", v } }'
}

# Runs wrk against url and records rps / p50 / p99 under the given name.
run_wrk() {  # name url
  local out="$TMP/wrk-$1.txt"
  wrk -t2 -c32 -d1s "$2" >/dev/null 2>&1  # warm-up
  if ! wrk -t2 -c32 -d"${WRK_SECONDS}s" --latency "$2" >"$out" 2>&1; then
    FAILED+=("wrk $1"); return
  fi
  R[healthz.rps.$1]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  R[healthz.p50.$1]=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
  R[healthz.p99.$1]=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' "$out" || true)
  [[ -z $errors ]] || say "wrk $1: $errors"
}

# Runs one velmora_bench section and records its RESULT lines.
SECTION=0
run_section() {  # args...
  local out="$TMP/section-$((SECTION += 1)).out"
  say "velmora_bench $*"
  if "$BENCH" "$@" >"$out"; then
    while read -r tag key value; do
      [[ $tag == RESULT ]] && R[$key]=$value
    done <"$out"
  else
    FAILED+=("velmora_bench $*")
  fi
}

# --- 1. /healthz: velmorad against nginx -------------------------------------
say "/healthz: velmorad"
VPORT=$(free_port)
VELMORA_BACKEND_DB="$TMP/healthz.sqlite" VELMORA_BACKEND_LISTEN="127.0.0.1:$VPORT" \
  "$VELMORAD" >"$TMP/velmorad.log" 2>&1 &
VPID=$!
PIDS+=("$VPID")
if wait_healthy "http://127.0.0.1:$VPORT/healthz"; then
  run_wrk velmorad "http://127.0.0.1:$VPORT/healthz"
  R[healthz.body.velmorad]=$(curl -s "http://127.0.0.1:$VPORT/healthz" | wc -c)
else
  FAILED+=("velmorad did not start (see its log below)"); cat "$TMP/velmorad.log" >&2
fi
kill -TERM "$VPID" 2>/dev/null; wait "$VPID" 2>/dev/null

say "/healthz: nginx"
NPORT=$(free_port)
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    location = /healthz {
      default_type application/json;
      return 200 '{"status":"ok"}\n';
    }
  }
}
EOF
nginx -e "$TMP/nginx/error.log" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g 'daemon off;' &
NPID=$!
PIDS+=("$NPID")
if wait_healthy "http://127.0.0.1:$NPORT/healthz"; then
  run_wrk nginx "http://127.0.0.1:$NPORT/healthz"
  R[healthz.body.nginx]=$(curl -s "http://127.0.0.1:$NPORT/healthz" | wc -c)
else
  FAILED+=("nginx did not start"); cat "$TMP/nginx/error.log" >&2
fi
kill -TERM "$NPID" 2>/dev/null; wait "$NPID" 2>/dev/null

# The same route in-process, metric updates on and off in alternating windows.
run_section healthz sqlite "$WRK_SECONDS"

# --- 2. start-up ------------------------------------------------------------
run_section startup "$VELMORAD" 10

# --- 3-5. store, sign-in and relay, on both backends -------------------------
for backend in sqlite postgres; do
  # The relay runs right after the charge, whose raw rate it is set against.
  run_section charge "$backend" "$CHARGE_SECONDS"
  run_section relay "$backend" "$RELAY_SECONDS"
  run_section signin "$backend" "$SIGNIN_SECONDS"
done

# --- 6-8. the Qwen engine, pilot mail, the admin console ---------------------
for backend in sqlite postgres; do
  run_section qwen "$backend" "$QWEN_SECONDS"
  run_section pilot "$backend" "$PILOT_SECONDS"
  run_section admin "$backend" "$ADMIN_ROWS"
done

# --- 9. retention cleanup under live relays, and the accounting export -------
for backend in sqlite postgres; do
  run_section privacy "$backend"
  run_section privacy-backlog "$backend"
done

# --- 10. a warm standby's takeover behind the sample nginx -------------------
run_section standby "$VELMORAD" 5

# --- the table ---------------------------------------------------------------
get() { echo "${R[$1]:-}"; }
# Formats a number with the given decimals, or "n/a".
num() {  # value decimals
  [[ -n $1 ]] && awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }' || echo "n/a"
}
ms_of_us() { [[ -n $1 ]] && awk -v v="$1" 'BEGIN { printf "%.2f", v / 1000 }' || echo "n/a"; }
pct() {  # part whole
  [[ -n $1 && -n $2 ]] || { echo "n/a"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f %%", 100 * a / b; else print "n/a" }'
}
# "p50 / p99" in ms from a result prefix ("relay1.packet" -> relay1.packet_p50_us.<backend>).
p50_p99() {  # prefix backend
  echo "$(ms_of_us "$(get "$1_p50_us.$2")") / $(ms_of_us "$(get "$1_p99_us.$2")")"
}
# "met" / "MISSED" for value OP limit, or "" when unmeasured.
verdict() {  # value op limit
  [[ -z $1 || $1 == n/a ]] && { echo ""; return; }
  awk -v v="${1% %}" -v o="$2" -v l="$3" 'BEGIN {
    ok = (o == ">=") ? (v >= l) : (v < l); print ok ? "met" : "MISSED" }'
}

FMT='%-50s %-22s %-26s %-7s %-16s %s\n'
row() { printf "$FMT" "$@"; }
rule() { printf '%s\n' "$(printf -- '-%.0s' $(seq 1 132))"; }

echo
echo "velmorad benchmarks — $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), all on 127.0.0.1"
rule
row "measurement" "velmorad" "reference" "ratio" "target" "verdict"
rule
share=$(pct "$(get healthz.rps.velmorad)" "$(get healthz.rps.nginx)")
row "1 /healthz requests/s (wrk -t2 -c32)" "$(num "$(get healthz.rps.velmorad)" 0)" \
  "nginx $(num "$(get healthz.rps.nginx)" 0)" "$share" ">= 60 % of nginx" \
  "$(verdict "$share" ">=" 60)"
row "  /healthz latency p50 / p99 (ms)" \
  "$(get healthz.p50.velmorad) / $(get healthz.p99.velmorad)" \
  "nginx $(get healthz.p50.nginx) / $(get healthz.p99.nginx)" "" "" ""
row "  /healthz body bytes" "$(get healthz.body.velmorad)" "nginx $(get healthz.body.nginx)" \
  "" "16" ""
row "  in-process /healthz/s, metric updates on / off" \
  "$(num "$(get healthz_metrics.rps_on.sqlite)" 0) / $(num "$(get healthz_metrics.rps_off.sqlite)" 0)" \
  "8 keep-alive clients" "$(pct "$(get healthz_metrics.rps_on.sqlite)" "$(get healthz_metrics.rps_off.sqlite)")" \
  "within noise of off" ""
med=$(get startup.median_ms)
row "2 start-up to /healthz 200, median of 10 (ms)" "$(num "$med" 1)" \
  "min $(num "$(get startup.min_ms)" 1), max $(num "$(get startup.max_ms)" 1)" "" "< 100 ms" \
  "$(verdict "$med" "<" 100)"
for b in sqlite postgres; do
  B=$([[ $b == sqlite ]] && echo SQLite || echo PostgreSQL)
  row "3 sign-ins/s, 8 keep-alive clients, $B" "$(num "$(get signin.$b)" 0)" "" "" "" ""
  row "3 GET /v1/me/s, 8 keep-alive clients, $B" "$(num "$(get me.$b)" 0)" "" "" "" ""
done
for b in sqlite postgres; do
  B=$([[ $b == sqlite ]] && echo SQLite || echo PostgreSQL)
  ratio=$(pct "$(get charge.store.$b)" "$(get charge.raw.$b)")
  row "4 ChargeSession/s, 1 thread, $B" "$(num "$(get charge.store.$b)" 0)" \
    "raw $(num "$(get charge.raw.$b)" 0)" "$ratio" ">= 70 % of raw" "$(verdict "$ratio" ">=" 70)"
  row "  ChargeSession/s, 10 threads, $B" "$(num "$(get charge.store10.$b)" 0)" "" "" "" ""
done
for b in sqlite postgres; do
  B=$([[ $b == sqlite ]] && echo SQLite || echo PostgreSQL)
  ratio=$(pct "$(get relay.pps.$b)" "$(get charge.raw.$b)")
  p99=$(ms_of_us "$(get relay.packet_p99_us.$b)")
  cap99=$(ms_of_us "$(get relay.caption_p99_us.$b)")
  row "5 relay packets/s, 10 relays, $B" "$(num "$(get relay.pps.$b)" 0)" \
    "raw charge $(num "$(get charge.raw.$b)" 0)" "$ratio" ">= 60 % of raw" \
    "$(verdict "$ratio" ">=" 60)"
  row "  per-packet read->charged p50 / p99 (ms)" "$(p50_p99 relay.packet "$b")" \
    "1 relay: $(p50_p99 relay1.packet "$b")" "" "p99 < 5 ms" "$(verdict "$p99" "<" 5)"
  row "  caption engine->client p50 / p99 (ms)" "$(p50_p99 relay.caption "$b")" \
    "$(num "$(get relay.captions.$b)" 0) captions timed" "" "p99 < 1 ms" \
    "$(verdict "$cap99" "<" 1)"
  row "  server memory per idle relay (KiB)" "$(num "$(get relay.kib_per_relay.$b)" 1)" \
    "VmRSS delta / 10" "" "< 1024 KiB" "$(verdict "$(get relay.kib_per_relay.$b)" "<" 1024)"
  p99off=$(ms_of_us "$(get relay_nometrics.packet_p99_us.$b)")
  row "  metric updates off: per-packet p50 / p99 (ms)" "$(p50_p99 relay_nometrics.packet "$b")" \
    "on: $p99 ms p99" "" "within noise of on" ""
  row "  1 relay alone: packets/s" "$(num "$(get relay1.pps.$b)" 0)" "" "" "" ""
  row "  10 relays at live pace: packets/s" "$(num "$(get relaylive.pps.$b)" 0)" \
    "per-packet $(p50_p99 relaylive.packet "$b") ms" \
    "" "" ""
done
row "  PostgreSQL per-packet p99 beside SQLite's (ms)" \
  "$(ms_of_us "$(get relay.packet_p99_us.postgres)")" \
  "SQLite $(ms_of_us "$(get relay.packet_p99_us.sqlite)")" "" "both < 5 ms" \
  "$(verdict "$(ms_of_us "$(get relay.packet_p99_us.postgres)")" "<" 5)"
for b in sqlite postgres; do
  B=$([[ $b == sqlite ]] && echo SQLite || echo PostgreSQL)
  row "6 Qwen captions/s, 1 stream flat out, $B" "$(num "$(get qwen.captions_per_s.$b)" 0)" \
    "stamping provider, TLS" "" "" ""
  row "  provider write->client read p50 / p99 (ms)" "$(p50_p99 qwen.latency "$b")" \
    "$(num "$(get qwen.latency_samples.$b)" 0) stamped, 1/ms" "" "p99 < 1 ms" \
    "$(verdict "$(ms_of_us "$(get qwen.latency_p99_us.$b)")" "<" 1)"
  # Live pace is velmora-client's: a 100 ms packet ten times a second.
  qcpu=$(num "$(get qwen.live_cpu_pct_per_relay_100ms.$b)" 2)
  scpu=$(num "$(get qwen.live_cpu_pct_per_relay_mock_100ms.$b)" 2)
  row "  CPU per live relay, Qwen (% of a core)" "$qcpu" "simulated $scpu" \
    "$(pct "$(get qwen.live_cpu_pct_per_relay_100ms.$b)" "$(get qwen.live_cpu_pct_per_relay_mock_100ms.$b)")" \
    "< 1 %" "$(verdict "$qcpu" "<" 1)"
  row "  CPU per live relay, simulated (% of a core)" "$scpu" "100 ms packets, 10/s" "" \
    "< 0.7 %" "$(verdict "$scpu" "<" 0.7)"
  row "  the same with 20 ms packets, Qwen / simulated" \
    "$(num "$(get qwen.live_cpu_pct_per_relay.$b)" 2) / $(num "$(get qwen.live_cpu_pct_per_relay_mock.$b)" 2)" \
    "5x the packets, 50/s" "" "" ""
  row "7 pilot code requests/s, real SMTP (TLS), $B" "$(num "$(get pilot.codes_per_s.$b)" 0)" \
    "8 clients" "" "" ""
  hz=$(num "$(get pilot.healthz_smtp_wait_pct.$b)" 0)
  row "  /healthz/s, 20 codes waiting on silent SMTP" \
    "$(num "$(get pilot.healthz_smtp_wait_rps.$b)" 0)" \
    "idle $(num "$(get pilot.healthz_idle_rps.$b)" 0)" "$hz %" ">= 90 % of idle" \
    "$(verdict "$hz" ">=" 90)"
  waitcpu=$(num "$(get pilot.smtp_wait_cpu_pct.$b)" 2)
  row "  service CPU while they wait (% of a core)" "$waitcpu" \
    "$(num "$(get pilot.smtp_wait_cpu_connections.$b)" 0) mail connections" "" "< 0.5 %" \
    "$(verdict "$waitcpu" "<" 0.5)"
  small=$(get admin.peak_kib.small.$b); large=$(get admin.peak_kib.large.$b)
  row "8 admin summary, $(num "$(get admin.rows.large.$b)" 0) ledger rows, $B (ms)" \
    "$(num "$(get admin.summary_ms.large.$b)" 0)" \
    "$(num "$(get admin.rows.small.$b)" 0) rows: $(num "$(get admin.summary_ms.small.$b)" 0)" \
    "" "< 500 ms" "$(verdict "$(get admin.summary_ms.large.$b)" "<" 500)"
  growth=$(pct "$large" "$small")
  row "  peak memory (ru_maxrss KiB) at 10x the rows" "$(num "$large" 0)" \
    "1/10 rows: $(num "$small" 0)" "$growth" "< 125 % (flat)" \
    "$(verdict "$growth" "<" 125)"
  hz=$(num "$(get admin.healthz_logins_pct.$b)" 0)
  row "  /healthz/s during 4 wrong admin logins" \
    "$(num "$(get admin.healthz_logins_rps.$b)" 0)" \
    "idle $(num "$(get admin.healthz_idle_rps.$b)" 0)" "$hz %" ">= 90 % of idle" \
    "$(verdict "$hz" ">=" 90)"
done
for b in sqlite postgres; do
  B=$([[ $b == sqlite ]] && echo SQLite || echo PostgreSQL)
  row "9 retention cleanup, 10 live relays, $B (ms)" "$(num "$(get privacy.cleanup_ms.$b)" 0)" \
    "$(num "$(get privacy.rows_removed.$b)" 0) rows out, $(num "$(get privacy.rows_kept.$b)" 0) kept" \
    "" "" ""
  p99=$(ms_of_us "$(get privacy.packet_during_p99_us.$b)")
  row "  per-packet p50 / p99 during the cleanup (ms)" "$(p50_p99 privacy.packet_during "$b")" \
    "without: $(p50_p99 privacy.packet_base "$b")" "" "p99 < 50 ms" "$(verdict "$p99" "<" 50)"
  row "  audio age at the engine p99 / max (ms)" \
    "$(ms_of_us "$(get privacy.age_during_p99_us.$b)") / $(ms_of_us "$(get privacy.age_during_max_us.$b)")" \
    "without: p99 $(ms_of_us "$(get privacy.age_base_p99_us.$b)")" "" "" ""
  growth=$(awk -v a="$(get privacy.peak_after_kib.$b)" -v b="$(get privacy.peak_before_kib.$b)" \
    'BEGIN { if (a == "" || b == "") print ""; else printf "%.1f", (a - b) / 1024 }')
  row "  peak memory of the cleanup (VmHWM KiB)" "$(num "$(get privacy.peak_after_kib.$b)" 0)" \
    "before: $(num "$(get privacy.peak_before_kib.$b)" 0), $(num "$(get privacy.cleanup_runs.$b)" 0) run(s)" \
    "+$growth MiB" "growth < 64 MiB" "$(verdict "$growth" "<" 64)"
  row "  backlog of $(num "$(get privacy_backlog.ledger_rows.$b)" 0) expired ledger rows (s)" \
    "$(num "$(get privacy_backlog.seconds.$b)" 1)" \
    "$(num "$(get privacy_backlog.runs.$b)" 0) run(s) of at most 30 s" "" "fully retired" \
    "$(verdict "$(get privacy_backlog.runs.$b)" ">=" 1)"
  row "  export, the 31 days to today (ms)" "$(num "$(get privacy.export_recent.ms.$b)" 0)" \
    "$(num "$(get privacy.export_recent.responses.$b)" 0) usage reports" "" "" ""
  row "  export peak memory (VmHWM KiB)" "$(num "$(get privacy.export_recent.peak_kib.$b)" 0)" \
    "at start: $(num "$(get privacy.export_recent.rss_start_kib.$b)" 0)" "" "" ""
  same=$(get privacy.export_retired_same.$b)
  row "  export, 31 expired days before / after (ms)" \
    "$(num "$(get privacy.export_expired.ms.$b)" 0) / $(num "$(get privacy.export_retired.ms.$b)" 0)" \
    "$([[ -z $same ]] && echo "n/a" || { [[ $same == 1* ]] && echo "same file" || echo "other file"; })" \
    "" "same file" "$(verdict "$same" ">=" 1)"
  row "  export peak memory, expired days before (KiB)" \
    "$(num "$(get privacy.export_expired.peak_kib.$b)" 0)" \
    "$(num "$(get privacy.export_expired.responses.$b)" 0) usage reports" "" "" ""
done
med=$(get standby.takeover_median_ms)
row "10 standby takeover to nginx 200, median of 5 (ms)" "$(num "$med" 0)" \
  "min $(num "$(get standby.takeover_min_ms)" 0), max $(num "$(get standby.takeover_max_ms)" 0)" \
  "" "< 3000 ms" "$(verdict "$med" "<" 3000)"
rule
if ((${#FAILED[@]} > 0)); then
  printf 'not measured: %s\n' "${FAILED[@]}"
  exit 1
fi
