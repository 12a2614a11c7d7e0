"""The alignment parsers under hostile input: allocations bounded by what the
text holds, linear time on long lines from a pipe, signals answered while the
record is being built, and parse-time truncation (max_seqs)."""
import os
import pathlib
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane
import msa_reference as ref

DATA = pathlib.Path(__file__).parent / "data"
SANITIZED = os.environ.get("CORVANE_SANITIZED") == "1"


def run_child(code, *args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def triple(m):
    return m.sequences, m.deletion_matrix, m.descriptions


# --- allocations a small text could blow up -----------------------------------

# Under an address-space limit 600 MiB above the start, a ragged A3M text of a
# few MB must fail with the ragged-row ValueError, not allocate rows x columns
# counts (8 GB and 4 TB here) before it looks at the widths.
_RAGGED_UNDER_LIMIT = """
import resource, sys
import corvane
cols, empties = int(sys.argv[1]), int(sys.argv[2])
text = ">q\\n" + "A" * cols + "\\n" + ">e\\n" * empties
path = sys.argv[3]
with open(path, "w") as f:
    f.write(text)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (600 << 20), resource.RLIM_INFINITY))
for call in (lambda: corvane.parse_a3m(text), lambda: corvane.parse_a3m_file(path)):
    try:
        call()
        print("no-error")
    except ValueError as e:
        print("ValueError", "row 1" in str(e) and str(cols) in str(e))
    except MemoryError:
        print("MemoryError", "-")
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves more address space than RLIMIT_AS allows")
@pytest.mark.parametrize("cols, empties", [(20_000, 100_000), (1_000_000, 1_000_000)])
def test_ragged_a3m_is_refused_before_the_count_block(tmp_path, cols, empties):
    out = run_child(_RAGGED_UNDER_LIMIT, cols, empties, tmp_path / "ragged.a3m")
    assert out == ["ValueError", "True"] * 2


def test_a3m_width_check_names_the_first_ragged_row():
    text = ">q\nAC\n>a\nAcC\n>b\nACD\n>c\nA\n"
    with pytest.raises(ValueError, match=r"row 2 \('b'\) has 3 match columns, but the first row has 2"):
        corvane.parse_a3m(text)


# --- long lines from a pipe ------------------------------------------------------

# One 128 MiB line (a comment: the record stays empty) through a FIFO, which
# hands over at most 64 KiB per read. A reader that searched all it holds for
# the last line end after every read would take 20 s here.
_LONG_LINE_FIFO = """
import os, sys, threading, time
import corvane
reader, path = sys.argv[1], sys.argv[2]
os.mkfifo(path)
line = (b"REMARK " if reader == "parse_pdb" else b"#") + b"x" * (128 << 20) + b"\\n"
def write():
    with open(path, "wb") as f:
        f.write(line)
threading.Thread(target=write).start()
start = time.monotonic()
getattr(corvane, reader)(path)
print(round(time.monotonic() - start, 2))
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("reader", ["parse_a3m_file", "parse_stockholm_file", "parse_pdb"])
def test_a_long_line_from_a_pipe_takes_linear_time(tmp_path, reader):
    (seconds,) = run_child(_LONG_LINE_FIFO, reader, tmp_path / "fifo")
    assert float(seconds) < (20 if SANITIZED else 5)


# --- signals while parsing text --------------------------------------------------

# A 1.2 MB Stockholm text whose record is 24,000 x 24,000 (rows shorter than the
# query are padded): seconds of record building. A SIGALRM handler that raises
# must end the call within half a second of the signal.
_SIGNAL_DURING_BUILD = """
import os, signal, sys, time
import corvane
which = sys.argv[1]
n = 24_000
if which.startswith("parse_stockholm"):
    text = "q " + "A" * n + "\\n" + "".join(f"r{i} C\\n" for i in range(n))
else:
    # A3M cannot pad, so its long case is a long text: 6,000 rows of 4,000
    # columns and 16,000 insertions each (120 MB).
    row = ("A" + "c" * 4) * 4000
    text = "".join(f">r{i}\\n{row}\\n" for i in range(6000))
path = sys.argv[2]
if which.endswith("_file"):
    with open(path, "w") as f:
        f.write(text)
    arg = path
else:
    arg = text
fn = getattr(corvane, which)
def on_alarm(signum, frame):
    raise TimeoutError
signal.signal(signal.SIGALRM, on_alarm)
t0 = time.monotonic()
fn(arg)
full = time.monotonic() - t0
delay = min(0.3, full / 4)
signal.setitimer(signal.ITIMER_REAL, delay)
t0 = time.monotonic()
try:
    fn(arg)
    print("finished", full, 0)
except TimeoutError:
    print("TimeoutError", full, time.monotonic() - t0 - delay)
"""


@pytest.mark.skipif(SANITIZED, reason="timing")
@pytest.mark.parametrize("which", ["parse_stockholm", "parse_stockholm_file", "parse_a3m",
                                   "parse_a3m_file"])
def test_a_signal_ends_record_building_promptly(tmp_path, which):
    name, full, late = run_child(_SIGNAL_DURING_BUILD, which, tmp_path / "input")
    assert name == "TimeoutError"
    # Within half a second of the signal, and well before the call would end.
    assert float(late) < min(0.5, 0.5 * float(full)), (full, late)


# --- max_seqs --------------------------------------------------------------------

def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def random_a3m(seed, rows=60, width=30):
    rng = random.Random(seed)
    out = ["#A3M#"]
    for r in range(rows):
        out.append(f">s{r} d{r}")
        row = "".join(rng.choice("ACDE-") + rng.choice(["", "", "kl", "m"]) for _ in range(width))
        # split over two lines sometimes
        cut = rng.randrange(len(row) + 1)
        out += [row[:cut], row[cut:]] if rng.random() < 0.3 else [row]
    return "\n".join(out) + "\n"


def random_stockholm(seed, rows=40, width=40, blocks=3):
    rng = random.Random(seed)
    lines = ["# STOCKHOLM 1.0"]
    for b in range(blocks):
        order = list(range(rows))
        if b:
            rng.shuffle(order)
        for r in order:
            lines.append(f"n{r} " + "".join(rng.choice("AC-D.") for _ in range(width)))
            if rng.random() < 0.2:
                lines.append(f"#=GR n{r} PP " + "9" * width)
        lines.append("")
    return "\n".join(lines + ["//"]) + "\n"


FILES = [("a3m", corvane.parse_a3m_file, random_a3m(1)),
         ("sto", corvane.parse_stockholm_file, random_stockholm(2)),
         ("sto", corvane.parse_stockholm_file, (DATA / "globins4.sto").read_text()),
         ("sto", corvane.parse_stockholm_file, (DATA / "fn3.sto").read_text()),
         ("a3m", corvane.parse_a3m_file, (DATA / "hhsuite_query.a3m").read_text())]


@pytest.mark.parametrize("suffix, parse, text", FILES)
def test_max_seqs_equals_truncating_the_full_parse(tmp_path, suffix, parse, text):
    path = write(tmp_path, "in." + suffix, text)
    full = parse(path)
    for k in sorted({1, 2, 3, 7, len(full) - 1, len(full), len(full) + 1, 10**30} - {0}):
        got = parse(path, max_seqs=k)
        want = full.truncate(min(k, len(full)))
        assert triple(got) == triple(want), k
        assert got.deletion_matrix_np.shape == want.deletion_matrix_np.shape
    assert triple(parse(path, max_seqs=None)) == triple(full)
    assert triple(parse(path=path, max_seqs=np.int64(2))) == triple(full.truncate(2))


def test_a3m_rows_past_max_seqs_are_never_read(tmp_path):
    text = ">q\nACcD\n>t\nA-D\n>ragged\nACDEF\n>bad utf8\n"
    path = tmp_path / "in.a3m"
    path.write_bytes(text.encode() + b"\xff\n")
    with pytest.raises(OSError):
        corvane.parse_a3m_file(str(path))
    m = corvane.parse_a3m_file(str(path), max_seqs=2)
    assert triple(m) == (["ACD", "A-D"], [[0, 0, 1], [0, 0, 0]], ["q", "t"])


def test_a3m_max_seqs_stops_reading_a_pipe(tmp_path):
    # The writer never closes the pipe: the reader must return once it has
    # its rows rather than wait for the end of the data.
    code = """
    import os, sys, corvane
    path = sys.argv[1]
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR)
    os.write(fd, b">a\\nAC\\n>b\\nAD\\n>c\\nA")
    m = corvane.parse_a3m_file(path, max_seqs=2)
    print(*m.sequences, *m.descriptions)
    """
    assert run_child(code, tmp_path / "fifo", timeout=60) == ["AC", "AD", "a", "b"]


def test_stockholm_max_seqs_keeps_later_blocks_of_kept_rows(tmp_path):
    text = "# STOCKHOLM 1.0\nq AC\nt A-\nu CC\n\nu GG\nq -D\nt GD\n//\n"
    path = write(tmp_path, "in.sto", text)
    m = corvane.parse_stockholm_file(path, max_seqs=2)
    assert triple(m) == (["ACD", "A-D"], [[0] * 3, [0, 0, 1]], ["q", "t"])


@pytest.mark.parametrize("parse", [corvane.parse_a3m_file, corvane.parse_stockholm_file])
def test_max_seqs_argument_checks(tmp_path, parse):
    path = write(tmp_path, "in", ">q\nA\n" if parse is corvane.parse_a3m_file else "q A\n")
    for bad in (0, -1, -(10**30)):
        with pytest.raises(ValueError, match="max_seqs"):
            parse(path, max_seqs=bad)
    for bad in (1.0, "3", True, [1]):
        with pytest.raises(TypeError, match="argument 'max_seqs'"):
            parse(path, max_seqs=bad)
    with pytest.raises(TypeError, match="positional"):
        parse(path, 1)
    with pytest.raises(TypeError, match="unexpected keyword"):
        parse(path, max_rows=1)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("parse_text, parse_file", [(corvane.parse_a3m, corvane.parse_a3m_file),
                                                    (corvane.parse_stockholm, corvane.parse_stockholm_file)])
def test_a_pipe_reads_like_the_text(tmp_path, parse_text, parse_file):
    # A pipe has no size to go by: its buffer starts small and grows for lines
    # longer than it (here 300 KB), while the other lines straddle its edges.
    rng = random.Random(7)
    if parse_text is corvane.parse_a3m:
        text = "\ufeff" + random_a3m(3, rows=3000, width=40) + ">long\nA" + "c" * 300_000 + "D" * 39 + "\n"
    else:
        text = "\ufeff" + random_stockholm(4, rows=500, width=60) + "long " + "-" * 300_000 + "\n"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def write():
        data = text.encode()
        with open(fifo, "wb", buffering=0) as f:
            i = 0
            while i < len(data):
                step = rng.randrange(1000, 70_000)
                f.write(data[i:i + step])
                i += step

    import threading
    writer = threading.Thread(target=write)
    writer.start()
    got = parse_file(str(fifo))
    writer.join()
    assert triple(got) == triple(parse_text(text))


_PEAK = """
import sys, corvane
def status(key):
    line = next(l for l in open('/proc/self/status') if l.startswith(key))
    return int(line.split()[1]) * 1024
open('/proc/self/clear_refs', 'w').write('5')  # resets the peak (VmHWM)
before = status('VmRSS')
m = corvane.parse_a3m_file(sys.argv[1])
grown = status('VmHWM') - before
rows, cols = m.deletion_matrix_np.shape
record = sum(map(len, m.sequences)) + sum(len(d.encode()) for d in m.descriptions) + 4 * rows * cols
print(grown, record)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime changes the memory figures")
def test_a3m_file_peak_stays_within_three_quarters_of_the_file_plus_the_record(tmp_path):
    # 60,000 rows of 500 columns, few insertions (jackhmmer-like): the raw
    # text of the rows is freed as they are converted, instead of living on
    # beside the whole record.
    rng = random.Random(9)
    path = tmp_path / "wide.a3m"
    with open(path, "w") as f:
        for r in range(60_000):
            cols = [rng.choice("ACDEFGHIKLMNPQRSTVWY-") for _ in range(500)]
            cols[rng.randrange(500)] += "kl"
            f.write(f">hit{r} some description\n{''.join(cols)}\n")
    grown, record = map(int, run_child(_PEAK, path))
    assert grown <= 0.75 * path.stat().st_size + record, (grown, record, path.stat().st_size)
