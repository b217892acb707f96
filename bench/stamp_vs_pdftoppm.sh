#!/bin/sh
# Stamps G4 faxes of 10 and 100 Letter pages (204 x 196 dpi, as fax services send) against
# pdftoppm at 200 dpi and JPEG quality 85, both as whole processes started cold and alternated
# in one run; the stamped job's size against the fax's; rendered and mixed faxes against a
# baseline build of the stamper (when given); then the peak memory of the program and its
# helper together for G4 faxes and for hostile and large pages, on 1, 2 and 8 render threads.
# usage: bench/stamp_vs_pdftoppm.sh [build dir, default build/release] [rounds, default 7]
#                                   [baseline build dir]
# The machine is shared: run it as `chrt -f 10 bench/stamp_vs_pdftoppm.sh`.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-7}
baseline=${3:-}
bench=$build/bench/stamp_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release --target stamp_bench" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$work/fixtures
"$root/tests/fixtures/make_fax_fixtures.sh" "$fixtures"

# Pages only the render path takes: 3 A1 fax pages and 10 A3 pages of grey noise, each with a
# rule drawn over the image; and a JBIG2 image whose page information asks for 392 MB.
cat >"$work/a1.ps" <<'PS'
%!PS
<< /PageSize [1684 2384] >> setpagedevice
/Helvetica findfont 14 scalefont setfont
0 1 120 { /i exch def 72 2300 i 18 mul sub moveto
  (Drawing sheet line ) show i 10 string cvs show ( - the quick brown fox jumps over the lazy dog) show } for
showpage
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r200 -dMaxStripSize=0 -o "$work/a1.tif" "$work/a1.ps"
python3 - "$fixtures" "$work/a1.tif" <<'PY'
import random, struct, sys, zlib
out, a1 = sys.argv[1:]

def write_pdf(path, objects):
    body = b"%PDF-1.4\n"
    offsets = []
    for number, obj in enumerate(objects, start=1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % number + obj + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    open(path, "wb").write(body)

def stream(dict_, data):
    return b"<< %s /Length %d >>\nstream\n" % (dict_, len(data)) + data + b"\nendstream"

def pages(path, count, media, image):
    kids = b" ".join(b"%d 0 R" % (5 + k) for k in range(count))
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, count), image,
            stream(b"", b"q %s 0 0 %s 0 0 cm /I Do Q 0 G 2 w 36 36 m 300 36 l S" % tuple(media.split()))]
    for _ in range(count):
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s] /Contents 4 0 R "
                    b"/Resources << /XObject << /I 3 0 R >> >> >>" % media)
    write_pdf(path, objs)

data = open(a1, "rb").read()
(ifd,) = struct.unpack_from("<I", data, 4)
(n,) = struct.unpack_from("<H", data, ifd)
tags = {}
for k in range(n):
    tag, kind, cnt, value = struct.unpack_from("<HHII", data, ifd + 2 + 12 * k)
    tags[tag] = value & 0xFFFF if kind == 3 else value
w, h = tags[256], tags[257]
g4 = data[tags[273]:tags[273] + tags[279]]
pages(out + "/a1_fax_3.pdf", 3, b"1684 2384", stream(
    b"/Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent 1 /ColorSpace "
    b"/DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns %d /Rows %d >>" % (w, h, w, h), g4))

rng = random.Random(3)
noise = zlib.compress(rng.randbytes(1654 * 2339), 1)
pages(out + "/noise_a3_10.pdf", 10, b"842 1191", stream(
    b"/Type /XObject /Subtype /Image /Width 1654 /Height 2339 /BitsPerComponent 8 "
    b"/ColorSpace /DeviceGray /Filter /FlateDecode", noise))

info = struct.pack(">IIIIBH", 56000, 56000, 0, 0, 0, 0)
bomb = struct.pack(">IBBBI", 0, 48, 0, 1, len(info)) + info
pages(out + "/jbig2_bomb_400.pdf", 1, b"612 792", stream(
    b"/Type /XObject /Subtype /Image /Width 1700 /Height 2200 /BitsPerComponent 1 "
    b"/ColorSpace /DeviceGray /Filter /JBIG2Decode", bomb))
PY

# Prints "wall user+system" seconds of one run of the command (its helper processes included).
timed() {
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1
    awk '{ print $1, $2 + $3 }' "$work/time"
}

report() { # label, first side's name, second side's name
    python3 - "$@" "$work/a.ms" "$work/b.ms" <<'PY'
import statistics, sys
label, a, b = sys.argv[1:4]
runs = [[list(map(float, line.split())) for line in open(f)] for f in sys.argv[4:]]
(aw, ac), (bw, bc) = ([statistics.median(r[i] for r in rs) for i in (0, 1)] for rs in runs)
print(f"{label}: wall {a} {aw * 1000:.0f} ms / {b} {bw * 1000:.0f} ms = {aw / bw:.3f}; "
      f"processor time {ac * 1000:.0f} ms / {bc * 1000:.0f} ms = {ac / bc:.3f} "
      f"(medians of {len(runs[0])} alternated cold runs)")
PY
}

against_pdftoppm() { # fax
    fax=$fixtures/$1.pdf
    : >"$work/a.ms"; : >"$work/b.ms"
    for _ in $(seq "$rounds"); do
        timed "$bench" --stamp="$fax" >>"$work/a.ms"
        rm -rf "$work/ppm"; mkdir "$work/ppm"
        timed pdftoppm -r 200 -gray -jpeg -jpegopt quality=85 "$fax" "$work/ppm/p" >>"$work/b.ms"
    done
    report "$1, two cores" stamp pdftoppm
    stamped=$("$bench" --stamp="$fax")
    echo "$1: stamped job $stamped bytes, fax $(stat -c %s "$fax") bytes," \
        "$(python3 -c "print(round($stamped / $(stat -c %s "$fax"), 3))")x"
}

against_baseline() { # fax
    fax=$fixtures/$1.pdf
    : >"$work/a.ms"; : >"$work/b.ms"
    for _ in $(seq "$rounds"); do
        timed "$bench" --stamp="$fax" >>"$work/a.ms"
        timed "$baseline/bench/stamp_bench" --stamp="$fax" >>"$work/b.ms"
    done
    report "$1, two cores" now baseline
}

against_pdftoppm letter_10
against_pdftoppm pages_100
if [ -n "$baseline" ]; then
    for f in letter_10 mixed_sizes mixed noise_a3_10; do against_baseline "$f"; done
fi
for f in pages_100 dense_grey_100 a1_fax_3 noise_a3_10 jbig2_bomb_400 memory_hungry; do
    for threads in 1 2 8; do
        printf 'threads %s: ' "$threads"
        QUORVEL_STAMPER_THREADS=$threads "$bench" --peak-memory="$fixtures/$f.pdf" | tr '\n' ' '
        echo
    done
done
