#!/bin/sh
# Checks the installed service files under PREFIX: the unit with systemd-analyze verify, the udev
# rule's syntax (every line a list of KEY[{attr}] OP "value" pairs) and, where udevadm and a
# private mount namespace are at hand, udevadm's own reading of it; the sysusers entry with
# systemd-sysusers; the tmpfiles entry makes that user's home, owned by it, in a scratch root where
# systemd-sysusers has made the user. A tool that is missing is skipped with a line saying so
# ("skipped part: ", which the test run's summary collects).
# Usage: service_files_check.sh PREFIX IN_PRIVATE_MOUNTS [SERVICE_USER]
# (IN_PRIVATE_MOUNTS: the build tree's way into a mount namespace of its own, which works in a
# plain chroot too; SERVICE_USER: the user the files name, qivra by default.)
set -eu
prefix=$1
in_private_mounts=$2
user=${3:-qivra}
unit=$prefix/lib/systemd/system/platform_runtime.service
rule=$prefix/lib/udev/rules.d/70-qivra-trackers.rules
users=$prefix/lib/sysusers.d/qivra.conf
home_entry=$prefix/lib/tmpfiles.d/qivra.conf
status=0
fail() { echo "service files: $*" >&2; status=1; }

grep -qx "ExecStart=$prefix/sbin/platform_runtime --journal" "$unit" || fail "the unit does not run $prefix/sbin/platform_runtime --journal"
for line in Restart=on-failure KillSignal=SIGTERM "User=$user" "Group=$user" RestartPreventExitStatus=3; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # verify names every problem it finds in the unit, with the unit's file name.
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed: $out"
  if printf '%s\n' "$out" | grep -F platform_runtime.service; then fail "systemd-analyze verify found the above"; fi
else
  echo "skipped part: systemd-analyze verify of the unit: no systemd-analyze"
fi

pair='[A-Z_]+(\{[^}]+\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
bad=$(grep -vE '^[[:space:]]*(#|$)' "$rule" | grep -vE "^$pair(, *$pair)*$" || true)
[ -z "$bad" ] || fail "udev rule lines that are no list of KEY OP \"value\": $bad"
for key in 'ATTR{idVendor}=="3a7c"' 'ATTR{idProduct}=="0120|0102"' "GROUP=\"$user\"" 'MODE="0660"' 'TAG+="systemd"' \
           'ENV{SYSTEMD_WANTS}+="platform_runtime.service"'; do
  grep -qF "$key" "$rule" || fail "the udev rule lacks $key"
done
if command -v udevadm >/dev/null && [ "$(id -u)" = 0 ] && "$in_private_mounts" true 2>/dev/null; then
  # udevadm test reads every rules file it finds and names the lines it cannot parse; the rule
  # is shown to it alone in a private /etc/udev/rules.d, beside the machine's own rules.
  out=$("$in_private_mounts" sh -c 'mount -t tmpfs tmpfs /etc/udev/rules.d && cp "$1" /etc/udev/rules.d/ &&
        udevadm test --action=add /sys/devices/virtual/mem/null 2>&1' sh "$rule" || true)
  # The service's group exists once systemd-sysusers has made it, which a build machine has not.
  if printf '%s\n' "$out" | grep -F 70-qivra-trackers.rules |
       grep -vE "^Reading rules file|Unknown group '$user', ignoring$"; then
    fail "udevadm found the above in the rule"
  fi
  printf '%s\n' "$out" | grep -qF 70-qivra-trackers.rules || fail "udevadm did not read the rule: $out"
else
  echo "skipped part: udevadm test of the rule (its syntax is checked): no udevadm, not root or no mount namespace of its own"
fi

grep -qE "^u $user " "$users" || fail "$users does not declare the user $user"
if command -v systemd-sysusers >/dev/null; then
  out=$(systemd-sysusers --dry-run "$users" 2>&1) || fail "systemd-sysusers rejects $users: $out"
else
  echo "skipped part: systemd-sysusers check of the user entry: no systemd-sysusers"
fi
# The home the user entry names is the one the tmpfiles entry makes, so the README's install steps
# leave it in place before the unit first starts.
home=$(sed -n "s|^u $user - \"[^\"]*\" \(/[^ ]*\).*|\1|p" "$users")
[ -n "$home" ] || fail "$users names no home for $user"
grep -qxE "d $home 0755 $user $user -" "$home_entry" || fail "$home_entry does not make $home for $user"
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null && [ "$(id -u)" = 0 ]; then
  root=$(mktemp -d)
  mkdir "$root/etc"
  if systemd-sysusers --root="$root" "$users" >/dev/null 2>&1 &&
     systemd-tmpfiles --root="$root" --create "$home_entry" 2>/dev/null; then
    uid=$(sed -n "s|^$user:[^:]*:\([0-9]*\):.*|\1|p" "$root/etc/passwd")
    [ -d "$root$home" ] && [ "$(stat -c %u "$root$home")" = "$uid" ] ||
      fail "systemd-tmpfiles did not make $home owned by $user (uid $uid)"
  else
    fail "systemd-sysusers and systemd-tmpfiles could not make $user and its home in a scratch root"
  fi
  rm -rf "$root"
else
  echo "skipped part: the home entry made by systemd-tmpfiles: no systemd-sysusers or systemd-tmpfiles, or not root"
fi
exit $status
