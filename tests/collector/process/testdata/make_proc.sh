#!/bin/sh
# Writes the fake /proc tree and passwd file the process tests read: sh make_proc.sh (in this directory).
set -eu
rm -rf proc etc
mkdir -p proc/self etc
echo "not a process" >proc/self/status
printf 'root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/home/app:/bin/sh\napp2:x:1000:1000::/:/bin/sh\n' >etc/passwd
printf 'MemTotal:        1000000 kB\nMemFree:          500000 kB\n' >proc/meminfo
echo '12345.67 54321.00' >proc/uptime

# mkproc pid ppid euid tty state starttime cmdline(with \0) comm [utime stime]
mkproc() {
  d=proc/$1
  mkdir -p "$d/fd"
  : >"$d/fd/0"
  : >"$d/fd/1"
  printf 'Name:\t%s\nUmask:\t0022\nState:\t%s (x)\nTgid:\t%s\nPid:\t%s\nPPid:\t%s\nUid:\t%s\t%s\t%s\t%s\nVmRSS:\t    2500 kB\nThreads:\t3\n' \
    "$8" "$5" "$1" "$1" "$2" "$3" "$3" "$3" "$3" >"$d/status"
  printf '%s (%s) %s %s %s %s %s -1 4194560 100 0 0 0 %s %s 0 0 20 0 3 0 %s 12345678 625 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n' \
    "$1" "$8" "$5" "$2" "$1" "$1" "$4" "${9:-10}" "${10:-5}" "$6" >"$d/stat"
  printf -- "$7" >"$d/cmdline"
  printf '%s\n' "$8" >"$d/comm"
  printf 'Limit                     Soft Limit           Hard Limit           Units     \nMax cpu time              unlimited            unlimited            seconds   \nMax open files            1024                 524288               files     \n' >"$d/limits"
}

mkproc 1 0 0 0 S 1 '/sbin/init\0' init
mkproc 2 0 0 0 S 2 '' kthreadd
mkproc 3 2 0 0 I 3 '' 'kworker/0:0'
mkproc 4242 1 1000 0 S 5000 '/usr/bin/app\0-d\0' app 10 5
mkproc 4300 4242 4321 0 S 6000 'sleep\000100\0' sleep
mkproc 5000 1 1000 34816 S 7000 '-bash\0' bash
mkproc 5001 5000 1000 0 S 7100 'daemon\0--bg\0' daemon
mkproc 5002 5000 1000 34816 R 7200 'vi\0' vi
mkproc 6000 1 0 0 S 8000 'garbage-stat\0' g0
echo '6000 (g0) S one two three' >proc/6000/stat
mkproc 6001 1 0 0 S 8001 'truncated-stat\0' g1
printf '6001 (g1) S 1 6001 6001 0 -1 4194560 100' >proc/6001/stat
mkproc 6002 1 0 0 S 8002 'empty-status\0' g2
: >proc/6002/status
mkproc 6003 1 0 0 S 8003 'no-fd-dir\0' g3
rm -r proc/6003/fd
mkproc 6004 1 0 0 S 8004 'no-limits\0' g4
rm proc/6004/limits
mkproc 6005 7777 0 0 S 8005 'orphan-of-vanished-parent\0' g5
mkproc 6006 6007 0 0 S 8006 'cycle-a\0' g6
mkproc 6007 6006 0 0 S 8007 'cycle-b\0' g7
mkproc 6008 1 0 0 S 8008 'garbage-limits\0' g8
echo 'Max open files' >proc/6008/limits
mkproc 6009 1 0 0 Z 8009 '' 'zombie (x) y'
rm proc/6009/cmdline
mkproc 6010 1 0 0 S 8010 'line\nbreak\0' 'co\rmm'
printf 'co\rmm\n' >proc/6010/comm
# The effective user is the second number of the Uid line.
sed -i 's/^Uid:.*/Uid:\t0\t1000\t0\t1000/' proc/4242/status
