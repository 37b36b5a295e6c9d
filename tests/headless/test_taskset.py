"""The task-set file commands through pelmora-headless: CSV export and import and the Python script
export, with every file in a temporary folder of the test's own."""
import ast
import json
import os
import resource
import signal
import subprocess
import tempfile
import unittest

from harness import BUILD, Lines

BOM = b"\xef\xbb\xbf"
HEADER = "No., モーター, タスク名, 引数1, 引数2, 引数3, 引数4, 引数5, 引数6, 引数7".encode()
CLOSING = "# 終了時のポートの後片付けは pyvarnel が自動で行います（モーターは送った命令を続けて実行します）"


class FilesOnlyHeadless:
    """pelmora-headless with no motor, optionally under a file-size limit."""

    def __init__(self, data_dir, file_size_limit=None):
        def limit():
            if file_size_limit is not None:
                # Ignored, the signal turns the oversized write into an error the program reports.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        self.proc = subprocess.Popen([os.path.join(BUILD, "pelmora-headless"), "--data-dir", data_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     preexec_fn=limit)
        self.lines = Lines(self.proc.stdout)
        self.next_id = 1

    def call(self, cmd, args):
        id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.lines.wait(lambda x: x.get("id") == id)[0]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.h = FilesOnlyHeadless(os.path.join(self.dir, "data"))

    def tearDown(self):
        self.h.close()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self):
        return sorted(n for n in os.listdir(self.dir) if n != "data")


class CsvExport(Base):
    def test_file_bytes(self):
        steps = [{"type": "memo", "text": "a,b\nc"}, {"type": "speed", "rpm": 10},
                 {"type": "raw", "bytes": [0x58, 0, 1]}, {"type": "wait", "ms": 500}]
        r = self.h.call("taskset_export_csv", {"path": self.path("out.csv"), "steps": steps, "settingsRows": []})
        self.assertEqual(r, {"id": r["id"], "ok": None})
        lines = [HEADER, "MEMO,a，b c".encode(), "1,0,スピード設定,10".encode(), b"RAW,58 00 01",
                 "3,0,指定時間待機,500".encode()]
        self.assertEqual(self.get("out.csv"), BOM + b"".join(l + b"\r\n" for l in lines))

    def test_refused_steps_create_no_file(self):
        prefix = "invalid args `steps` for command `taskset_export_csv`: "
        cases = [
            ([{"type": "jump"}], "unknown variant `jump`, expected one of `memo`, `speed`, `run`, `move`, `stop`, "
                                 "`led`, `acc`, `dec`, `maxTorque`, `presetPosition`, `wait`, `waitInput`, `output`, "
                                 "`radioTx`, `radioRx`, `playMotion`, `raw`"),
            ([{"type": "wait", "ms": 1.5}], "invalid type: floating point `1.5`, expected u32"),
            ([{"type": "led", "led": None}], "invalid type: null, expected struct Led"),
        ]
        for steps, message in cases:
            r = self.h.call("taskset_export_csv", {"path": self.path("out.csv"), "steps": steps, "settingsRows": []})
            self.assertEqual(r.get("err"), prefix + message)
        self.assertEqual(self.files(), [])


class CsvImport(Base):
    def test_tolerant_reading(self):
        lines = ["No.,x", ",, ,", "1,0,回転,TRUE", "1,0,回転,yes", "3,0,停止,-1,False", "2,0,LEDランプ,1,Red",
                 "無線,1,2,,,", "4,0,デジタル出力,0,4,255,0300", "MEMO, x ,y, ,"]
        self.put("in.csv", BOM + BOM + "".join(l + "\r\n" for l in lines).encode())
        r = self.h.call("taskset_import_csv", {"path": self.path("in.csv")})
        self.assertEqual(r["ok"], {
            "steps": [{"type": "run", "forward": True, "led": None},
                      {"type": "stop", "kind": "disable", "led": None},
                      {"type": "led", "led": {"state": 1, "r": 255, "g": 0, "b": 0}},
                      {"type": "output", "pin0": 0, "state0": 4, "pin1": 255, "state1": 0, "pulseMs": 300},
                      {"type": "memo", "text": " x ,y"}],
            "settingsRows": ["無線,1,2"],
            "skipped": [[4, "1,0,回転,yes"]]})

    def test_files_that_cannot_be_read(self):
        self.put("sjis.csv", b"\x82\xa0")
        self.put("junk.csv", b"a\r\nb\r\n")
        cases = [
            ("missing.csv", "ファイルを開けませんでした（No such file or directory (os error 2)）"),
            ("sjis.csv", "ファイルを開けませんでした（stream did not contain valid UTF-8）"),
            ("junk.csv", "Pelmora のタスクの CSV ではないようです（読み込めるタスクがありません）"),
        ]
        for name, message in cases:
            r = self.h.call("taskset_import_csv", {"path": self.path(name)})
            self.assertEqual(r.get("err"), {"message": message, "code": None}, name)


