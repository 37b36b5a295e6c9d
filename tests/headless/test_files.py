"""Every file command of pelmora-headless against files that are no documents: pipes (with nobody at
the other end, or held open by a writer that never writes), devices that never end, names with a NUL
byte. Each is answered at once with a clear error, nothing waits, nothing grows without bound, and the
process still ends when asked."""
import json
import os
import resource
import tempfile
import time
import unittest

from harness import Headless

NOT_REGULAR = "not a regular file (a pipe, a device or a socket)"


def opened(text):
    return "ファイルを開けませんでした（" + text + "）"


def saved(text):
    return "ファイルに保存できませんでした（" + text + "）"


def csv_saved(text):
    return {"message": saved(text) + "。ほかのアプリで開いていないか確認してください", "code": None}


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.h = Headless()
        # Bounded, so a reader that took a device for a file fails here instead of taking the machine.
        resource.prlimit(self.h.proc.pid, resource.RLIMIT_AS, (4 << 30, 4 << 30))

    def tearDown(self):
        self.h.close()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_pipes_and_devices_are_refused_at_once(self):
        lonely = self.path("lonely.csv")  # nobody at either end: an open would wait for a partner
        held = self.path("held.csv")      # held open by a writer that never writes: a read would wait
        os.mkfifo(lonely)
        os.mkfifo(held)
        holder = os.open(held, os.O_RDWR | os.O_NONBLOCK)
        try:
            cases = []
            for source in (lonely, held, "/dev/zero"):
                cases += [
                    ("taskset_import_csv", {"path": source}, {"message": opened(NOT_REGULAR), "code": None}),
                    ("program_file_read", {"path": source}, opened(NOT_REGULAR)),
                    ("firmware_check", {"path": source}, "ファイルを読み込めませんでした: I/O error: " + NOT_REGULAR),
                ]
            for target in (lonely, "/dev/null"):
                cases += [
                    ("taskset_export_csv", {"path": target, "steps": [], "settingsRows": []}, csv_saved(NOT_REGULAR)),
                    ("taskset_export_python", {"path": target, "steps": [], "name": "n", "port": "COM3"},
                     csv_saved(NOT_REGULAR)),
                    ("program_file_write", {"path": target, "text": "[]"}, saved(NOT_REGULAR)),
                ]
            # All at once: a command that waits cannot hide behind another.
            ids = [self.h.send(cmd, args) for cmd, args, _ in cases]
            for id, (cmd, args, expected) in zip(ids, cases):
                with self.subTest(cmd=cmd, path=args["path"]):
                    self.assertEqual(self.h.reply(id, timeout=10).get("err"), expected)
        finally:
            os.close(holder)
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["held.csv", "lonely.csv"])
        self.assertEqual(self.h.exit(), 0)

    def test_a_name_with_a_nul_byte_names_no_other_file(self):
        real = self.path("real.zip")
        with open(real, "wb") as f:
            f.write(b"PK\x05\x06" + bytes(18))  # an empty archive: no update package
        nul = real + "\u0000.txt"
        refusal = "file name contained an unexpected NUL byte"
        for cmd, args, expected in [
            ("firmware_check", {"path": nul}, "ファイルを読み込めませんでした: I/O error: " + refusal),
            ("firmware_update", {"path": nul}, "ファイルを読み込めませんでした: I/O error: " + refusal),
            ("program_file_read", {"path": nul}, opened(refusal)),
            ("taskset_import_csv", {"path": nul}, {"message": opened(refusal), "code": None}),
        ]:
            with self.subTest(cmd):
                self.assertEqual(self.h.call(cmd, args).get("err"), expected)
        self.assertEqual(self.h.events("zt://dfu"), [])

    def test_a_csv_whose_lines_end_in_cr_alone(self):
        path = self.path("mac.csv")
        with open(path, "wb") as f:
            f.write("\ufeffNo., モーター, タスク名\r1,0,回転,true\r2,0,指定時間待機,500\r".encode())
        self.assertEqual(self.h.call("taskset_import_csv", {"path": path}).get("ok"), {
            "steps": [{"type": "run", "forward": True, "led": None}, {"type": "wait", "ms": 500}],
            "settingsRows": [], "skipped": []})


if __name__ == "__main__":
    unittest.main()
