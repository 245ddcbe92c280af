#!/usr/bin/env python3
"""Context-source benchmarks, each against a baseline measured in the same run.

1. Recursive jan_list_files over 20,000 files against `find` with the same filters (depth,
   hidden entries, the nine extensions, links followed). Goal: ratio <= 1.0.
2. jan_read_file of a 200-page PDF (start of the PDF helper included) against
   `pdftotext FILE -`. Goal: ratio <= 1.1. Twice: full pages (about 1 MB of text, where the
   helper stops once the 200,000-byte cap is certain) and short pages (about 160 kB, under the
   cap, so every page is read).
3. jan_read_file of a 5 MB DOCX against `unzip -p FILE word/document.xml` alone, the
   decompression floor. Goal: ratio <= 2.
4. Memory: the driver's peak resident size for jan_read_file of a 1 GB text file and of a
   1.5 MB DOCX whose document part inflates to 1.5 GiB, each against the same driver running
   get_app_build_info. Goal: under 64 MB of growth. The bomb's time is shown beside
   `unzip -p` of the same part (both grow with the inflated size).

Commands go through one zarnik-invoke --script process, so the driver starts once; each
command's time is the gap between consecutive answers on its standard output. Baselines are
whole program runs. Medians of RUNS runs.
"""
import os
import random
import statistics
import subprocess
import tempfile
import time
import zipfile

from driver_timing import INVOKE, answer_gaps, fresh_env

RUNS = 15
EXTS = ["md", "txt", "csv", "yml", "yaml", "json", "pdf", "docx", "doc"]


def command_times(env, command, args, runs):
    """Seconds per run of one command, all runs in one driver process."""
    return answer_gaps(env, ["get_app_build_info {}"] + [command + " " + args] * runs)


def program_times(argv, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t)
    return times


def make_tree(root, total):
    """total files over four levels, a third of them with a supported extension, some hidden."""
    rnd = random.Random(7)
    folders = [root]
    for level in range(3):
        for parent in list(folders):
            if parent.count(os.sep) - root.count(os.sep) != level:
                continue
            for i in range(6):
                folders.append(os.path.join(parent, "dir%d" % i))
    folders.append(os.path.join(root, ".hidden"))
    for d in folders:
        os.makedirs(d, exist_ok=True)
    for i in range(total):
        d = folders[i % len(folders)]
        ext = EXTS[i % 9] if i % 3 == 0 else rnd.choice(["png", "js", "c", "html", ""])
        name = ("File%d" % i) + ("." + ext if ext else "")
        if i % 50 == 0:
            name = "." + name
        with open(os.path.join(d, name), "w") as f:
            f.write("x")


def make_pdf(path, pages, lines=60):
    ps = ["%!PS", "/Helvetica findfont 10 scalefont setfont"]
    rnd = random.Random(3)
    words = ["alpha", "beta", "gamma", "delta", "report", "quarter", "market", "price", "gold"]
    for p in range(pages):
        for line in range(lines):
            text = " ".join(rnd.choice(words) for _ in range(12))
            ps.append("40 %d moveto (%d.%d %s) show" % (780 - line * 12, p, line, text))
        ps.append("showpage")
    subprocess.run(["ps2pdf", "-", path], input="\n".join(ps).encode(), check=True)


def make_docx(path, target_bytes):
    rnd = random.Random(5)
    words = ["xin", "chào", "báo", "cáo", "quý", "giá", "vàng", "thị", "trường", "tăng", "giảm", "đồng"]
    parts, size = [], 0
    while True:
        para = "<w:p><w:r><w:t>%s</w:t></w:r><w:r><w:tab/><w:t>%d</w:t></w:r></w:p>" % (
            " ".join(rnd.choice(words) for _ in range(14)), rnd.randrange(10 ** 9))
        parts.append(para)
        size += len(para)
        if size > target_bytes * 5 and len(parts) % 2000 == 0:
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("[Content_Types].xml", "<Types/>")
                z.writestr("word/document.xml",
                           '<w:document xmlns:w="urn:w"><w:body>' + "".join(parts) + "</w:body></w:document>")
            if os.path.getsize(path) >= target_bytes:
                return


