#!/usr/bin/env bash
# Builds the agent's container image without any registry: a minimal Debian 12 root from debootstrap
# (kept in <build-dir>/k8s/base-root for later builds), the agent's .deb installed into a copy of it
# with dpkg, files a running agent never reads (manuals, translations, apt's lists and caches) removed,
# and the tree added to an empty image (`FROM scratch`, deploy/kubernetes/Containerfile) with podman.
# Usage: scripts/k8s_image.sh [build-dir] [image]   (defaults: build/, localhost/kelvo:<version>)
# Prints the image's name and size. podman's storage is the default one unless CONTAINERS_STORAGE_CONF
# names another (scripts/k8s_test.sh uses a private one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() {
  echo "k8s image FAILED: $*" >&2
  exit 1
}
for tool in podman debootstrap chroot; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[ -f "$build/CMakeCache.txt" ] || cmake --preset normal >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvo kelvo_changelog >/dev/null
(cd "$build" && cpack >/dev/null 2>&1) || fail "cpack"
deb=$(realpath "$(ls -t "$build"/package/kelvo_*_"$(dpkg --print-architecture)".deb | head -n 1)")
version=$(dpkg-deb -f "$deb" Version)
image=${2:-localhost/kelvo:$version}

# The base root: minbase, ca-certificates for TLS to the server, what the agent runs (uptime from procps,
# lspci from pciutils), and the package's dependencies (the first of each set of alternatives), through apt
# in the root, which also picks the providers of virtual ones. lsb_release is left out (it brings Python);
# the agent then reads /etc/issue.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | sort -u)
stamp="ca-certificates procps pciutils $(echo $depends)"
base=$build/k8s/base-root
mkdir -p "$build/k8s"
if [ "$(cat "$base/.k8s-base" 2>/dev/null)" != "$stamp" ]; then
  echo "k8s image: debootstrap --variant=minbase bookworm (once per build directory)"
  rm -rf "$base" "$base.tmp"
  log=$build/k8s/base-root.log
  debootstrap --variant=minbase --include=ca-certificates,procps,pciutils bookworm "$base.tmp" \
    http://deb.debian.org/debian >"$log" 2>&1 || { tail -n 20 "$log"; fail "debootstrap"; }
  cp /etc/resolv.conf "$base.tmp/etc/resolv.conf"
  # shellcheck disable=SC2086
  { chroot "$base.tmp" apt-get update -qq && DEBIAN_FRONTEND=noninteractive chroot "$base.tmp" \
    apt-get install -y -qq --no-install-recommends $depends; } >>"$log" 2>&1 || { tail -n 20 "$log"; fail "apt-get in the root"; }
  chroot "$base.tmp" apt-get clean
  rm -rf "$base.tmp/etc/resolv.conf" "$base.tmp"/var/lib/apt/lists/*
  echo "$stamp" >"$base.tmp/.k8s-base"
  mv "$base.tmp" "$base"
fi

tree=$(mktemp -d "$build/k8s/tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
root=$tree/rootfs
cp -a "$base" "$root"
rm -f "$root/.k8s-base"
cp "$deb" "$root/tmp/kelvo.deb"
chroot "$root" dpkg -i /tmp/kelvo.deb >"$tree/dpkg.log" 2>&1 || { cat "$tree/dpkg.log"; fail "dpkg -i in the root"; }
rm -f "$root/tmp/kelvo.deb"
[ "$(chroot "$root" /opt/veyrakelvo/kelvo --version)" = "$version" ] || fail "the installed agent does not run"
# Nothing installs packages in a running image: apt goes, and so do the file-system tools.
chroot "$root" dpkg --purge apt libapt-pkg6.0 gpgv debian-archive-keyring e2fsprogs libext2fs2 libss2 logsave \
  >>"$tree/dpkg.log" 2>&1 || { cat "$tree/dpkg.log"; fail "dpkg --purge in the root"; }
# Copyright files stay, as in any Debian root.
find "$root/usr/share/doc" -type f ! -name copyright -delete
find "$root/usr/share/doc" -depth -mindepth 1 -type d -empty -delete
rm -rf "$root"/usr/share/{man,info,locale,lintian}/* "$root"/var/cache/apt/* "$root"/var/lib/apt/lists/* \
  "$root"/var/cache/debconf/*-old "$root"/var/log/* "$root"/var/lib/dpkg/*-old
tar -C "$root" --numeric-owner -cf "$tree/rootfs.tar" .
cp deploy/kubernetes/Containerfile "$tree/"
podman build --quiet --tag "$image" --file "$tree/Containerfile" "$tree" >/dev/null || fail "podman build"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "k8s image: $image, $((size / 1000000)) MB ($size bytes)"
