#!/usr/bin/env bash
# Installs what building, testing and running the agent need, with apt-get. Quick when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libdeflate-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libexpected-dev libcpp-httplib-dev
  procps iproute2 curl python3
  chromium
  dpkg-dev lintian systemd
  podman runc debootstrap systemd-container
)
# kubectl, for the manifest check of scripts/k8s_test.sh: Debian's own unless one is installed already
# (another package of it would clash over /usr/bin/kubectl).
command -v kubectl >/dev/null || packages+=(kubernetes-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
