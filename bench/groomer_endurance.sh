#!/bin/sh
# The groomer's endurance run, long form: 20 overwrites of the device's capacity with random 4 KiB writes
# at 85 % fill on a device the driver's attach brought up with its groomer, every read checked against
# a model, then every sector checked after a clean detach and the attach after it, and after a reboot.
# The short form of the same run is part of the media tests.
set -e
build=${1:-build}
NRV_ENDURANCE_OVERWRITES=${NRV_ENDURANCE_OVERWRITES:-20} \
  "$build/bin/media_concurrency_tests" --gtest_filter='GroomerAttachTest.OverwritesAtHighFillKeepGoingWithEverySectorIntact'
