#!/bin/sh
# Writes the fake /proc tree the connection tests read: sh make_proc.sh (in this directory). Descriptor
# entries are plain files holding the link text /proc shows ("socket:[19456]"); the tests' file-system
# stand-in reports those as sockets with that inode.
set -eu
rm -rf proc
H='  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode'
H6='  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode'
T=' 1 0000000000000000 100 0 0 10 0'
mkdir -p proc/self/net
echo "$H6" >proc/self/net/tcp6

# 812: the IPv4 listener 127.0.0.1:631 (inode 19456), besides a time-wait entry and a socket it does not hold.
mkdir -p proc/812/net proc/812/fd
{
  echo "$H"
  echo "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 19456$T"
  echo "   1: 0100007F:1F90 0100007F:D431 06 00000000:00000000 03:00000A2B 00000000     0        0 0 3 0000000000000000"
  echo "   2: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 20000$T"
} >proc/812/net/tcp
echo "$H6" >proc/812/net/tcp6
echo /dev/null >proc/812/fd/0
echo 'socket:[19456]' >proc/812/fd/3
echo 'socket:[99999]' >proc/812/fd/4

# 900: IPv6 sockets: ::1:8080 listening, an IPv4-mapped connection, held under two descriptors.
mkdir -p proc/900/net proc/900/fd
echo "$H" >proc/900/net/tcp
{
  echo "$H6"
  echo "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 30000$T"
  echo "   1: 0000000000000000FFFF00000500000A:01BB 0000000000000000FFFF00000900000A:C738 01 00000000:00000000 00:00000000 00000000  1000        0 30001$T"
} >proc/900/net/tcp6
echo 'socket:[30000]' >proc/900/fd/4
echo 'socket:[30001]' >proc/900/fd/5
echo 'socket:[30001]' >proc/900/fd/6

# 950: gone (no net directory). 960: tables but no descriptor directory. 970: empty tables.
mkdir -p proc/950
mkdir -p proc/960/net
cp proc/812/net/tcp proc/812/net/tcp6 proc/960/net/
mkdir -p proc/970/net proc/970/fd
echo "$H" >proc/970/net/tcp
echo "$H6" >proc/970/net/tcp6
echo 'socket:[19456]' >proc/970/fd/3
