#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
# Builds the .deb with cpack and checks what an operator gets from it.
# TW_PACKAGE_INSTALL=0 skips the dpkg -i / --purge round trip.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if ! eval "$1"; then fail "$2"; fi; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/out/tw-es-query_*.deb)
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/tw-es-query ./usr/lib/systemd/system/tw-es-query.service \
         ./etc/tarnwick/tw-es-query.conf ./etc/tarnwick/tw-es-query.env \
         ./usr/share/doc/tw-es-query/copyright; do
  check "grep -q ' $f\$' '$work/contents'" "package lacks $f"
done
# The environment file carries the API token: never world readable.
check "grep -E '^-rw-r----- .* ./etc/tarnwick/tw-es-query.env$' '$work/contents' >/dev/null" \
      "tw-es-query.env is not mode 0640 in the package"

dpkg-deb -e "$deb" "$work/control"
check "grep -qx /etc/tarnwick/tw-es-query.conf '$work/control/conffiles'" "conf is not a conffile"
check "grep -qx /etc/tarnwick/tw-es-query.env '$work/control/conffiles'" "env is not a conffile"
check "grep -q 'adduser --system' '$work/control/postinst'" "postinst does not create the user"
check "grep -q '^Version: 1.7.914' '$work/control/control'" "wrong version"
check "grep -Eq '^Depends:.*libpcap' '$work/control/control'" "no libpcap dependency"
# Loaded at run time: the dependencies are declared, not found by shlibdeps.
check "grep -Eq '^Depends:.*libcurl4' '$work/control/control'" "no libcurl dependency"
check "grep -Eq '^Depends:.*libgoogle-perftools' '$work/control/control'" "no gperftools dependency"
check "grep -q 'Apache\\|MIT\\|BSD' <(dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/doc/tw-es-query/copyright)" \
      "copyright file lacks the licence notices"
# The token must reach the agent through the environment, never its command line.
check "! grep -q 'api-token' '$src/packaging/tw-es-query.service'" "unit puts the token on the command line"

if [ "$(id -u)" != 0 ] || [ "${TW_PACKAGE_INSTALL:-1}" = 0 ] || ! command -v dpkg >/dev/null; then
  echo "SKIP: install round trip (needs root and dpkg)"
else
  # The round trip installs system-wide: runs from other build trees on this
  # machine (several people test here at once) would purge what this run
  # checks. One at a time, machine-wide.
  exec 9>/run/lock/tw-es-query-package-test.lock
  flock -w 600 9 || fail "another package test held the install lock for 10 minutes"
  installed_before=$(dpkg-query -W -f='${Status}' tw-es-query 2>/dev/null || true)
  if [ -n "$installed_before" ] && [ "$installed_before" != "unknown ok not-installed" ] &&
     [ "$installed_before" != "deinstall ok config-files" ]; then
    echo "SKIP: install round trip (tw-es-query is already installed here: $installed_before)"
  else
    # dpkg may be busy with another installer for a moment.
    for i in $(seq 1 20); do
      if dpkg -i "$deb" >"$work/install.log" 2>&1; then break; fi
      grep -q 'lock' "$work/install.log" || { cat "$work/install.log"; fail "dpkg -i"; break; }
      sleep 3
    done
    check "getent passwd tw-es-query >/dev/null" "postinst created no user"
    check "[ \"\$(stat -c '%a %U %G' /etc/tarnwick/tw-es-query.env)\" = '640 root tw-es-query' ]" \
          "installed env file is not 0640 root:tw-es-query"
    check "/usr/bin/tw-es-query --version | grep -q 1.7.914" "installed binary does not run"
    if command -v systemd-analyze >/dev/null; then
      if ! systemd-analyze verify /usr/lib/systemd/system/tw-es-query.service >"$work/verify.log" 2>&1; then
        # Outside a booted systemd, verify may complain about the manager
        # itself; only messages about our unit count.
        if grep -q 'tw-es-query' "$work/verify.log"; then
          cat "$work/verify.log"; fail "systemd-analyze verify"
        fi
      fi
    fi
    # The service user with only the unit's capabilities can read a capture.
    if command -v setpriv >/dev/null && [ -f "$src/samples/es-sample.pcap.gz" ]; then
      gunzip -c "$src/samples/es-sample.pcap.gz" >"$work/s.pcap"
      chmod 644 "$work/s.pcap"; chmod 755 "$work"
      mkdir "$work/lock"; chown tw-es-query "$work/lock"
      check "setpriv --reuid tw-es-query --regid tw-es-query --init-groups \
               --inh-caps +net_raw,+net_admin --ambient-caps +net_raw,+net_admin \
               /usr/bin/tw-es-query --dump-file '$work/s.pcap' --binding 10.0.0.5:9200 \
               --api-token T --host-id 1 --dry-run --fetch-config=false --log-type stderr \
               --lock-dir '$work/lock' --aggr-uri 127.0.0.1:1 >'$work/run.log' 2>&1 \
             || { cat '$work/run.log'; false; }" "the service user cannot run the agent"
    fi
    dpkg --purge tw-es-query >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
    check "! getent passwd tw-es-query >/dev/null" "purge left the user behind"
    check "[ ! -e /usr/bin/tw-es-query ]" "purge left the binary behind"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package: all checks passed"
