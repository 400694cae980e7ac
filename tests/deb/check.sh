#!/bin/bash
# The Debian package, built from the Release binaries of RELEASE_BUILD_DIR (the
# sanitizer builds of the tests do not ship): lintian, its files and modes, the
# environment file against the README, the unit's sandbox rating and syntax,
# and the unpacked binaries serving with the example settings.
# Usage: tests/deb/check.sh RELEASE_BUILD_DIR      (exit 77: no such build)
set -euo pipefail

src=$(realpath "$(dirname "$0")/../..")
release=$1
binaries=(velmorad velmora velmora-journal velmora-admin)

if [ ! -f "$release/CMakeCache.txt" ]; then
  echo "SKIP: no Release build in $release (make build makes one)"
  exit 77
fi
# Up to date with the sources, so the package holds what they build.
cmake --build "$release" -j4 --target "${binaries[@]}" >/dev/null

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  if [ -n "${notify_pid:-}" ]; then kill "$notify_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$src/deploy/debian/build-deb.sh" "$release" "$work")
version=$(sed -n 's/^project(velmorad VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "velmorad_${version}_${arch}.deb" ] || fail "package named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

echo "== lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

echo "== files and modes"
# Every file the package holds, with its mode and owner; directories aside.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort > "$work/files"
sort > "$work/expected" <<'EOF'
-rw------- root/root ./etc/velmora/velmorad.env
-rw-r--r-- root/root ./lib/systemd/system/velmorad.service
-rw-r--r-- root/root ./usr/share/doc/velmorad/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/velmorad/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velmorad/copyright
-rw-r--r-- root/root ./usr/share/doc/velmorad/examples/nginx-velmora.conf
-rw-r--r-- root/root ./usr/share/lintian/overrides/velmorad
-rwxr-xr-x root/root ./usr/bin/velmora
-rwxr-xr-x root/root ./usr/bin/velmora-admin
-rwxr-xr-x root/root ./usr/bin/velmora-journal
-rwxr-xr-x root/root ./usr/bin/velmorad
EOF
diff -u "$work/expected" "$work/files" || fail "package file list"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles > "$work/conffiles"
[ "$(cat "$work/conffiles")" = /etc/velmora/velmorad.env ] || fail "conffiles: $(cat "$work/conffiles")"

root=$work/root
dpkg -x "$deb" "$root"
envfile=$root/etc/velmora/velmorad.env
cmp "$root/lib/systemd/system/velmorad.service" "$src/deploy/velmorad.service" || fail "unit file"
cmp "$root/usr/share/doc/velmorad/examples/nginx-velmora.conf" "$src/deploy/nginx-velmora.conf" ||
  fail "nginx example"

echo "== every README variable in the environment file, with its default"
python3 - "$src/README.md" "$envfile" <<'EOF'
import re, sys
readme, envfile = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
table = readme.split("\n## Configuration\n", 1)[1].split("\n## ", 1)[0]
settings = {}
for line in envfile.splitlines():
    m = re.match(r"#?([A-Z][A-Z0-9_]*)=(.*)$", line)
    if m:
        settings[m.group(1)] = (line.startswith("#"), m.group(2))
missing = []
for row in table.splitlines():
    if not row.startswith("| `"):
        continue
    name_col, default_col = row.split("|")[1:3]
    default = default_col.strip()
    literal = re.fullmatch(r"`([^`$~ ]+)`", default)
    for name in re.findall(r"`([A-Z][A-Z0-9_]+)`", name_col):
        if name not in settings:
            missing.append(f"{name}: not in the file")
            continue
        commented, value = settings[name]
        # A commented line shows the built-in default; a set one is the package's choice.
        if commented and value != (literal.group(1) if literal else ""):
            missing.append(f"{name}: shows {value!r}, the README's default is {default}")
if missing:
    sys.exit("environment file:\n  " + "\n  ".join(missing))
EOF

echo "== maintainer scripts, on a throwaway copy of this system"
# dpkg -i into an overlay of / in a mount namespace of its own: the user, the
# folder and the conffile are made there and vanish with it.
ov=$work/overlay
mkdir -p "$ov/upper" "$ov/work" "$ov/root"
cp "$deb" "$ov/upper/pkg.deb"
if [ "$(id -u)" != 0 ] || ! unshare -m --fork true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
else
  unshare -m --fork bash -s "$ov" > "$work/maintainer" 2>&1 <<'EOF' || { cat "$work/maintainer"; fail "maintainer scripts"; }
set -euo pipefail
ov=$1
m=$ov/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$m"
mount --bind /dev "$m/dev"
mount -t proc proc "$m/proc"
mount -t tmpfs tmpfs "$m/run"
chroot "$m" /bin/bash -euo pipefail <<'IN'
check() { [ "$1" = "$2" ] || { echo "FAIL: $3: '$1', not '$2'"; exit 1; }; }
dpkg -i /pkg.deb
check "$(getent passwd velmora | cut -d: -f6,7)" /var/lib/velmora:/usr/sbin/nologin "velmora user"
check "$(stat -c '%a %U:%G' /var/lib/velmora)" "700 velmora:velmora" "state folder"
check "$(find /etc/systemd/system -name velmorad.service | wc -l)" 0 "unit enabled on install"
# An operator's change survives an upgrade (here: the same version again).
echo VELMORA_TRANSLATOR=qwen >> /etc/velmora/velmorad.env
dpkg -i /pkg.deb
check "$(tail -1 /etc/velmora/velmorad.env)" VELMORA_TRANSLATOR=qwen "conffile after upgrade"
# Purge drops the settings and keeps the data and its owner.
dpkg -P velmorad
check "$([ -e /etc/velmora ] && echo present || echo gone)" gone "/etc/velmora after purge"
check "$(stat -c '%a %U' /var/lib/velmora)" "700 velmora" "state folder after purge"
IN
EOF
fi

echo "== unit: systemd-analyze security and verify"
security=$(systemd-analyze security --offline=true "$root/lib/systemd/system/velmorad.service" 2>&1)
echo "$security" | tail -1
exposure=$(echo "$security" | sed -n 's/.*Overall exposure level for velmorad.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is over 2.0"
# verify resolves everything inside --root: the package's tree, plus the
# system's targets the unit is ordered against.
verify_root=$work/verify-root
cp -a "$root" "$verify_root"
cp -a /lib/systemd/system/*.target "$verify_root/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$verify_root" velmorad.service 2>&1) || fail "verify: $verify"
[ -z "$verify" ] || fail "verify: $verify"

echo "== the unpacked velmorad with the example settings"
# The settings as systemd reads them: VAR=VALUE lines, # comments. Two are
# changed: /var/lib/velmora does not exist outside an installation, and the
# default port may be taken on a shared machine.
mapfile -t settings < <(grep -E '^[A-Z][A-Z0-9_]*=' "$envfile")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Stands in for systemd's notification socket: one line per datagram.
python3 -u - "$work/notify" > "$work/notifications" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode(), flush=True)
EOF
notify_pid=$!
for _ in $(seq 50); do grep -q bound "$work/notifications" && break; sleep 0.1; done

# Under strace, to hold the system calls against the unit's filter.
trace=()
if command -v strace >/dev/null; then trace=(strace -f -qq -o "$work/trace"); fi
env -i "${settings[@]}" NOTIFY_SOCKET="$work/notify" \
  VELMORA_BACKEND_DB="$work/state/backend.sqlite" VELMORA_BACKEND_LISTEN="127.0.0.1:$port" \
  "${trace[@]}" "$root/usr/bin/velmorad" 2> "$work/server.log" &
server=$!
for _ in $(seq 300); do grep -q READY=1 "$work/notifications" && break; sleep 0.1; done
grep -q READY=1 "$work/notifications" || { cat "$work/server.log"; fail "no READY=1"; }
# READY=1 comes after the listener is open: no retry here.
[ "$(curl -sS "http://127.0.0.1:$port/healthz")" = '{"status":"ok"}' ] || fail "/healthz"

# The packaged client against it: sign in, one second of audio.
python3 - "$work/tone.wav" <<'EOF'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(3000 * math.sin(i / 10))) for i in range(16000)))
EOF
client() { XDG_CONFIG_HOME=$work/client "$root/usr/bin/velmora" --server "http://127.0.0.1:$port" "$@"; }
client login pilot@example.com > /dev/null || fail "velmora login"
client translate "$work/tone.wav" --to en --fast > "$work/captions" || fail "velmora translate"
grep -qF 'Used 0.02 min (1.0 s)' "$work/captions" || { cat "$work/captions"; fail "translation not charged"; }

# strace holds fatal signals back from itself: the signal goes to velmorad.
kill -TERM "$(pgrep -P "$server" -x velmorad || echo "$server")"
status=0
wait "$server" || status=$?
server=
[ "$status" = 0 ] || { cat "$work/server.log"; fail "exit status $status after SIGTERM"; }
grep -q STOPPING=1 "$work/notifications" || fail "no STOPPING=1"

if [ -f "$work/trace" ]; then
  echo "== system calls against SystemCallFilter=@system-service ~@privileged"
  group() {
    systemd-analyze syscall-filter "$1" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p' | while read -r s; do
      case $s in @*) group "$s" ;; *) echo "$s" ;; esac
    done
  }
  group @system-service | sort -u > "$work/allowed"
  group @privileged | sort -u > "$work/privileged"
  sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/trace" | sort -u > "$work/used"
  outside=$(comm -23 "$work/used" "$work/allowed")
  refused=$(comm -12 "$work/used" "$work/privileged")
  # SQLite gives its journal the database file's owner only when it runs as
  # root; the unit never does, and a refused fchown is ignored.
  if [ "$(id -u)" = 0 ]; then refused=$(echo "$refused" | grep -vx fchown || true); fi
  [ -z "$outside$refused" ] || fail "system calls the unit refuses: $outside $refused"
  # MemoryDenyWriteExecute: no writable executable mapping, no page made executable.
  if grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(' "$work/trace" |
    grep -E 'PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|^[0-9]+ +(pkey_)?mprotect\(.*PROT_EXEC'; then
    fail "a mapping MemoryDenyWriteExecute refuses"
  fi
fi
echo "OK: $(basename "$deb")"
