"""How long pelmora-headless may take to answer each command and to end, in one table, for the tests of the
link's order of frames (test_link_order.py) and the schedule explorer (schedule_explorer.py).

The back end's own waits and limits are not copied here: pelmora-headless prints them (--limits), read once
below, so the bounds follow the code. A stop's bound comes from the link's own limits alone: the transport's
write limit (the stop may wait that long for a write under way) plus its wait for its status; never a task-set
write's limit, which is minutes. Every other command is bounded by the work it does with a peer whose answer
times the test sets (Peer): its frames, the answers it waits for, and the same for every command given before
it that was still under way (it may queue behind them on the link, a read behind the earlier reads of its
register, or behind a task-set write for its whole length). A command answered later than that waits on
something that is not the motor: a hang.

| what                              | bound                                                                 |
|-----------------------------------|-----------------------------------------------------------------------|
| motor {stop}                      | write limit + the stop's status wait (2 s over USB, 6 s Bluetooth)    |
| program_stop, program_run,        | answered at once                                                      |
| select_motor                      |                                                                       |
| motor {enable, moveTo/runRpm}     | 2 frames + 50 ms + 1 answer        + the commands still under way    |
| taskset_write (n records)         | (n + 2) frames + 6 answers + 100 ms quiet + the commands under way    |
| taskset_play                      | 2 answers + the commands under way                                    |
| set_interface                     | 1 frame + 1 answer + the commands under way                           |
| read_state                        | 3 register reads + the commands under way                             |
| use_motor                         | 1 register read + the commands under way                              |
| motor_reboot                      | 1 register read + its frame + the reboot's pause + the wait for the   |
|                                   | motor to answer again + 2 frames + the commands under way             |
| a save (save_settings, ...)       | 4 register reads + 4 frames + the save's pause + under way            |
| own_color_set                     | 2 register reads + 4 frames + the save's pause + motor_reboot's own   |
|                                   | time + the commands under way                                         |
| disconnect                        | 2 frames + 2 answers + Bluetooth's disconnect limit + under way       |
| connect                           | 5 s release wait + 2 frames + 3 answers + opening the link + under way|
| the exit, to the process's end    | runner wait 1 s + stop bound + write limit + disconnect limit + 2 s   |
|                                   | grace for commands still running; with a connect at work, also the    |
|                                   | exit's wait for it (5 s)                                              |

A register read waits for its reply at most the register wait (0.5 s): a reply later than that (the
explorer's peers answer up to 3 s late) makes it fail, never wait longer; a stop waits for its status the
stop's status wait (1 s) from the write of its status read. A frame takes the peer's write latency (over Bluetooth, plus any write BlueZ holds meanwhile); an answer
takes a frame and the peer's reply delay. Every bound also gets SLACK: a loaded machine (make test runs
everything side by side) hands the processes a processor late. PELMORA_TIME_SCALE multiplies every bound,
for the builds whose code runs several times slower (the thread sanitizer's)."""
import json
import os
import subprocess

BUILD = os.environ.get("PELMORA_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
_LIMITS = json.loads(subprocess.run([os.path.join(BUILD, "pelmora-headless"), "--limits"], check=True,
                                    capture_output=True, text=True).stdout)

# The link's limits (varnel-motor): a write's limit (a serial port's deadline, BlueZ's write limit), the wait
# for a register's answer, the stop's wait for its status from its read's write, a Bluetooth disconnect's
# limit.
WRITE_LIMIT = _LIMITS["write_limit"]
REGISTER_WAIT = _LIMITS["register_wait"]
STOP_STATUS_WAIT = _LIMITS["stop_status_wait"]
DISCONNECT_LIMIT = _LIMITS["disconnect_limit"]
# The exit sequence's own waits (app/program, app/app): for a block program's runner to stop, for commands
# still running once "exited" is written, for connects still at work.
RUNNER_WAIT = _LIMITS["runner_wait"]
EXIT_GRACE = _LIMITS["exit_grace"]
CONNECTS_AT_EXIT = _LIMITS["connects_at_exit"]
# Opening a link, the motor answering at once: a port (a few reads after it is free), a Bluetooth link (a
# connect, discovery and subscriptions on the fake BlueZ): the test machine's, not the code's.
OPEN_LINK = {"usb": 0.5, "ble": 1.5}
# A connect waits this long for a link of this process that still holds the port or the device (a command
# still running on it, another connect at work), and is refused once it has passed (app/commands).
PORT_RELEASE_WAIT = _LIMITS["port_release_wait"]
# A connect over USB lets the motor's first reports come in before it asks anything (app/commands).
SETTLE_AFTER_OPEN = _LIMITS["settle_after_open"]
# A reboot: the pause after its frame (varnel-motor/requests), then the wait for the motor to answer again
# (app/connection/sequences), which reads the status every 200 ms until then.
REBOOT_PAUSE = _LIMITS["reboot_pause"]
RESUME_WAIT = _LIMITS["resume_wait"]
# The pause after the save frame (varnel-motor/requests), in which the motor writes its flash.
SAVE_PAUSE = _LIMITS["save_pause"]
QUIET_TAIL = _LIMITS["quiet_tail"]  # a task-set write keeps its quiet this long after its end
ENABLE_SETTLE = _LIMITS["enable_settle"]

TIME_SCALE = float(os.environ.get("PELMORA_TIME_SCALE", "1"))
SLACK = 3.0


class Peer:
    """The simulated motor's timing: its reply delay, and over Bluetooth the write latency and the longest
    write BlueZ is made to hold (held: the sum of all holds of a run, which any command may wait behind)."""

    def __init__(self, transport, reply_delay=0.0, write_latency=0.0, held=0.0):
        self.transport = transport
        self.frame = 0.02 + write_latency
        self.answer = self.frame + reply_delay + 0.02
        self.held = held


def scaled(seconds):
    return (seconds + SLACK) * TIME_SCALE


def stop_bound(transport):
    """A stop: its frame waits at most the write limit for its turn and its write, then its status."""
    return scaled(WRITE_LIMIT[transport] + STOP_STATUS_WAIT)


def exit_bound(transport, connecting=False):
    """From the end of input (or the signal) to the process's end: the runner stopped, the motors stopped,
    each connection's interface written back and its link closed, then the grace for commands still
    running. `connecting`: a connect was still at work when the exit began, which the exit waits for before
    it stops and releases that motor too."""
    bound = RUNNER_WAIT + WRITE_LIMIT[transport] + STOP_STATUS_WAIT + WRITE_LIMIT[transport] + \
        DISCONNECT_LIMIT[transport] + EXIT_GRACE
    if connecting:
        bound += CONNECTS_AT_EXIT
    return scaled(bound)


def own_time(kind, peer, records=0):
    """What a command takes with this peer when nothing else is under way (without SLACK)."""
    t = peer.transport
    f, a = peer.frame, peer.answer
    if kind == "stop":
        return WRITE_LIMIT[t] + STOP_STATUS_WAIT
    if kind in ("stop_all", "program", "connections", "select"):
        return 0.1
    if kind == "read":
        return 3 * (f + REGISTER_WAIT)
    if kind == "use":
        return f + REGISTER_WAIT
    if kind == "reboot":
        return REGISTER_WAIT + f + REBOOT_PAUSE + RESUME_WAIT + REGISTER_WAIT + 2 * f
    if kind == "save":  # the safety setting's: its register read, written and read back, then the save
        return 4 * (f + REGISTER_WAIT) + 4 * f + SAVE_PAUSE
    if kind == "colour":  # its colour frame, the interface read, kept and saved; the reboot; the name read
        return 2 * (f + REGISTER_WAIT) + 3 * f + SAVE_PAUSE + own_time("reboot", peer)
    if kind == "move":
        return 2 * f + ENABLE_SETTLE + a
    if kind == "write":
        return (records + 2) * f + 6 * a + QUIET_TAIL
    if kind == "play":
        return 2 * a
    if kind == "interface":
        return f + a
    if kind == "disconnect":
        return 2 * f + 2 * a + DISCONNECT_LIMIT[t]
    if kind == "connect":
        return PORT_RELEASE_WAIT + 2 * f + 3 * a + OPEN_LINK[t] + SETTLE_AFTER_OPEN[t]
    raise ValueError(kind)


def command_bound(kind, peer, under_way, records=0):
    """A command's bound: its own time, that of the commands still under way when it was given (own times
    as own_time gives them), and the writes BlueZ holds, plus SLACK."""
    if kind == "stop":
        return stop_bound(peer.transport)
    if kind in ("stop_all", "program", "connections", "select"):
        return scaled(own_time(kind, peer))
    return scaled(own_time(kind, peer, records) + sum(under_way) + peer.held)
