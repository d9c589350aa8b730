#!/usr/bin/env python3
"""quibrel's benchmark: scan and extraction speed against the machine's own
limits (cat), measured side by side in one run.

    python3 bench/run.py [--runs 9] [--work /tmp/quibrel-bench] [--no-literal]

It builds quibrel and the baseline in build-bench/, generates the images in the
work directory (random filler in 2048-byte sectors, streams made from the
bundled sample's streams), warms the page cache, runs every command of a
workload in turn, --runs times, and prints medians, ratios and peak resident
memory. Nothing here runs in CI.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTOR = 2048
START, END = b"\x00\x00\x01\xba", b"\x00\x00\x01\xb9"
MiB = 1 << 20
TINY_STREAMS = 100_000
GiB = 1 << 30


def build(build_dir):
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "ensure-packages.sh"),
                    "/usr/bin/time:time", "cmake:cmake", "g++:g++"], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUIBREL_TESTS=OFF", "-DQUIBREL_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "quibrel"), os.path.join(build_dir, "bench", "literal_scan"),
            os.path.join(build_dir, "quibrel-insert"),
            os.path.join(build_dir, "bench", "floor_extract"),
            os.path.join(build_dir, "quibrel-info"))


def sample_streams():
    """The program streams of the bundled sample, each without its end code."""
    data = open(os.path.join(ROOT, "samples", "disc.img"), "rb").read()
    streams, at = [], 0
    while True:
        s = data.find(START, at)
        while s != -1 and s % 4:
            s = data.find(START, s + 1)
        if s == -1:
            return streams
        e = data.find(END, s)
        while e % 4:
            e = data.find(END, e + 1)
        streams.append(data[s:e])
        at = e + 4


def long_stream(packs, size):
    """A program stream of about `size` bytes: the sample's packs repeated."""
    body = packs * max(1, size // len(packs))
    return body + END


def clean_filler(rng, length):
    """Random bytes in which no group holds either code."""
    data = bytearray(rng.randbytes(length))
    for code in (START, END):
        at = data.find(code)
        while at != -1:
            if at % 4 == 0:
                data[at] = 0xFF
            at = data.find(code, at + 1)
    return data


def write_image(path, length, streams_at, rng):
    """Writes `length` bytes of filler with the given streams at their offsets."""
    with open(path, "wb") as f:
        pos = 0
        for offset, stream in streams_at + [(length, b"")]:
            while pos < offset:
                n = min(64 * MiB, offset - pos)
                f.write(clean_filler(rng, n))
                pos += n
            f.write(stream)
            pos += len(stream)


def iso_record(name, lba, size, directory=False):
    """One ISO 9660 directory record (both byte orders, no date)."""
    ident = name.encode()
    r = bytearray(33 + len(ident) + (1 - len(ident) % 2))
    r[0] = len(r)
    r[2:10] = lba.to_bytes(4, "little") + lba.to_bytes(4, "big")
    r[10:18] = size.to_bytes(4, "little") + size.to_bytes(4, "big")
    r[25] = 2 if directory else 0
    r[28:32] = (1).to_bytes(2, "little") + (1).to_bytes(2, "big")
    r[32] = len(ident)
    r[33:33 + len(ident)] = ident
    return bytes(r)


def write_iso(path, length, streams_at, data_files, rng):
    """An image of `length` bytes in the shape of a game disc's ISO 9660 file
    system: one file per stream, `data_files` ((offset, size) of random game
    data, no code on a group) between them, all in the root directory."""
    files = [(f"MOVIE{k:03d}.PSS;1", at, len(s)) for k, (at, s) in enumerate(streams_at)]
    files += [(f"D{k:05d}.BIN;1", at, size) for k, (at, size) in enumerate(data_files)]
    files.sort(key=lambda f: f[1])
    def dots(size):
        return iso_record("\0", 18, size, True) + iso_record("\1", 18, size, True)
    sectors, current = [], bytearray(dots(0))
    for name, at, size in files:
        r = iso_record(name, at // SECTOR, size)
        if len(current) + len(r) > SECTOR:
            sectors.append(bytes(current) + bytes(SECTOR - len(current)))
            current = bytearray()
        current += r
    sectors.append(bytes(current) + bytes(SECTOR - len(current)))
    root_size = len(sectors) * SECTOR
    sectors[0] = dots(root_size) + sectors[0][len(dots(0)):]
    assert 18 + len(sectors) <= files[0][1] // SECTOR
    pvd = bytearray(SECTOR)
    pvd[0:6] = b"\x01CD001"
    pvd[128:130] = (SECTOR).to_bytes(2, "little")
    root = iso_record("\0", 18, root_size, True)
    pvd[156:156 + len(root)] = root
    end = bytearray(SECTOR)
    end[0:6] = b"\xffCD001"
    write_image(path, length, [(16 * SECTOR, bytes(pvd) + bytes(end) + b"".join(sectors))]
                + streams_at, rng)


def make_images(work, sizes):
    rng = random.Random(7)
    packs = sample_streams()
    images = {}
    scan = os.path.join(work, "scan.img")
    if not os.path.exists(scan):
        streams = [(k * sizes["scan"] // 5 // SECTOR * SECTOR, long_stream(packs[k % 2], 2 * MiB))
                   for k in range(1, 5)]
        write_image(scan, sizes["scan"], streams, rng)
    images["scan"] = scan

    extract = os.path.join(work, "extract.img")
    if not os.path.exists(extract):
        streams, at = [], 0
        while at < sizes["extract"] - 9 * MiB:
            s = long_stream(packs[len(streams) % 2], 8 * MiB)
            streams.append((at, s))
            at += (len(s) + SECTOR - 1) // SECTOR * SECTOR
        write_image(extract, sizes["extract"], streams, rng)
    images["extract"] = extract

    real = os.path.join(work, "extract570.img")
    if not os.path.exists(real):
        streams, at = [], 0
        while at < sizes["extract"] - MiB:
            s = long_stream(packs[len(streams) % 2], 570 * 1000)
            streams.append((at, s))
            at += (len(s) + SECTOR - 1) // SECTOR * SECTOR
        write_image(real, sizes["extract"], streams, rng)
    images["extract570"] = real

    # The scan workload as a disc: one file per stream, a data file between
    # each two, and a variant with 10,000 small data files as well.
    for name, small in (("scan-iso", 0), ("scan-iso-10k", 10_000)):
        iso = os.path.join(work, name + ".img")
        if not os.path.exists(iso):
            streams = [(k * sizes["scan"] // 5 // SECTOR * SECTOR,
                        long_stream(packs[k % 2], 2 * MiB)) for k in range(1, 5)]
            data = [(at + 4 * MiB, 64 * MiB) for at, _ in streams]
            data += [(MiB + k * 4 * 1024, 4 * 1024) for k in range(small)]
            write_iso(iso, sizes["scan"], streams, data, rng)
        images[name] = iso

    tiny = os.path.join(work, "tiny.img")
    if not os.path.exists(tiny):
        with open(tiny, "wb") as f:
            for k in range(TINY_STREAMS):
                body = bytes(clean_filler(rng, SECTOR - 8)) if k < 64 else body
                f.write(START + body + END)
    images["tiny"] = tiny

    # Sparse reads are slow on disk file systems; tmpfs serves holes fast.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else work
    sparse = os.path.join(shm, "quibrel-bench-sparse.img")
    if not os.path.exists(sparse):
        with open(sparse, "wb") as f:
            f.truncate(5 * GiB)
            for offset in (3 * GiB, 4 * GiB + 4096):
                f.seek(offset)
                f.write(long_stream(packs[0], 2 * MiB))
    images["sparse"] = sparse
    return images


def run_once(command, cwd):
    """Wall seconds and peak resident KiB of one run. /usr/bin/time reports the
    peak of a process it started itself, free of this script's own memory."""
    report = os.path.join(cwd, "..", "time.txt")
    # Write back what earlier runs left dirty, so no run pays for another.
    os.sync()
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, "sh", "-c", command],
                          cwd=cwd, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed: {command}")
    return wall, int(open(report).read().split()[-1])


def compare(title, commands, cwd, runs, fresh=False):
    """Runs the commands in turn, `runs` rounds after one warm-up round. With
    `fresh`, each run starts in an empty directory (emptied outside the timed
    part); otherwise it writes over what the previous round left."""
    print(f"\n== {title}")
    times = {name: [] for name, _ in commands}
    peak = {name: 0 for name, _ in commands}
    dirs = {}
    for k, (name, _) in enumerate(commands):
        dirs[name] = os.path.join(cwd, str(k))
        os.makedirs(dirs[name], exist_ok=True)
    for round_ in range(runs + 1):
        for name, command in commands:
            if fresh:
                shutil.rmtree(dirs[name])
                os.makedirs(dirs[name])
            wall, rss = run_once(command, dirs[name])
            if round_ > 0:
                times[name].append(wall)
                peak[name] = max(peak[name], rss)
    base = statistics.median(times[commands[0][0]])
    for name, _ in commands:
        med = statistics.median(times[name])
        print(f"  {name:<34} median {med:8.3f} s  (min {min(times[name]):.3f}, "
              f"max {max(times[name]):.3f})  peak RSS {peak[name] / 1024:6.1f} MiB")
    for name, _ in commands[1:]:
        other = statistics.median(times[name])
        print(f"  quibrel takes {base / other:6.3f} times as long as {name}"
              f" ({other / base:.1f} times as fast); fastest runs: "
              f"{min(times[commands[0][0]]) / min(times[name]):.3f}")
    for name in dirs:
        shutil.rmtree(dirs[name])
    return times, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--work", default="/tmp/quibrel-bench")
    ap.add_argument("--scan-mib", type=int, default=1024)
    ap.add_argument("--extract-mib", type=int, default=512)
    ap.add_argument("--no-literal", action="store_true", help="skip the slow baseline")
    ap.add_argument("--only", choices=["files", "mux", "raw", "hardsub"],
                    help="run one workload alone")
    ap.add_argument("--hardsub-seconds", type=int, default=30,
                    help="the hardsub workload's movie length")
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    quibrel, literal, insert, floor, info = build(os.path.join(ROOT, "build-bench"))
    if args.only == "hardsub":
        bench_hardsubs(os.path.join(os.path.dirname(quibrel), "quibrel-hardsub"), args.work,
                       min(args.runs, 5), args.hardsub_seconds)
        return
    images = make_images(args.work, {"scan": args.scan_mib * MiB, "extract": args.extract_mib * MiB})
    out = os.path.join(args.work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name in ("scan", "extract", "extract570", "tiny", "scan-iso", "scan-iso-10k"):
        subprocess.run(["cat", images[name]], stdout=subprocess.DEVNULL, check=True)

    print(f"quibrel benchmark, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          f"{os.uname().sysname} {os.uname().release}, images in {args.work}")
    if args.only in (None, "files"):
        bench_files(quibrel, images, out, args.runs)
    if args.only in (None, "mux"):
        bench_mux(os.path.join(os.path.dirname(quibrel), "quibrel-mux"), info, args.work, out,
                  args.runs)
    if args.only in (None, "raw"):
        bench_raw(quibrel, insert, images, args.work, out, args.runs)
    if args.only is not None:
        return
    for name, limit in (("scan", "cat IMAGE > /dev/null"), ("extract", "cat IMAGE > copy"),
                        ("extract570", "cat IMAGE > copy")):
        image = images[name]
        cmds = [("quibrel", f"{quibrel} {image}")]
        if name == "scan":
            cmds.append((limit, f"cat {image} > /dev/null"))
        else:
            cmds.append((limit, f"cat {image} > copy"))
            # The same work on one thread (the pipeline's test switch).
            cmds.append(("quibrel, one thread", f"QUIBREL_PIPELINE=off {quibrel} {image}"))
        if not args.no_literal and name != "extract570":
            cmds.append(("4-byte reads (literal design)", f"{literal} {image}"))
        size = os.path.getsize(image) // MiB
        what = {"scan": "scan", "extract": "extract, 8 MiB streams",
                "extract570": "extract, 570 KB real streams"}[name]
        compare(f"{what}: {size} MiB image", cmds, out, args.runs)
        if name != "scan":
            compare(f"{what}: {size} MiB image, into empty directories", cmds[:3], out, args.runs,
                    fresh=True)

    for fresh in (False, True):
        times, _ = compare(f"extract, {TINY_STREAMS:,} tiny streams of 2048 bytes"
                           + (", into empty directories" if fresh else ""),
                           [("quibrel", f"{quibrel} {images['tiny']}"),
                            ("quibrel, one thread", f"QUIBREL_PIPELINE=off {quibrel} {images['tiny']}"),
                            ("floor (open, write, close)", f"{floor} {images['tiny']}"),
                            ("floor keeping the promises",
                             f"{floor} {images['tiny']} --promises")],
                           out, args.runs, fresh=fresh)
        for name, runs in times.items():
            print(f"  {name:<34} {statistics.median(runs) / TINY_STREAMS * 1e6:6.1f} us a stream")

    bench_shared_blocks(quibrel, args.runs)

    # Memory at 1,000,000 streams: streams of 16 bytes, into a folder in
    # memory (1,000,000 files of a disk folder take minutes to delete).
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else out
    million = os.path.join(shm, "quibrel-bench-million")
    shutil.rmtree(million, ignore_errors=True)
    os.makedirs(os.path.join(million, "out"))
    with open(os.path.join(million, "tiny.img"), "wb") as f:
        f.write((START + b"Z" * 8 + END) * 1000000)
    wall, rss = run_once(f"{quibrel} ../tiny.img", os.path.join(million, "out"))
    print(f"\n== 1,000,000 streams of 16 bytes: {wall:.2f} s, peak RSS {rss / 1024:.1f} MiB")
    shutil.rmtree(million)

    sparse_out = os.path.join(out, "sparse")
    os.makedirs(sparse_out)
    wall, rss = run_once(f"{quibrel} {images['sparse']}", sparse_out)
    print(f"\n== 5 GiB sparse image: {wall:.3f} s, peak RSS {rss / 1024:.1f} MiB")
    shutil.rmtree(out)
    os.makedirs(out)
    bench_insert(quibrel, insert, images, out, args.runs)
    shutil.rmtree(out)
    bench_info(info, images, args.runs)
    bench_hardsubs(os.path.join(os.path.dirname(quibrel), "quibrel-hardsub"), args.work,
                   min(args.runs, 5), args.hardsub_seconds)


def bench_shared_blocks(quibrel, runs):
    """Extraction on a file system that shares blocks (XFS, reflink=1, on a
    loop device made here): against reading the image, and the free space
    the extracted files take. Needs root."""
    print("\n== extract on XFS with reflink, 512 MiB of 8 MiB streams on 4 KiB boundaries")
    if os.geteuid() != 0:
        print("  skipped: needs root (a loop mount)")
        return
    if shutil.which("mkfs.xfs") is None:
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "ensure-packages.sh"),
                        "mkfs.xfs:xfsprogs"], check=False)
    if shutil.which("mkfs.xfs") is None:
        print("  skipped: no mkfs.xfs (xfsprogs)")
        return
    place = "/tmp/quibrel-bench-xfs"
    backing, mnt = place + ".img", place + ".mnt"
    subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
    with open(backing, "wb") as f:
        f.truncate(3 * GiB)
    os.makedirs(mnt, exist_ok=True)
    made = subprocess.run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", backing])
    mounted = made.returncode == 0 and subprocess.run(["mount", "-o", "loop", backing, mnt]).returncode == 0
    if not mounted:
        print("  skipped: mkfs.xfs or the loop mount was refused")
        os.remove(backing)
        return
    try:
        rng = random.Random(11)
        body = bytes(clean_filler(rng, 8 * MiB - 8))
        image = os.path.join(mnt, "image")
        with open(image, "wb") as f:
            at = 0
            while at < 512 * MiB - 9 * MiB:
                f.seek(at)
                f.write(START + body + END)
                at += 8 * MiB + 4096
            f.truncate(512 * MiB)
        subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
        work = os.path.join(mnt, "runs")
        os.makedirs(work)
        compare("  the same, timed", [("quibrel", f"{quibrel} {image}"),
                                      ("cat IMAGE > /dev/null", f"cat {image} > /dev/null"),
                                      ("cat IMAGE > copy", f"cat {image} > copy")], work, runs)
        used = lambda: shutil.disk_usage(mnt).used
        one = os.path.join(mnt, "one")
        os.makedirs(one)
        os.sync()
        before = used()
        subprocess.run([quibrel, image], cwd=one, check=True)
        os.sync()
        extracted = sum(os.path.getsize(os.path.join(one, n)) for n in os.listdir(one)
                        if n.endswith(".pss"))
        grown = used() - before
        print(f"  free space used: {grown / MiB:.2f} MiB for {extracted / MiB:.0f} MiB extracted"
              f" ({100 * grown / extracted:.2f} %)")
    finally:
        subprocess.run(["umount", mnt])
        os.remove(backing)


def bench_files(quibrel, images, out, runs):
    """quibrel --files against the byte scan and cat, on the scan workload
    made a disc: the tree is read first, and pieces bound the streams."""
    for name, what in (("scan-iso", "4 movie files, data files between"),
                       ("scan-iso-10k", "and 10,000 small data files")):
        image = images[name]
        compare(f"scan by files: {os.path.getsize(image) // MiB} MiB disc, {what}",
                [("quibrel --files", f"{quibrel} --files {image}"),
                 ("quibrel (byte scan)", f"{quibrel} {image}"),
                 ("cat IMAGE > /dev/null", f"cat {image} > /dev/null")], out, runs)


def bench_mux(mux, info, work, out, runs):
    """quibrel-mux on a page-cached ORIGINAL of about 100 MiB (MPEG-2 at 8
    Mbit/s with AC-3, as ffmpeg makes it) and a NEWVIDEO of about 80 % of its
    video, against cat of both into a copy; and its peak memory. Then the
    video budget of that stream as a slot of an image, which reads the slot
    whole, against cat of its bytes."""
    original = os.path.join(work, "mux-original.vob")
    newvideo = os.path.join(work, "mux-new.m2v")
    if not os.path.exists(newvideo):
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "ensure-packages.sh"), "ffmpeg:ffmpeg"],
                       check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=720x480:rate=30000/1001", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "128", "-c:v", "mpeg2video",
                        "-b:v", "8000k", "-maxrate", "8000k", "-bufsize", "1835k", "-c:a", "ac3",
                        "-b:a", "192k", "-f", "vob", "-muxrate", "10080k", original], check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", original, "-an", "-c:v",
                        "mpeg2video", "-b:v", "6400k", "-maxrate", "6400k", "-bufsize", "1835k",
                        "-f", "mpeg2video", newvideo], check=True)
    subprocess.run(["cat", original, newvideo], stdout=subprocess.DEVNULL, check=True)
    size = (os.path.getsize(original) + os.path.getsize(newvideo)) // MiB
    compare(f"quibrel-mux: {os.path.getsize(original) // MiB} MiB ORIGINAL, "
            f"{os.path.getsize(newvideo) // MiB} MiB NEWVIDEO ({size} MiB read)",
            [("quibrel-mux", f"{mux} {original} {newvideo} -o out.pss"),
             ("cat ORIGINAL NEWVIDEO > copy", f"cat {original} {newvideo} > copy")], out, runs)
    # The stream as the one slot of an image (the image is the stream itself).
    image = os.path.join(work, "slot.img")
    if not os.path.exists(image):
        os.symlink(original, image)
    size = os.path.getsize(original)
    with open(image + ".pos", "w") as f:
        f.write(f"#\n#\n#\n00000000.pss 0 {size} {size}\n")
    compare(f"quibrel-info IMAGE NAME: the video budget of a {size // MiB} MiB slot",
            [("quibrel-info IMAGE 00000000.pss", f"{info} {image} 00000000.pss"),
             ("cat of the slot", f"cat {original} > /dev/null")], out, runs)


