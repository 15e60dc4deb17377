#!/usr/bin/env bash
# Installs what is missing, builds, and shows the runtime serving a tracker end to end: the
# platform_runtime daemon against a simulated USB tracker (1,200 Hz) in a umockdev testbed, three
# client processes printing the device description and their gaze rates beside an application on
# the public C API getting gaze through the client library, the tracker unplugged and plugged back
# (clients and application reconnect), SIGTERM, and the log the daemon wrote with its warnings.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh --demo
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target platform_runtime platform_runtime_console sim_rig prp_gaze_client gaze_rates \
  in_private_mounts

bin=$(pwd)/build/release
storage=$(mktemp -d -t qivra-demo.XXXXXX)
# Kept for a look afterwards (the runtime's output, its log files and storage), however the demo ends.
trap 'echo "== the demo left its files in $storage (rm -rf $storage removes them)"' EXIT
out="$storage/runtime.out"
url=qivra-prp://KX9Q1-SIM-0001

# The daemon keeps its files in /var/opt/reverere as root: give it a private /var/opt in the
# demo's directory, in a mount namespace of its own whose mounts are all private
# (in_private_mounts, which also works in a plain chroot, where "/" is no mount point and
# `unshare --mount` fails). Without root (or mount namespaces) the console build runs with the
# storage directory given to it instead.
mkdir -p "$storage/varopt"
private_mounts=$bin/tests/support/common/in_private_mounts
why="not root"
if [ "$(id -u)" = 0 ] && why=$("$private_mounts" true 2>&1); then
  echo "== daemon under the rig, its /var/opt is $storage/varopt"
  "$private_mounts" sh -c "mkdir -p /var/opt && mount --bind '$storage/varopt' /var/opt && \
    exec '$bin/tools/sim_rig/sim_rig' -- '$bin/platform_runtime'" >"$out" 2>&1 &
  logdir="$storage/varopt/reverere/KX9BROAD205"
else
  echo "== console runtime under the rig, storage base $storage/ (no private /var/opt for the daemon: $why)"
  mkfifo "$storage/stdin"
  "$bin/tools/sim_rig/sim_rig" -- sh -c "exec '$bin/platform_runtime_console' '$storage/' < '$storage/stdin'" >"$out" 2>&1 &
  # Held open for reading too, so opening it never waits for a console that did not start.
  exec 3<>"$storage/stdin"
  logdir="$storage/KX9BROAD205"
fi
rig=$!
sleep 0.5
# Should a shell stay between, the rig is the shell's grandchild; find it by its parent.
rig_pid=$(pgrep -P "$rig" -x sim_rig || echo "$rig")

for _ in $(seq 300); do
  grep -q "Server listening" "$out" 2>/dev/null && break
  # A runtime that ends at start-up (another one already runs, say) has said why on its output.
  if ! kill -0 "$rig" 2>/dev/null; then
    status=0
    wait "$rig" || status=$?
    echo "== the runtime did not start (exit status $status):" >&2
    cat "$out" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "Server listening" "$out" || { cat "$out"; echo "== the runtime did not start serving within 30 s" >&2; exit 1; }
grep -E "tracker .* plugged|Device '.*' added" "$out" || { cat "$out"; exit 1; }

echo "== three client processes of $url, and an application on the public C API alone"
echo "   (examples/gaze_rates, linked to libqivra_lumora; its lines begin with \"app:\")"
for n in 1 2 3; do
  "$bin/tools/prp_gaze_client/prp_gaze_client" --name "client $n" --reconnect --wait 30 --seconds 10 "$url" &
  clients[$n]=$!
done
# The application rides out the unplug below: it idles while the tracker is gone, says so once,
# reconnects twice a second and says once that the tracker is back. Its last line counts the
# waits and reconnects of the outage and the gaps in its records' timestamps: one, the unplug.
("$bin/examples/gaze_rates/gaze_rates" "$url" 12 2>&1 | sed -u 's/^/app: /') &
app=$!
sleep 4
echo "== unplugging the tracker (SIGUSR1 to the rig)"
kill -USR1 "$rig_pid"
sleep 2
echo "== plugging it back (SIGUSR2)"
kill -USR2 "$rig_pid"
wait "${clients[@]}" || true
wait "$app" || true

echo "== SIGTERM to the daemon (through the rig)"
kill -TERM "$rig_pid"
wait "$rig" || true
exec 3>&- 2>/dev/null || true
echo "== what the runtime logged about the device"
grep -E "tracker |Device '|Device subscribed|Device unsubscribed|finished handshake|Starting" "$logdir/pr_log0.txt" || cat "$out"
# What the excerpt leaves out says why a client missed records or a call failed: every warning
# and error the runtime logged (the first 40; its log has them all).
echo "== the runtime's warnings and errors"
log=$logdir/pr_log0.txt
[ -f "$log" ] || log=$out
warnings=$(grep -cE '\[(W|E)\] ' "$log" || true)
if [ "${warnings:-0}" -gt 0 ]; then
  grep -m 40 -E '\[(W|E)\] ' "$log"
  [ "$warnings" -le 40 ] || echo "   ... and $((warnings - 40)) more in $log"
else
  echo "   none"
fi
echo "== log files in $logdir"
ls -l "$logdir"
