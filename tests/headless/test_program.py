"""Block-program files and the nesting bound of argument records, through pelmora-headless."""
import json
import os
import resource
import stat
import subprocess
import tempfile
import unittest

from harness import BUILD, Headless, Lines

READ_FAILED = "ファイルを開けませんでした（{}）"
WRITE_FAILED = "ファイルに保存できませんでした（{}）"


class SizeLimitedHeadless(Headless):
    """pelmora-headless that may write no file larger than `limit` bytes: a write beyond it fails midway
    with EFBIG (SIGXFSZ stays ignored, as Python leaves it, instead of ending the process)."""

    def __init__(self, limit):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_dir = self.tmp.name

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.proc = subprocess.Popen([os.path.join(BUILD, "pelmora-headless"), "--data-dir", self.data_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     preexec_fn=limit_file_size, restore_signals=False)
        self.lines = Lines(self.proc.stdout)
        self.next_id = 1


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.close()
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class ProgramFiles(Base):
    def setUp(self):
        super().setUp()
        self.h = Headless()

    def test_texts_are_kept_byte_for_byte(self):
        p = self.path("p.json")
        text = "\ufeffa\r\nb"
        self.assertEqual(self.h.call("program_file_write", {"path": p, "text": text}), {"id": 1, "ok": None})
        self.assertEqual(self.get("p.json"), bytes.fromhex("EF BB BF 61 0D 0A 62"))
        self.assertEqual(self.h.call("program_file_read", {"path": p})["ok"], text)
        # Shorter text replaces the whole content; a final newline, NUL and Japanese stay as given.
        for text in ["[{\"id\":\"ブロック\"}]\n", "a\x00b", ""]:
            self.assertIn("ok", self.h.call("program_file_write", {"path": p, "text": text}))
            self.assertEqual(self.get("p.json"), text.encode())
            self.assertEqual(self.h.call("program_file_read", {"path": p})["ok"], text)

    def test_read_failures(self):
        folder = self.dir.name
        cases = [
            (self.put("sjis.txt", bytes.fromhex("82 A0")), "stream did not contain valid UTF-8"),
            # An overlong slash, a surrogate and a value above U+10FFFF are no UTF-8 either.
            (self.put("overlong.txt", b"a\xc0\xafb"), "stream did not contain valid UTF-8"),
            (self.put("surrogate.txt", b"\xed\xa0\x80"), "stream did not contain valid UTF-8"),
            (self.put("beyond.txt", b"\xf4\x90\x80\x80"), "stream did not contain valid UTF-8"),
            (self.path("missing"), "No such file or directory (os error 2)"),
            (folder, "Is a directory (os error 21)"),
            (self.path("p") + "\x00.json", "file name contained an unexpected NUL byte"),
        ]
        for path, error in cases:
            self.assertEqual(self.h.call("program_file_read", {"path": path})["err"], READ_FAILED.format(error), path)
        self.assertEqual(self.get("sjis.txt"), bytes.fromhex("82 A0"))

    def test_write_failures_touch_nothing(self):
        self.put("keep.txt", b"old")
        before = sorted(os.listdir(self.dir.name))
        cases = [
            ({"path": self.path("none/p.json"), "text": "x"}, WRITE_FAILED.format("No such file or directory (os error 2)")),
            ({"path": self.dir.name, "text": "x"}, WRITE_FAILED.format("Is a directory (os error 21)")),
            ({"path": self.path("keep.txt")},
             "invalid args `text` for command `program_file_write`: missing field `text`"),
            ({"path": self.path("keep.txt"), "text": 5},
             "invalid args `text` for command `program_file_write`: invalid type: integer `5`, expected a string"),
            ({"text": "x"}, "invalid args `path` for command `program_file_write`: missing field `path`"),
            ({"path": self.path("new.txt"), "text": None},
             "invalid args `text` for command `program_file_write`: invalid type: null, expected a string"),
        ]
        for args, error in cases:
            self.assertEqual(self.h.call("program_file_write", args)["err"], error, args)
        self.assertEqual(self.get("keep.txt"), b"old")
        self.assertEqual(sorted(os.listdir(self.dir.name)), before)

    def test_replacing_keeps_access_rights_and_links(self):
        real = self.put("real.txt", b"old")
        os.chmod(real, 0o640)
        os.symlink("real.txt", self.path("link.txt"))
        self.assertIn("ok", self.h.call("program_file_write", {"path": self.path("link.txt"), "text": "new"}))
        self.assertTrue(os.path.islink(self.path("link.txt")))
        self.assertEqual(self.get("real.txt"), b"new")
        self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["link.txt", "real.txt"])


class FailedWrite(Base):
    def test_a_write_that_fails_midway_leaves_the_previous_file(self):
        old = ("前のプログラム\r\n" * 20).encode()
        p = self.put("p.json", old)
        self.h = SizeLimitedHeadless(limit=64 * 1024)
        r = self.h.call("program_file_write", {"path": p, "text": "x" * (256 * 1024)})
        self.assertEqual(r["err"], WRITE_FAILED.format("File too large (os error 27)"))
        self.assertEqual(self.get("p.json"), old)
        self.assertEqual(os.listdir(self.dir.name), ["p.json"])
        # Within the limit the same file is replaced.
        self.assertIn("ok", self.h.call("program_file_write", {"path": p, "text": "new"}))
        self.assertEqual(self.get("p.json"), b"new")


class Nesting(Base):
    def deep(self, levels):
        return "[" * levels + "]" * levels

    def test_argument_records_nested_128_deep_are_refused_by_any_command(self):
        self.h = Headless()
        p = self.put("p.json", b"text")
        path = json.dumps(p)
        refusal = ("invalid args for command `program_file_read`: arrays and objects nested 128 levels deep "
                   "(at most 127 are read)")
        # The record is level 1: an ignored key holding 126 arrays makes 127 levels.
        self.h.write_line('{"id":"a","cmd":"program_file_read","args":{"path":%s,"x":%s}}' % (path, self.deep(126)))
        self.assertEqual(self.h.reply("a"), {"id": "a", "ok": "text"})
        self.h.write_line('{"id":"b","cmd":"program_file_read","args":{"path":%s,"x":%s}}' % (path, self.deep(127)))
        self.assertEqual(self.h.reply("b"), {"id": "b", "err": refusal})
        self.h.write_line('{"id":"c","cmd":"program_file_read","args":{"path":%s,"x":%s}}' % (path, self.deep(100000)))
        self.assertEqual(self.h.reply("c"), {"id": "c", "err": refusal})
        self.h.write_line('{"id":"d","cmd":"program_file_write","args":%s}' % self.deep(128))
        self.assertEqual(self.h.reply("d")["err"], refusal.replace("program_file_read", "program_file_write"))
        self.assertEqual(self.h.call("program_file_read", {"path": p})["ok"], "text")
        self.assertEqual(self.h.exit(), 0)


if __name__ == "__main__":
    unittest.main()
