#!/usr/bin/env python3
"""Packs PNG files into an Apple .icns container (standard library only).

Usage: draw_icons.py icns OUT.icns TYPE=FILE.png [TYPE=FILE.png ...]

Layout: b'icns' + big-endian u32 total length, then for each entry a 4-byte
type code (e.g. ic07 = 128 px, ic08 = 256 px, ic09 = 512 px), a big-endian
u32 length that counts the 8-byte entry header, and the PNG bytes.
"""
import struct
import sys

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
EXPECTED_SIZE = {b"ic07": 128, b"ic08": 256, b"ic09": 512, b"ic10": 1024}


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != PNG_MAGIC or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def build_icns(entries: list[tuple[bytes, bytes]]) -> bytes:
    body = b""
    for kind, data in entries:
        if len(kind) != 4:
            raise ValueError(f"icns type must be 4 bytes: {kind!r}")
        want = EXPECTED_SIZE.get(kind)
        if want is not None and png_size(data) != (want, want):
            raise ValueError(f"{kind.decode()} needs a {want}x{want} PNG, got {png_size(data)}")
        body += kind + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main(argv: list[str]) -> int:
    if len(argv) < 4 or argv[1] != "icns":
        print(__doc__, file=sys.stderr)
        return 2
    entries = []
    for arg in argv[3:]:
        kind, _, path = arg.partition("=")
        with open(path, "rb") as f:
            entries.append((kind.encode("ascii"), f.read()))
    with open(argv[2], "wb") as f:
        f.write(build_icns(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
