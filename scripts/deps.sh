#!/usr/bin/env bash
# Installs the build and test dependencies that this machine lacks (Debian). Installs nothing that is
# already there, and runs apt-get update only when something has to be installed.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd pkg-config || need+=(pkg-config)
have_cmd nm || need+=(binutils)
have_pkg libsodium-dev || need+=(libsodium-dev)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libgmock-dev || need+=(libgmock-dev)
# qor-host-sim: its JSON output and its web console (HTTP server).
have_pkg nlohmann-json3-dev || need+=(nlohmann-json3-dev)
have_pkg libcpp-httplib-dev || need+=(libcpp-httplib-dev)
for extra in "$@"; do
  case "$extra" in
    clang) have_cmd clang++ || need+=(clang) ; have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev) ;;
    benchmark) have_pkg libbenchmark-dev || need+=(libbenchmark-dev) ;;
    openssl) have_cmd openssl || need+=(openssl) ;;
    tshark) have_cmd tshark || need+=(tshark) ;;
    man) have_cmd man || need+=(man-db) ; have_cmd nroff || need+=(groff-base) ;;
    abigail) have_cmd abidw && have_cmd abidiff || need+=(abigail-tools) ;;
    valgrind) have_cmd valgrind || need+=(valgrind) ;;
    # The Debian packages: dpkg-buildpackage with debhelper (dh and its cmake build system), and lintian.
    deb)
      have_cmd dpkg-buildpackage || need+=(dpkg-dev)
      have_cmd dh || need+=(debhelper)
      have_cmd fakeroot || need+=(fakeroot)
      have_cmd lintian || need+=(lintian)
      ;;
    # The Python binding's tests (pytest, in Debian's interpreter) and its virtual environments.
    python)
      [ -x /usr/bin/python3 ] || need+=(python3)
      have_pkg python3-pytest || need+=(python3-pytest)
      have_pkg python3-venv || need+=(python3-venv)
      # setuptools and wheel as wheels, for "pip install ./python" without a package index
      have_pkg python3-setuptools-whl || need+=(python3-setuptools-whl)
      have_pkg python3-wheel-whl || need+=(python3-wheel-whl)
      ;;
    # The web console's browser test: headless Chromium driven through chromium-driver by Selenium.
    chromium)
      have_cmd chromium || need+=(chromium)
      have_cmd chromedriver || need+=(chromium-driver)
      have_pkg python3-selenium || need+=(python3-selenium)
      ;;
    *) need+=("$extra") ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # Several builds may install at once on a shared machine: wait for the package manager's lock.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi
