"""How long pelmora-headless may take to answer each command and to end, in one table, for the tests of the
link's order of frames (test_link_order.py) and the schedule explorer (schedule_explorer.py).

A stop's bound comes from the link's own limits alone: the transport's write limit (the stop may wait that
long for a write under way) plus its status read; never a task-set write's limit, which is minutes. Every
other command is bounded by the work it does with a peer whose answer times the test sets (Peer): its frames,
the answers it waits for, and the same for every command given before it that was still under way (it may
queue behind them on the link, or behind a task-set write for its whole length), and every task-set write
given while it is under way (a recording holds back what has not reached the link yet, a read that waits for
the replies to earlier reads of its register included). A command answered later
than that waits on something that is not the motor: a hang.

| what                              | bound                                                                 |
|-----------------------------------|-----------------------------------------------------------------------|
| motor {stop}                      | write limit + status read (1.5 s over USB, 5.5 s over Bluetooth)      |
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
| the exit, to the process's end    | runner wait 1 s + stop bound + a second status read + write limit +   |
|                                   | disconnect limit + 2 s grace for commands still running; with a       |
|                                   | connect at work, also what it takes to finish (opening the link, its  |
|                                   | settling pause and its five register reads)                           |

A register read waits for its reply at most the register wait (0.5 s): a reply later than that (the
explorer's peers answer up to 3 s late) makes it fail, never wait longer. A frame takes the peer's write latency (over Bluetooth, plus any write BlueZ holds meanwhile); an answer
takes a frame and the peer's reply delay. Every bound also gets SLACK: a loaded machine (make test runs
everything side by side) hands the processes a processor late. PELMORA_TIME_SCALE multiplies every bound,
for the builds whose code runs several times slower (the thread sanitizer's)."""
import os

# The link's limits (varnel-motor): a serial port's write deadline and BlueZ's write limit, the wait for a
# register's answer, the limit of a Bluetooth disconnect.
WRITE_LIMIT = {"usb": 1.0, "ble": 5.0}
STATUS_READ = 0.5
DISCONNECT_LIMIT = {"usb": 0.0, "ble": 3.0}
# The exit sequence's own waits (app/program, app/headless): for a block program's runner to stop, and for
# commands still running once "exited" is written.
RUNNER_WAIT = 1.0
EXIT_GRACE = 2.0
# Opening a link, the motor answering at once: a port (a few reads after it is free), a Bluetooth link (a
# connect, discovery and subscriptions on the fake BlueZ).
OPEN_LINK = {"usb": 0.5, "ble": 1.5}
# A connect waits this long for a link of this process that still holds the port or the device (a command
# still running on it, another connect at work), and is refused once it has passed (app/commands).
PORT_RELEASE_WAIT = 5.0
# A connect over USB lets the motor's first reports come in before it asks anything (app/commands), and it
# reads the name (twice when unanswered), the device information and the interface (twice) before it
# registers.
SETTLE_AFTER_OPEN = {"usb": 0.3, "ble": 0.0}
CONNECT_READS = 5
# A reboot: the pause after its frame (varnel-motor/requests), then the wait for the motor to answer again
# (app/connection/sequences), which reads the status every 200 ms for at most 5 s.
REBOOT_PAUSE = 1.5
RESUME_WAIT = 5.0
# The pause after the save frame (varnel-motor/requests), in which the motor writes its flash.
SAVE_PAUSE = 3.0
QUIET_TAIL = 0.1  # a task-set write keeps its quiet this long after its end
ENABLE_SETTLE = 0.05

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
    """A stop: its frame waits at most the write limit for its turn and its write, then its status read."""
    return scaled(WRITE_LIMIT[transport] + STATUS_READ)


def exit_bound(transport, connecting=False):
    """From the end of input (or the signal) to the process's end: the runner stopped, the motors stopped,
    each connection's interface written back and its link closed, then the grace for commands still
    running. `connecting`: a connect was still at work when the exit began, which the exit may let finish
    before it stops and releases that motor too."""
    # The exit's stop reads the status a second time when its first answer comes too late.
    bound = RUNNER_WAIT + WRITE_LIMIT[transport] + 2 * STATUS_READ + WRITE_LIMIT[transport] + \
        DISCONNECT_LIMIT[transport] + EXIT_GRACE
    if connecting:
        bound += OPEN_LINK[transport] + SETTLE_AFTER_OPEN[transport] + CONNECT_READS * STATUS_READ
    return scaled(bound)


def own_time(kind, peer, records=0):
    """What a command takes with this peer when nothing else is under way (without SLACK)."""
    t = peer.transport
    f, a = peer.frame, peer.answer
    if kind == "stop":
        return WRITE_LIMIT[t] + STATUS_READ
    if kind in ("stop_all", "program", "connections", "select"):
        return 0.1
    if kind == "read":
        return 3 * (f + STATUS_READ)
    if kind == "use":
        return f + STATUS_READ
    if kind == "reboot":
        return STATUS_READ + f + REBOOT_PAUSE + RESUME_WAIT + STATUS_READ + 2 * f
    if kind == "save":  # the safety setting's: its register read, written and read back, then the save
        return 4 * (f + STATUS_READ) + 4 * f + SAVE_PAUSE
    if kind == "colour":  # its colour frame, the interface read, kept and saved; the reboot; the name read
        return 2 * (f + STATUS_READ) + 3 * f + SAVE_PAUSE + own_time("reboot", peer)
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


# The commands whose bound is their work and that of the commands around them: a task-set write given
# while one is under way can hold its frames that have not reached the link yet for the write's length.
HELD_BY_RECORDINGS = {"move", "write", "play", "interface", "read", "use", "reboot", "disconnect", "connect", "save",
                      "colour"}


def command_bound(kind, peer, under_way, records=0):
    """A command's bound: its own time, that of the commands still under way when it was given (own times
    as own_time gives them), and the writes BlueZ holds, plus SLACK."""
    if kind == "stop":
        return stop_bound(peer.transport)
    if kind in ("stop_all", "program", "connections", "select"):
        return scaled(own_time(kind, peer))
    return scaled(own_time(kind, peer, records) + sum(under_way) + peer.held)