class PythonExport(Base):
    def test_script_lines(self):
        steps = [{"type": "speed", "rpm": 10}, {"type": "move", "relative": True, "deg": 90, "wait": True}]
        r = self.h.call("taskset_export_python", {"path": self.path("s.py"), "steps": steps, "name": "",
                                                  "port": "/dev/ttyACM0", "record": None})
        self.assertEqual(r["ok"], None)
        text = self.get("s.py").decode()
        self.assertTrue(text.endswith("\n") and "\r" not in text)
        lines = text.split("\n")[:-1]
        self.assertEqual(lines[0], "# Pelmora タスクセット「（名前なし）」から生成したスクリプト（pyvarnel_motor 用）")
        self.assertEqual(lines[9:], ["# 1. スピード 10 rpm", "dev.set_speed(utils.rpm2rad_per_sec(10))", "",
                                     "# 2. 位置（相対 90°・到着まで待つ）", "dev.enable_action_task()",
                                     "dev.move_by_dist_wait(utils.deg2rad(90))", "", CLOSING])

    def test_name_and_port_stay_data(self):
        r = self.h.call("taskset_export_python", {"path": self.path("s.py"), "steps": [], "name": "a\nimport os",
                                                  "port": 'x"\\\nimport os'})
        self.assertEqual(r["ok"], None)
        source = self.get("s.py").decode()
        self.assertEqual(len(source.split("\n")), 11)
        # The script compiles, and its only statements are the import and the two assignments.
        tree = ast.parse(source)
        self.assertEqual([type(n).__name__ for n in tree.body], ["ImportFrom", "Assign", "Assign"])
        self.assertEqual(tree.body[1].value.value, "x\\import os")


    def test_every_script_python_reads_whatever_the_name_the_port_and_a_memo_hold(self):
        # Python reads a script as running it would: from its bytes, where the first line may declare
        # the file's encoding. A character a line cannot hold is replaced by a blank in a comment and
        # left out of the port's literal, as line breaks are.
        texts = [("NUL", "a\0b"), ("CR", "a\rb"), ("LF", "a\nb"), ("CR LF", "a\r\nb"), ("form feed", "a\fb"),
                 ("vertical tab", "a\vb"), ("escape", "a\x1bb"), ("DEL", "a\x7fb"), ("U+0085", "a\u0085b"),
                 ("U+2028", "a\u2028b"), ("U+2029", "a\u2029b"), ("byte-order mark", "\ufeffa"),
                 ("every control character", "".join(map(chr, range(32)))),
                 ("quote and backslash", 'a"\\'),
                 ("encoding it cannot read", "coding:ascii"), ("unknown encoding", "x coding= nope"),
                 ("another encoding", "-*- coding: latin-1 -*-"), ("declared twice", "coding:utf-8 coding=ascii")]
        for what, text in texts:
            for place in ["name", "port", "memo"]:
                with self.subTest(what=what, place=place):
                    args = {"name": "n", "port": "ポート", "steps": [{"type": "memo", "text": "m"},
                                                                      {"type": "wait", "ms": 5}]}
                    if place == "memo":
                        args["steps"][0]["text"] = text
                    else:
                        args[place] = text
                    r = self.h.call("taskset_export_python", {"path": self.path("s.py"), **args})
                    self.assertEqual(r.get("ok", r), None)
                    source = self.get("s.py")
                    tree = ast.parse(source)
                    self.assertEqual([type(n).__name__ for n in tree.body], ["ImportFrom", "Assign", "Assign", "Expr"])
                    port = "".join(c for c in args["port"] if c not in '"\r\n\0')
                    self.assertEqual(tree.body[1].value.value, port)
                    self.assertEqual(len(source.split(b"\n")), 16, source)
        blanks = [("a\0b", "a b"), ("\0", " "), ("coding:ascii", "coding ascii"),
                  ("x coding= nope", "x coding  nope"), ("coding=utf-8 coding:ascii", "coding utf-8 coding ascii")]
        for text, shown in blanks:
            r = self.h.call("taskset_export_python", {"path": self.path("s.py"), "name": text, "port": "p",
                                                      "steps": [{"type": "memo", "text": text}]})
            self.assertEqual(r.get("ok", r), None)
            lines = self.get("s.py").decode().split("\n")
            self.assertEqual(lines[0], f"# Pelmora タスクセット「{shown}」から生成したスクリプト（pyvarnel_motor 用）")
            # Only the first line can declare an encoding: a memo keeps its text, but for a NUL.
            self.assertEqual(lines[9], "# メモ: " + text.replace("\0", " "))


class SavesThatFailMidway(unittest.TestCase):
    """Under a file-size limit the write fails after part of the file; the previous one stays."""

    def test_previous_file_is_kept(self):
        with tempfile.TemporaryDirectory() as d:
            h = FilesOnlyHeadless(os.path.join(d, "data"), file_size_limit=4096)
            try:
                many = [{"type": "wait", "ms": 1000}] * 2000
                for cmd, name, args in [
                    ("taskset_export_csv", "keep.csv", {"steps": many, "settingsRows": []}),
                    ("taskset_export_python", "keep.py", {"steps": many, "name": "n", "port": "p"}),
                ]:
                    previous = b"previous content\r\n" * 100
                    with open(os.path.join(d, name), "wb") as f:
                        f.write(previous)
                    r = h.call(cmd, {"path": os.path.join(d, name), **args})
                    self.assertEqual(r.get("err"), {
                        "message": "ファイルに保存できませんでした（File too large (os error 27)）。"
                                   "ほかのアプリで開いていないか確認してください", "code": None})
                    with open(os.path.join(d, name), "rb") as f:
                        self.assertEqual(f.read(), previous)
                self.assertEqual(sorted(n for n in os.listdir(d) if n != "data"), ["keep.csv", "keep.py"])
            finally:
                h.close()


if __name__ == "__main__":
    unittest.main()
