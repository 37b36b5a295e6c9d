#!/bin/sh
# The full series of the window's input-order cases (tests/window/test_input_order.py), too long for
# `make test`: 20 trials of each case with one busy loop on every core and again with two (through IBus
# and mozc too; IBus stopped 5 s under one loop a core; the key after keys an input method took, and the
# key after mozc's mode key, with no loops); the cases of a page that must not freeze with two loops a
# core, 20 of the list's menu and 10 of each flick and of the open composition. Each case prints how many
# of its trials went wrong under each load. Build first (make build); the mozc cases run as an ordinary
# user, which the tests make when they run as root.
cd "$(dirname "$0")" || exit 1
PELMORA_BUILD=${PELMORA_BUILD:-$(cd ../.. && pwd)/build} \
PELMORA_INPUT_TRIALS=${PELMORA_INPUT_TRIALS:-20} PELMORA_INPUT_LOADS=${PELMORA_INPUT_LOADS:-1,2} \
  exec python3 -m unittest test_input_order -v "$@"