def bench_raw(quibrel, insert, images, work, out, runs):
    """Raw CD images (BIN): the extraction workload of 570 KB streams and a
    scan of 512 MiB, written as Mode 2 Form 1 sectors, against cat; and an
    in-place insert of one 8 MiB slot into a BIN against the same on its ISO."""
    make_raw = os.path.join(os.path.dirname(quibrel), "bench", "make_raw")
    bins = {}
    scan_cut = os.path.join(work, "scan-512.img")
    if not os.path.exists(scan_cut):
        with open(images["scan"], "rb") as f, open(scan_cut, "wb") as g:
            g.write(f.read(512 * MiB))
    for name, cooked in (("extract570", images["extract570"]), ("scan", scan_cut),
                         ("extract", images["extract"])):
        raw = os.path.join(work, name + ".bin")
        if not os.path.exists(raw):
            subprocess.run([make_raw, cooked, raw], check=True)
        subprocess.run(["cat", raw], stdout=subprocess.DEVNULL, check=True)
        bins[name] = raw
    raw = bins["extract570"]
    compare(f"raw BIN (Mode 2 Form 1): extract 570 KB streams, {os.path.getsize(raw) // MiB} MiB "
            "BIN, into empty directories",
            [("quibrel game.bin", f"{quibrel} {raw}"),
             ("cat game.bin > copy", f"cat {raw} > copy"),
             ("quibrel game.iso (its ISO)", f"{quibrel} {images['extract570']}")],
            out, runs, fresh=True)
    raw = bins["scan"]
    compare(f"raw BIN (Mode 2 Form 1): scan, {os.path.getsize(raw) // MiB} MiB BIN, 2 streams",
            [("quibrel game.bin", f"{quibrel} {raw}"),
             ("cat game.bin > /dev/null", f"cat {raw} > /dev/null"),
             ("quibrel game.iso (its ISO)", f"{quibrel} {scan_cut}")], out, runs)

    # In place: the first 8 MiB stream, edited two ways, put back in turn
    # (each run writes both, so that neither is ever unchanged).
    place = os.path.join(out, "raw-insert")
    os.makedirs(place)
    for kind, image in (("bin", bins["extract"]), ("iso", images["extract"])):
        d = os.path.join(place, kind)
        os.makedirs(d)
        shutil.copyfile(image, os.path.join(d, "game"))
        subprocess.run([quibrel, "game", "0", "0"], cwd=d, check=True, stdout=subprocess.DEVNULL)
        for edit in ("a", "b"):
            shutil.copyfile(os.path.join(d, "00000000.pss"), os.path.join(d, edit + ".pss"))
            edited(os.path.join(d, edit + ".pss"))
            if edit == "b":
                with open(os.path.join(d, "b.pss"), "r+b") as f:
                    f.seek(os.path.getsize(os.path.join(d, "b.pss")) // 4 // 4 * 4 + 1)
                    f.write(b"\x33")
    cmd = ("cd {d} && {i} --in-place game 00000000.pss=a.pss >/dev/null && rm game.undo && "
           "{i} --in-place game 00000000.pss=b.pss >/dev/null && rm game.undo")
    compare("raw BIN: two --in-place runs of one 8 MiB slot, each flushed",
            [("quibrel-insert on the BIN", cmd.format(d=os.path.join(place, "bin"), i=insert)),
             ("quibrel-insert on its ISO", cmd.format(d=os.path.join(place, "iso"), i=insert))],
            out, max(runs, 7))
    shutil.rmtree(place)


def edited(path):
    """Changes one byte in the middle of an extracted stream (not a code)."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2 // 4 * 4 + 1)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0x55]))


def bench_insert(quibrel, insert, images, out, runs):
    """quibrel-insert: -o against cp, and the bytes an in-place run moves."""
    work = os.path.join(out, "insert")
    os.makedirs(work)
    image = images["scan"]
    subprocess.run([quibrel, image], cwd=work, check=True)
    names = sorted(n for n in os.listdir(work) if n.endswith(".pss"))
    for n in names:
        edited(os.path.join(work, n))
    # -o flushes OUTPUT before it says done, so its reference flushes too:
    # At least 7 alternating pairs, the median and the fastest of each.
    put_back = f"{insert} -o out.img {image} " + " ".join(os.path.join(work, n) for n in names)
    for fresh in (False, True):
        compare(f"insert -o: {os.path.getsize(image) // MiB} MiB image, {len(names)} streams put back"
                + (", into empty directories" if fresh else ", over the last round's output"),
                [("quibrel-insert -o", put_back),
                 ("cp image copy && sync", f"cp {image} copy && sync")], out, max(runs, 7),
                fresh=fresh)

    # In place, one 8 MiB stream in a sparse image past 4 GiB: what the
    # process reads and writes (rchar + wchar of the shell, which takes in
    # its child's counts when it reaps it), against the slot's size.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else out
    place = os.path.join(shm, "quibrel-bench-insert")
    shutil.rmtree(place, ignore_errors=True)
    os.makedirs(place)
    slot_at, slot = 4 * GiB + 4096, 8 * MiB
    big = os.path.join(place, "big.img")
    stream = START + bytes(slot - 8) + END
    with open(big, "wb") as f:
        f.truncate(5 * GiB)
        f.seek(slot_at)
        f.write(stream)
    with open(big + ".pos", "w") as f:
        f.write(f"#\n#\n#\n00000000.pss {slot_at} {slot_at + slot} {slot}\n")
    with open(os.path.join(place, "00000000.pss"), "wb") as f:
        f.write(START + b"\x01" * (slot - 8) + END)
    start = time.perf_counter()
    io = subprocess.run(["sh", "-c", f"{insert} --in-place big.img >/dev/null; cat /proc/$$/io"],
                        cwd=place, check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - start
    counts = dict(line.split(": ") for line in io.splitlines())
    moved = int(counts["rchar"]) + int(counts["wchar"])
    print(f"\n== insert --in-place: one 8 MiB slot past 4 GiB of a 5 GiB sparse image")
    print(f"  {wall:.3f} s; read {int(counts['rchar']) / MiB:.1f} MiB, written "
          f"{int(counts['wchar']) / MiB:.1f} MiB: {moved / slot:.2f} times the slot")
    shutil.rmtree(place)


def bench_info(info, images, runs):
    """quibrel-info: what it reads of each stream, its time on a page-cached
    9 GiB image of 100 streams of 20 MiB, and its memory at 100,000 entries."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"
    place = os.path.join(shm, "quibrel-bench-info")
    shutil.rmtree(place, ignore_errors=True)
    os.makedirs(place)
    packs = sample_streams()
    image = os.path.join(place, "big.img")
    lines = ["# quibrel position file", "# extracted from : big.img", "#"]
    with open(image, "wb") as f:
        f.truncate(9 * GiB)
        for k in range(100):
            at = k * 90 * MiB
            stream = long_stream(packs[k % 2], 20 * MiB) + END
            f.seek(at)
            f.write(stream)
            lines.append(f"{k:08d}.pss {at} {at + len(stream)} {len(stream)}")
    with open(image + ".pos", "w") as f:
        f.write("\n".join(lines) + "\n")
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        io = subprocess.run(["sh", "-c", f"{info} --json big.img >/dev/null; cat /proc/$$/io"],
                            cwd=place, check=True, capture_output=True, text=True).stdout
        walls.append(time.perf_counter() - start)
    counts = dict(line.split(": ") for line in io.splitlines())
    _, rss = run_once(f"{info} --json big.img > /dev/null", place)
    print(f"\n== quibrel-info: 9 GiB image (page-cached), 100 streams of 20 MiB")
    print(f"  median {statistics.median(walls):.3f} s (min {min(walls):.3f}, max {max(walls):.3f});"
          f" read {int(counts['rchar']) / 100 / MiB:.2f} MiB a stream; peak RSS {rss / 1024:.1f} MiB")
    shutil.rmtree(place)

    # 100,000 entries: the tiny image with a position file of its own.
    tiny = os.path.join(shm, "quibrel-bench-info-tiny")
    shutil.rmtree(tiny, ignore_errors=True)
    os.makedirs(tiny)
    os.symlink(images["tiny"], os.path.join(tiny, "tiny.img"))
    with open(os.path.join(tiny, "tiny.img.pos"), "w") as f:
        f.write("# quibrel position file\n# extracted from : tiny.img\n#\n")
        for k in range(TINY_STREAMS):
            f.write(f"{k:08d}.pss {k * SECTOR} {(k + 1) * SECTOR} {SECTOR}\n")
    wall, rss = run_once(f"{info} tiny.img > /dev/null", tiny)
    print(f"== quibrel-info: {TINY_STREAMS:,} entries: {wall:.2f} s, peak RSS {rss / 1024:.1f} MiB")
    shutil.rmtree(tiny)


def decoded(path, raw):
    """The file's first video stream decoded to raw YUV, each coded picture
    once."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v:0", "-fps_mode",
                    "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw], check=True)


def ssim_each(a_raw, b_raw, size, log):
    """ffmpeg's SSIM ("All") of each picture of one raw file against another."""
    subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                    "-i", a_raw, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", b_raw,
                    "-lavfi", f"[0:v][1:v]ssim=stats_file={log}", "-f", "null", "-"], check=True)
    out = []
    for line in open(log):
        k = line.find("All:")
        if k >= 0:
            out.append(float(line[k + 4:].split()[0]))
    return out


