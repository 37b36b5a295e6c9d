"""firmware_check through pelmora-headless: the image size of an update package, or the exact text of
why a file cannot be used, for archives written by the test's own zip writer."""
import os
import struct
import tempfile
import unittest
import zlib

from harness import Headless

NOT_UPDATE = "VarnelMotor のファームウェア更新ファイル（.zip）ではありません"
REFUSAL = ("この更新ファイルにはブートローダーまたは SoftDevice が入っています。"
           "Pelmora で書き込めるのはモーターのファームウェアだけです")
READ_FAILED = "ファイルを読み込めませんでした: I/O error: "
MANIFEST = b'{"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}}'
INIT = bytes(range(16))
IMAGE = bytes(i & 0xFF for i in range(5000))


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def entry(name, content, method=8, data=None, crc=None):
    if data is None:
        data = deflate(content) if method == 8 else content
    return {"name": name.encode(), "size": len(content), "data": data, "method": method,
            "crc": zlib.crc32(content) if crc is None else crc}


def make_zip(entries):
    out, central = b"", b""
    for e in entries:
        offset = len(out)
        fields = (0, e["method"], 0, 0, e["crc"], len(e["data"]), e["size"], len(e["name"]), 0)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, *fields) + e["name"] + e["data"]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, e["method"], 0, 0, e["crc"],
                               len(e["data"]), e["size"], len(e["name"]), 0, 0, 0, 0, 0, offset) + e["name"]
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


def package(manifest=MANIFEST, init=None, image=None):
    return make_zip([entry("manifest.json", manifest), init or entry("app.dat", INIT), image or entry("app.bin", IMAGE)])


def gib_of_zeros():
    """About 1 MB of deflate data that inflates to 1 GiB: after a full flush every MiB of zeros
    compresses to the same bytes, so the stream is one block repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    return block * 1024 + c.flush()


class FirmwareCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.h = Headless()

    def tearDown(self):
        self.h.close()
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, path):
        return self.h.call("firmware_check", {"path": path}, timeout=30)

    def test_packages_and_their_refusals(self):
        half = deflate(IMAGE)
        cases = [
            ("canonical", package(), {"ok": {"size": 5000}}),
            ("white space after the manifest", package(MANIFEST + b" \t\r\n"), {"ok": {"size": 5000}}),
            ("image of 262144 bytes", package(image=entry("app.bin", bytes(262144))), {"ok": {"size": 262144}}),
            ("byte-order mark", package(b"\xef\xbb\xbf" + MANIFEST), {"err": NOT_UPDATE}),
            ("softdevice false", package(b'{"manifest":{"softdevice":false}}'), {"err": REFUSAL}),
            ("wrong CRC", package(image=entry("app.bin", IMAGE, crc=zlib.crc32(IMAGE) ^ 1)),
             {"err": READ_FAILED + "Invalid checksum"}),
            ("undecodable deflate data", package(image=entry("app.bin", IMAGE, data=b"\x07\x00\x00\x00")),
             {"err": READ_FAILED + "corrupt deflate stream"}),
            ("deflate data cut in half", package(image=entry("app.bin", IMAGE, data=half[:len(half) // 2])),
             {"err": READ_FAILED + "incomplete deflate stream"}),
            ("method 12", package(image=entry("app.bin", IMAGE, method=12)), {"err": NOT_UPDATE}),
            ("empty init packet beside a damaged image",
             package(init=entry("app.dat", b""), image=entry("app.bin", IMAGE, crc=0)),
             {"err": READ_FAILED + "Invalid checksum"}),
            ("not a zip", b"just text\n", {"err": NOT_UPDATE}),
            ("empty file", b"", {"err": NOT_UPDATE}),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                reply = self.check(self.write(name.replace(" ", "_") + ".zip", data))
                reply.pop("id")
                self.assertEqual(reply, expected)

    def test_files_that_cannot_be_read(self):
        missing = os.path.join(self.tmp.name, "missing.zip")
        self.assertEqual(self.check(missing)["err"], READ_FAILED + "No such file or directory (os error 2)")
        self.assertEqual(self.check(self.tmp.name)["err"], READ_FAILED + "Is a directory (os error 21)")
        self.assertEqual(self.h.call("firmware_check", {})["err"],
                         "invalid args `path` for command `firmware_check`: missing field `path`")

    def test_a_file_above_64_mib_is_refused_unread(self):
        path = os.path.join(self.tmp.name, "huge.zip")
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: costs no disk
        self.assertEqual(self.check(path)["err"], NOT_UPDATE)

    def test_an_image_inflating_to_a_gib_is_refused_with_memory_bounded(self):
        data = package(image=entry("app.bin", b"", data=gib_of_zeros(), crc=0))
        self.assertLess(len(data), 2 << 20)
        self.assertEqual(self.check(self.write("bomb.zip", data))["err"], NOT_UPDATE)
        with open(f"/proc/{self.h.proc.pid}/status") as f:
            peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak_kib, 256 * 1024, "the process held far more than the entry limit")
        # Still answering afterwards.
        self.assertEqual(self.check(self.write("good.zip", package()))["ok"], {"size": 5000})


if __name__ == "__main__":
    unittest.main()
