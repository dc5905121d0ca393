#!/usr/bin/env bash
# Installs what is missing, configures and builds, then runs the main program.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang pkg-config libssl-dev zlib1g-dev libgtest-dev faketime openssl
          gnupg openssh-client softhsm2 opensc curl xxd valgrind gnutls-bin ca-certificates
          python3 python3-asn1crypto python3-cryptography python3-cryptography-vectors python3-pgpy
          iproute2 unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql-15 sqlite3
          libsqlite3-dev libpq-dev openssh-server dropbear-bin python3-paramiko python3-asyncssh scep)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Test peers (sshd, dropbear, PostgreSQL) are started by the tests themselves: no service starts
  # on install.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${QV_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

# The main program: the load probe starts the libqv64.so built beside it and prints one line;
# its exit status (0 or 1) is this script's.
if [ "${QV_SETUP_NO_RUN:-}" != 1 ]; then
  exec "$build_dir/quilvane_windows_probe"
fi