def picture_hashes(path):
    text = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                           "passthrough", "-f", "framemd5", "-"], check=True, capture_output=True,
                          text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in text.splitlines()
            if line and not line.startswith("#")]


def bench_hardsubs(hardsub, work, runs, seconds):
    """The hardsub workloads: the bench movie with a line on every third GOP;
    a short DVD movie (12 s, GOPs of 18) with a line on every third GOP, and
    with one line over every picture."""
    bench_hardsub(hardsub, work, runs, seconds, 15, 40, "every-third")
    bench_hardsub(hardsub, work, runs, 12, 18, 24, "every-third")
    bench_hardsub(hardsub, work, runs, 12, 18, 24, "throughout")


def bench_hardsub(hardsub, work, runs, seconds, gop, noise, lines):
    """quibrel-hardsub against its own --whole and a whole re-encode by
    ffmpeg, on the same noisy movie (a moving test pattern through ffmpeg's
    noise filter, 720x480 MPEG-2 with open GOPs and AC-3), the same subtitles
    (a line on every third GOP, or one over every picture), and the same
    size: the time of each and its parts, and the mean and least SSIM of the
    pictures quibrel-hardsub re-encodes against the lossless burn, for all
    three."""
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "ensure-packages.sh"), "ffmpeg:ffmpeg",
                    "/usr/bin/time:time"], check=True)
    place = os.path.join(work, "hardsub")
    os.makedirs(place, exist_ok=True)
    original = os.path.join(place, f"noisy{noise}-{seconds}-g{gop}.vob")
    size = "720x480"
    if not os.path.exists(original):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={size}:rate=30000/1001,noise=alls={noise}:allf=t+u", "-f",
                        "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                        "-c:v", "mpeg2video", "-b:v", "6000k", "-maxrate", "9000k", "-bufsize",
                        "1835k", "-g", str(gop), "-bf", "2", "-c:a", "ac3", "-b:a", "192k", "-f",
                        "vob", original + ".part"], check=True)
        with open(original + ".part", "ab") as f:
            f.write(END)
        os.rename(original + ".part", original)
    # A line on every third GOP (`gop` pictures at 29.97 a second), or one
    # over every picture.
    subs = os.path.join(place, f"subs-{seconds}s-g{gop}-{lines}.srt")
    fps = 30000 / 1001

    def stamp(frames):
        t = frames / fps
        return f"{int(t // 3600):02d}:{int(t // 60 % 60):02d}:{int(t % 60):02d},{int(t * 1000 % 1000):03d}"
    with open(subs, "w") as f:
        if lines == "throughout":
            f.write(f"1\n{stamp(0)} --> {stamp(seconds * fps)}\nOne line over every picture\n")
        for k, g in enumerate(range(1, int(seconds * fps) // gop, 3) if lines != "throughout"
                              else []):
            f.write(f"{k + 1}\n{stamp(g * gop + 3)} --> {stamp(g * gop + 11)}\n"
                    f"Line {k + 1}: a subtitle burnt in\n\n")
    es = subprocess.run(["ffmpeg", "-v", "error", "-i", original, "-map", "0:v:0", "-c", "copy",
                         "-f", "mpeg2video", "-"], check=True, capture_output=True).stdout
    rate = len(es) * 8 // seconds
    out = os.path.join(place, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    whole = (f"ffmpeg -v error -y -i {original} -map 0:v:0 -map 0:a -vf subtitles=f={subs} "
             f"-c:v mpeg2video -b:v {rate} -maxrate 9000k -bufsize 1835k -g {gop} -bf 2 "
             f"-c:a copy -f vob whole.vob")
    what = "one line over every picture" if lines == "throughout" else "a line on every third GOP"
    times, peak = compare(f"quibrel-hardsub: {seconds} s {size} noisy movie (noise {noise}, GOPs "
                          f"of {gop}, {os.path.getsize(original) // MiB} MiB), {what}",
                          [("quibrel-hardsub", f"{hardsub} {original} {subs} -o out.pss"),
                           ("quibrel-hardsub --whole",
                            f"{hardsub} --whole {original} {subs} -o out.pss"),
                           ("ffmpeg, the whole movie re-encoded", whole)], out, runs, fresh=True)

    # Its parts, timed by a wrapper around ffmpeg.
    log = os.path.join(place, "calls.log")
    wrapper = os.path.join(place, "timed-ffmpeg")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nstart=$(date +%s.%N)\n" + shutil.which("ffmpeg") + " \"$@\"\n"
                "status=$?\necho \"$start $(date +%s.%N) $*\" >> " + log + "\nexit $status\n")
    os.chmod(wrapper, 0o755)
    if os.path.exists(log):
        os.remove(log)
    os.makedirs(os.path.join(place, "parts"), exist_ok=True)
    start = time.perf_counter()
    # Its own peak resident set (VmHWM), ffmpeg's aside: read while it runs.
    proc = subprocess.Popen([hardsub, "--ffmpeg", wrapper, original, subs, "-o", "out.pss"],
                            cwd=os.path.join(place, "parts"), stdout=subprocess.PIPE, text=True)
    own_peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        own_peak = max(own_peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    report = proc.stdout.read()
    if proc.returncode != 0:
        raise SystemExit(f"quibrel-hardsub failed ({proc.returncode})")
    total = time.perf_counter() - start
    # Each part's time is the wall time its processes ran, side by side or
    # not; the rest is the time no ffmpeg ran.
    def busy(spans):
        spent, reach = 0.0, None
        for begin, end in sorted(spans):
            if reach is None or begin > reach:
                spent += end - begin
                reach = end
            elif end > reach:
                spent += end - reach
                reach = end
        return spent

    kinds = {"the touched-picture pass (and the count)": [],
             "rounds: decode, burn and encode": [], "other ffmpeg calls": []}
    rounds, spans = [], []
    for line in open(log):
        begin, end, args = line.split(" ", 2)
        span = (float(begin), float(end))
        spans.append(span)
        if "color=c=" in args:
            key = "the touched-picture pass (and the count)"
        elif "-filter_complex" in args:
            key = "rounds: decode, burn and encode"
            rounds.append(span[1] - span[0])
        else:
            key = "other ffmpeg calls"
        kinds[key].append(span)
    parts = {name: busy(s) for name, s in kinds.items()}
    parts["the rest (read, plan, splice, mux)"] = total - busy(spans)
    print(f"  its parts (wall time), in one run of {total:.2f} s:")
    for name, spent in parts.items():
        print(f"    {name:<32} {spent:7.2f} s")
    print(f"    its own peak resident set, ffmpeg's aside: {own_peak / 1024:.1f} MiB")
    print(f"    ffmpeg processes of the rounds: {len(rounds)} "
          f"({', '.join(f'{e:.2f}' for e in rounds)} s; as many run at once as there are cores)")
    print("  " + "\n  ".join(l for l in report.splitlines() if not l.startswith("run of")))

    # Quality at the same size: the whole re-encode again at OUT's size.
    outfile = os.path.join(place, "parts", "out.pss")
    target = os.path.getsize(outfile)
    own_whole = os.path.join(place, "parts", "whole.pss")
    if os.path.exists(own_whole):
        os.remove(own_whole)
    subprocess.run([hardsub, "--whole", original, subs, "-o", own_whole], check=True,
                   stdout=subprocess.DEVNULL)
    trial = rate
    wholefile = os.path.join(place, "whole.vob")
    for _ in range(4):
        subprocess.run(whole.replace(f"-b:v {rate}", f"-b:v {trial}").replace(
            "whole.vob", wholefile), shell=True, check=True)
        trial = int(trial * (1 + (target - os.path.getsize(wholefile)) /
                             (len(es) if len(es) else 1)))
    burn = os.path.join(place, "burn.nut")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", original, "-map", "0:v:0", "-vf",
                    f"subtitles=f={subs}", "-fps_mode", "passthrough", "-c:v", "ffv1", "-f", "nut",
                    burn], check=True)
    raws = {}
    for name, path in (("burn", burn), ("out", outfile), ("own", own_whole),
                       ("whole", wholefile)):
        raws[name] = os.path.join(place, name + ".yuv")
        decoded(path, raws[name])
    touched = [a != b for a, b in zip(picture_hashes(original), picture_hashes(outfile))]
    mine = ssim_each(raws["out"], raws["burn"], size, os.path.join(place, "ssim-out.log"))
    own = ssim_each(raws["own"], raws["burn"], size, os.path.join(place, "ssim-own.log"))
    theirs = ssim_each(raws["whole"], raws["burn"], size, os.path.join(place, "ssim-whole.log"))
    picked = [k for k, t in enumerate(touched) if t] or list(range(len(mine)))
    mean = lambda values: sum(values[k] for k in picked) / len(picked)
    least = lambda values: min(values[k] for k in picked)
    print(f"  sizes: OUT {target} bytes, --whole {os.path.getsize(own_whole)} bytes, "
          f"the plain whole re-encode {os.path.getsize(wholefile)} bytes")
    print(f"  SSIM of the {len(picked)} pictures quibrel-hardsub re-encodes, against the "
          f"lossless burn (mean, least):")
    smart_time = statistics.median(times["quibrel-hardsub"])
    for name, values, key in (("quibrel-hardsub", mine, "quibrel-hardsub"),
                              ("quibrel-hardsub --whole", own, "quibrel-hardsub --whole"),
                              ("the plain whole re-encode", theirs,
                               "ffmpeg, the whole movie re-encoded")):
        spent = statistics.median(times[key])
        print(f"    {name:<28} {mean(values):.4f} {least(values):.4f}   median {spent:7.3f} s,"
              f" quibrel-hardsub takes {smart_time / spent:.2f}x its time")
    for name in raws.values():
        os.remove(name)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
