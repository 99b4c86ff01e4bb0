#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.  Idempotent:
# when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build ccache pkg-config
  dpkg-dev file                 # the Debian package: dpkg-shlibdeps, and file for cpack
  lintian                       # the package check: Debian's own checker finds no error
  clang libclang-rt-14-dev lld  # lld: the clang build's linker
  clang-format                  # the layout check of every C++ file
  clang-tidy                    # the check of names and function size on changed lines
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libssl-dev libcurl4-openssl-dev libkrb5-dev
  gss-ntlmssp gss-ntlmssp-dev   # the NTSSPI method: NTLMSSP through GSSAPI
  python3 python3-dev python3-pytest libboost-python-dev
  python3-mypy                  # stubtest: the modules' type stubs against the built modules
  python3-pyftpdlib openssl     # the plugin's tests: a local FTP server, throwaway certificates
  krb5-kdc krb5-admin-server krb5-user  # the Kerberos method's tests: a private KDC on loopback
  curl util-linux               # the plugin's benchmark: the command-line client, taskset
  faketime                      # the clock offset probe: a daemon child whose clock runs an hour ahead
  libsimdjson-dev nlohmann-json3-dev lua5.4  # bench.sh's peers: the JSON parsers and the matching reference
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
