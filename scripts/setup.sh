#!/usr/bin/env bash
# Installs everything the build and the tests need (Debian).  Idempotent:
# packages already present are not asked for again.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xxd procps iproute2
  byacc flex liblua5.4-dev lua5.4 libpython3-dev
  libsqlite3-dev sqlite3
  slapd ldap-utils libldap-dev libexpat1-dev openssl python3 python3-aiosmtpd
  libcrypt-dev util-linux
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
      echo "setup.sh: these packages are missing: ${missing[*]}" >&2
      echo "setup.sh: installing them needs root, and this system has no sudo; as root run:" >&2
      echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      echo "setup.sh: then run this command again." >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