def make_text(path, size):
    line = ("Dòng văn bản số %d, giá vàng tăng.\n" * 64).encode()
    with open(path, "wb") as f:
        written = 0
        block = line * max(1, (1 << 20) // len(line))
        while written < size:
            f.write(block)
            written += len(block)


def make_bomb(path, inflated):
    """A document part of one run of text: a single repeated byte, the best deflate can do."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(b'<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>')
            block = b"a" * (1 << 20)
            for _ in range(inflated >> 20):
                f.write(block)
            f.write(b"</w:t></w:r></w:p></w:body></w:document>")


def peak_rss(env, command, args):
    """Peak resident size (bytes) and wall time of one driver run of one command, as GNU time
    reports it (measured from a small parent, so the benchmark's own size plays no part)."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        t = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, INVOKE, command, args], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env, check=True)
        secs = time.perf_counter() - t
        return int(out.read().split()[-1]) * 1024, secs


def report_memory(name, env, command, args):
    base = min(peak_rss(env, "get_app_build_info", "{}")[0] for _ in range(3))
    ours, secs = peak_rss(env, command, args)
    print("%-34s peak RSS %6.1f MB, %5.1f MB over the idle driver (goal < 64 MB), %.2f s"
          % (name, ours / 1e6, (ours - base) / 1e6, secs))
    return secs


def report(name, ours, base, goal):
    a, b = statistics.median(ours), statistics.median(base)
    print("%-34s ours %8.1f ms   baseline %8.1f ms   ratio %.2f (goal <= %.1f)" % (name, a * 1e3, b * 1e3, a / b, goal))


def main():
    with tempfile.TemporaryDirectory() as root:
        env = fresh_env(root)
        tree = os.path.join(root, "tree")
        make_tree(tree, 20000)
        ours = command_times(env, "jan_list_files", '{"folderPath":"%s","recursive":true}' % tree, RUNS)
        names = []
        for e in EXTS:
            names += ["-iname", "*." + e, "-o"]
        find = ["find", "-L", tree, "-mindepth", "1", "-maxdepth", "4", "-name", ".*", "-prune", "-o",
                "-type", "f", "("] + names[:-1] + [")", "-printf", "%s %p\\n"]
        report("list 20,000 files (recursive)", ours, program_times(find, RUNS), 1.0)

        pdf = os.path.join(root, "200.pdf")
        make_pdf(pdf, 200)
        ours = command_times(env, "jan_read_file", '{"filePath":"%s"}' % pdf, RUNS)
        report("PDF text, 200 full pages", ours, program_times(["pdftotext", pdf, "-"], RUNS), 1.1)
        short = os.path.join(root, "200-short.pdf")
        make_pdf(short, 200, lines=9)
        ours = command_times(env, "jan_read_file", '{"filePath":"%s"}' % short, RUNS)
        report("PDF text, 200 short pages", ours, program_times(["pdftotext", short, "-"], RUNS), 1.1)

        docx = os.path.join(root, "big.docx")
        make_docx(docx, 5 * 1024 * 1024)
        ours = command_times(env, "jan_read_file", '{"filePath":"%s"}' % docx, RUNS)
        base = program_times(["unzip", "-p", docx, "word/document.xml"], RUNS)
        report("DOCX text, %.1f MB" % (os.path.getsize(docx) / 1e6), ours, base, 2.0)
        os.unlink(docx)

        text = os.path.join(root, "big.txt")
        make_text(text, 1 << 30)
        report_memory("text file, 1 GiB", env, "jan_read_file", '{"filePath":"%s"}' % text)
        os.unlink(text)
        bomb = os.path.join(root, "bomb.docx")
        make_bomb(bomb, 3 << 29)
        secs = report_memory("DOCX bomb, %.1f MB -> 1.5 GiB" % (os.path.getsize(bomb) / 1e6), env,
                             "jan_read_file", '{"filePath":"%s"}' % bomb)
        unzip = program_times(["unzip", "-p", bomb, "word/document.xml"], 1)[0]
        print("%-34s ours %.2f s against %.2f s for unzip -p of its document part" % ("", secs, unzip))


if __name__ == "__main__":
    main()
