#!/usr/bin/env python3
"""Builds the sqlr wheel from this folder and a built libsqlr.so.0, offline.

    python3 build_wheel.py LIBRARY OUT_DIR

Writes OUT_DIR/sqlr-VERSION-py3-none-manylinux_X_Y_ARCH.whl and prints
its path. VERSION is the library's own (sqlr_version(), or include/sqlr.h's
for a library of another architecture than this machine's); X_Y is the
newest GLIBC version the shared object needs, read from its ELF version
needs, so pip installs it exactly where the C library is new enough; ARCH
(x86_64 or aarch64) is the object's machine. At glibc 2.17 the wheel also
carries that level's older name, manylinux2014, for pip before 20.3. A wheel is a zip
archive with METADATA, WHEEL and RECORD (sha256 of every file) under
sqlr-VERSION.dist-info/: the standard library writes it, with no build tool
and no network.
"""

import base64
import ctypes
import hashlib
import os
import platform
import re
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHT_GNU_VERNEED = 0x6FFFFFFE
# ELF e_machine values, by their name in wheel platform tags.
MACHINES = {62: "x86_64", 183: "aarch64"}

SUMMARY = "Open existing SQLite database files and inspect them under firm limits"


def elf_data(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit("%s: not a 64-bit little-endian ELF file" % path)
    return data


def machine(path):
    """The wheel tag's name for the architecture of an ELF64 object."""
    e_machine, = struct.unpack_from("<H", elf_data(path), 0x12)
    if e_machine not in MACHINES:
        raise SystemExit("%s: ELF machine %d has no wheel tag here" % (path, e_machine))
    return MACHINES[e_machine]


def library_version(path):
    """sqlr_version() of the library where this machine can load it, else the header's."""
    if machine(path) == platform.machine():
        version = ctypes.CDLL(os.path.abspath(path)).sqlr_version
        version.restype = ctypes.c_char_p
        return version().decode("ascii")
    header = os.path.join(HERE, "..", "..", "include", "sqlr.h")
    with open(header, encoding="ascii") as f:
        m = re.search(r'^#define SQLR_VERSION_STRING "([^"]+)"', f.read(), re.M)
    if not m:
        raise SystemExit("%s: no SQLR_VERSION_STRING" % header)
    return m.group(1)


def glibc_needed(path):
    """The GLIBC_x.y versions an ELF64 little-endian shared object needs, as (x, y)."""
    data = elf_data(path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    found = set()
    for _, sh_type, _, _, offset, _, link, info, _, _ in sections:
        if sh_type != SHT_GNU_VERNEED:
            continue
        strtab = sections[link][4]

        def name(at):
            end = data.index(b"\0", strtab + at)
            return data[strtab + at:end].decode("ascii")

        entry = offset
        for _ in range(info):
            _, cnt, _, aux, nxt = struct.unpack_from("<HHIII", data, entry)
            a = entry + aux
            for _ in range(cnt):
                _, _, _, vna_name, vna_next = struct.unpack_from("<IHHII", data, a)
                m = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", name(vna_name))
                if m:
                    found.add((int(m.group(1)), int(m.group(2))))
                a += vna_next
            if not nxt:
                break
            entry += nxt
    return found


def record_line(arcname, payload):
    digest = base64.urlsafe_b64encode(hashlib.sha256(payload).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(payload))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    lib, out = argv[1], argv[2]
    version = library_version(lib)
    needed = glibc_needed(lib)
    if not needed:
        raise SystemExit("%s needs no GLIBC version: not the library?" % lib)
    major, minor = max(needed)
    arch = machine(lib)
    platforms = ["manylinux_%d_%d_%s" % (major, minor, arch)]
    if (major, minor) == (2, 17):
        platforms.append("manylinux2014_%s" % arch)
    tags = ["py3-none-" + p for p in platforms]
    tag = "py3-none-" + ".".join(platforms)
    dist = "sqlr-%s.dist-info" % version

    files = []
    pkg = os.path.join(HERE, "sqlr")
    for name in sorted(os.listdir(pkg)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(pkg, name), "rb") as f:
                files.append(("sqlr/" + name, f.read(), 0o644))
    files.append(("sqlr/_version.py", ("version = %r\n" % version).encode(), 0o644))
    with open(lib, "rb") as f:
        files.append(("sqlr/libsqlr.so.0", f.read(), 0o755))
    readme = "The Python binding of sqlr: see the package's docstrings.\n"
    files.append((dist + "/METADATA", (
        "Metadata-Version: 2.1\nName: sqlr\nVersion: %s\nSummary: %s\n"
        "Requires-Python: >=3.8\nDescription-Content-Type: text/plain\n\n%s"
        % (version, SUMMARY, readme)).encode(), 0o644))
    files.append((dist + "/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: sqlr build_wheel.py\nRoot-Is-Purelib: false\n"
        + "".join("Tag: %s\n" % t for t in tags)).encode(), 0o644))
    files.append((dist + "/top_level.txt", b"sqlr\n", 0o644))
    record = "\n".join(record_line(n, p) for n, p, _ in files) + "\n%s/RECORD,,\n" % dist

    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "sqlr-%s-%s.whl" % (version, tag))
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for n, payload, mode in files + [(dist + "/RECORD", record.encode(), 0o644)]:
            # Fixed times, so the same inputs give the same wheel.
            info = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, payload)
    os.replace(tmp, path)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
