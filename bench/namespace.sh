# Sourced by bench/agent.sh and bench/peers.sh: the build and the network set-up they share.

# bench_build DIR TARGET...: an existing build directory is used as it is configured; a new one is
# configured as the package is built. Ends the calling script when the build fails.
bench_build() {
  local build=$1
  shift
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZMO_TESTS=OFF -DOZMO_BENCH=ON >"$build.configure.log"
  fi
  cmake --build "$build" --target "$@" >"$build.build.log" || { tail -n 30 "$build.build.log"; exit 1; }
}

# Inside the benchmark's network namespace: the agent wants a host address that is not loopback, and a veth
# pair private to the namespace gives one. Named as a host's Ethernet interfaces are, so the sar line has its
# traffic section as on a host, instead of a warning each cycle that no interface is there.
bench_host_address() {
  ip link set lo up
  ip link add ozbeth0 type veth peer name ozbeth1
  ip addr add 10.255.0.1/24 dev ozbeth0
  ip link set ozbeth1 up
  ip link set ozbeth0 up
}
