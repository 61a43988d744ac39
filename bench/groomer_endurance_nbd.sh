#!/bin/sh
# The groomer's endurance run through the whole machine, long form: the system test's card and format,
# its disk reached over NBD and overwritten 20 times its capacity (85 % of it in use) with random 4 KiB
# writes, every block checked after a clean detach and attach and after a reboot. It prints the spare
# factor of the blocks in use, the write amplification from the driver's media counter beside greedy
# garbage collection's for that spare factor, and the write IOPS over NBD with grooming running.
set -e
build=${1:-build}
NRV_ENDURANCE_OVERWRITES=${NRV_ENDURANCE_OVERWRITES:-20} \
  "$build/bin/system_tests" --gtest_filter='GroomerEndurance.*'
