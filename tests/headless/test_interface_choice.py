"""What the operator chose for a motor's interfaces, through pelmora-headless against a simulated motor over
USB: a switch answered ok stands, whatever runs beside it (the end of input, a reboot, a colour change, a
save's pause), and is the byte the motor runs, keeps in the pending-interface file and gets back at the end;
a switch that cannot stand answers a failure and changes nothing."""
import json
import time
import unittest

import link_bounds
from harness import Headless, Sim

NAME = "VarnelMotor#54C"  # what the simulated motor reports


def interface(**on):
    """An InterfaceDto with the named switches on, the others off."""
    keys = ["ble", "linkage", "radio", "uart", "i2c", "digitalIo", "uart2", "button"]
    return {k: on.get(k, False) for k in keys}


# Bluetooth, USB serial and I2C (0x19): over USB the connection runs it as 0x18, Bluetooth off, and keeps
# 0x19 as the operator's byte to give back.
SWITCH = interface(ble=True, uart=True, i2c=True)


class Motor:
    """A simulated motor whose own interface byte is `byte`, and the back end connected to it."""

    def __init__(self, test, byte):
        self.sim = Sim()
        test.addCleanup(self.sim.close)
        self.sim.control(cmd="register", reg=0x2E, hex=byte)
        self.h = Headless(self.sim.path)
        test.addCleanup(self.h.close)
        connected = self.h.call("connect", {"port": self.sim.path})
        test.assertIn("ok", connected, connected)

    def interface(self):
        """The byte the motor runs, once it has read every frame written to it by now."""
        self.sim.control(cmd="drain", timeout=10.0)
        return self.sim.register(0x2E)

    def pending(self):
        return self.h.pending_file() or b""


class ASwitchWithTheEndOfInput(unittest.TestCase):
    """A switch to 0x19 written in the same write as the end of input, to a motor whose own byte is 0x08:
    the exit records and releases it with the rest (the motor ends with 0x19), or it answers a failure and
    sends nothing (the motor keeps 0x08). Never "ok" with the motor left with the connection's 0x18, a byte
    nobody chose."""

    ROUNDS = 20

    def test_the_motor_ends_with_the_switch_or_keeps_its_own_byte(self):
        outcomes = {}
        for i in range(self.ROUNDS):
            with self.subTest(round=i):
                m = Motor(self, "08")
                line = json.dumps({"id": 100, "cmd": "set_interface", "args": {"interface": SWITCH}})
                m.h.proc.stdin.write(line + "\n")
                m.h.proc.stdin.close()
                m.h.lines.wait(lambda x: x.get("ctl") == "exited", timeout=link_bounds.exit_bound("usb"))
                self.assertEqual(m.h.proc.wait(link_bounds.exit_bound("usb")), 0)
                answer = m.h.reply(100)
                outcome = "ok" if "ok" in answer else "err"
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                self.assertEqual(m.interface(), "19" if outcome == "ok" else "08", answer)
                self.assertEqual(m.pending(), b"", "nothing is left to give back")
        print(f"\n  {self.ROUNDS} rounds: {outcomes}")


class ASwitchDuringARestart(unittest.TestCase):
    """A switch to 0x19 given 0.3 s after a reboot or a colour change began, while the motor restarts or
    the save before it pauses: once the command is through, the motor runs the switch as the connection
    does over USB (0x18), the pending-interface file keeps 0x19, and the disconnect gives 0x19 back."""

    def check(self, cmd, args):
        m = Motor(self, "08")
        restart = m.h.send(cmd, args)
        time.sleep(0.3)  # the recipe's pace: the user switches while the command is at work
        switch = m.h.send("set_interface", {"interface": SWITCH})
        self.assertIn("ok", m.h.reply(switch, timeout=30))
        self.assertIn("ok", m.h.reply(restart, timeout=30))
        name = m.h.call("connections")["ok"][0]["name"]  # a colour change brings the motor back renamed
        self.assertEqual(m.interface(), "18", "the motor runs the switch as the connection does")
        self.assertEqual(m.pending(), f"{name}\t19\n".encode())
        state = m.h.call("read_state")["ok"]
        self.assertEqual(state["operatorInterface"], SWITCH)
        self.assertIn("ok", m.h.call("disconnect", {"motor": m.sim.path}))
        self.assertEqual(m.interface(), "19", "the disconnect gives the switched byte back")
        self.assertEqual(m.pending(), b"")

    def test_reboot(self):
        self.check("motor_reboot", None)

    def test_colour_change(self):
        self.check("own_color_set", {"rgb": [0, 255, 0]})


class ASwitchDuringASavesPause(unittest.TestCase):
    """The operator's byte is 0x09 (the connection runs 0x08), a save is given and 0.3 s later, within its
    3 s pause, I2C is switched on (0x19, run as 0x18): the save stores 0x09, the operator's byte when it was
    given, and after it the motor runs the switch, not the 0x08 that ran before the save."""

    SAVES = [("save_settings", None), ("settings_save", None),
             ("safety_set", {"safety": {"resetOnBleDisconnect": False}}), ("position_offset_save", None)]

    def test_every_save_leaves_the_switch_running(self):
        for cmd, args in self.SAVES:
            with self.subTest(cmd):
                m = Motor(self, "09")
                self.assertEqual(m.pending(), f"{NAME}\t09\n".encode())
                save = m.h.send(cmd, args)
                time.sleep(0.3)  # the recipe's pace: the switch comes while the save pauses
                self.assertIn("ok", m.h.call("set_interface", {"interface": SWITCH}))
                self.assertIn("ok", m.h.reply(save, timeout=30))
                self.assertEqual(m.interface(), "18", "the motor runs the switch after the save")
                self.assertEqual(m.sim.register(0x2E, flash=True), "09", "the save stored the operator's byte")
                self.assertEqual(m.pending(), f"{NAME}\t19\n".encode())
                self.assertIn("ok", m.h.call("disconnect", {"motor": m.sim.path}))
                self.assertEqual(m.interface(), "19")


if __name__ == "__main__":
    unittest.main()
