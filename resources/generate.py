#!/usr/bin/python3
"""Regenerates the finished artwork and sound from their sources.

    /usr/bin/python3 resources/generate.py [--only icons|theme|sound]

Needs rsvg-convert (librsvg2-bin) and lame. Writes:

    resources/icons/icon.png        art/icon.svg.in with a green check mark
    resources/icons/icon-error.png  the same with a red check mark
    resources/icons/theme/          the application icon for the desktop's
                                    icon theme: scalable.svg (the green
                                    picture) and NxN.png rendered at each
                                    usual hicolor size N from 16 to 256
    resources/sounds/alert.mp3      tools/alert_chime.py encoded as VBR MP3

The theme icons are rendered at their own size rather than scaled down from
512 px, so that panels and docks get a sharp picture; the build installs them
(and icon.png as 512 px) under the application identifier and the
executable's name.

The PNGs are re-encoded here so that they hold exactly IHDR, bKGD, three IDAT
chunks and IEND. The MP3 keeps LAME's Xing/Info frame and gets an ID3v2.4 tag
with a single TSSE frame in front; any tag LAME wrote itself is dropped.
"""

import argparse
import pathlib
import re
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "tools"))

import alert_chime  # noqa: E402
import pngfile  # noqa: E402

ICON_SIZE = 512
CHECK_COLOURS = {
    "icon.png": "#16a34a",
    "icon-error.png": "#dc2626",
}
LAME_OPTIONS = ["-V", "0", "-q", "0", "--noreplaygain", "-m", "j"]
THEME_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def render_icon(template, colour, workdir):
    svg = workdir / "icon.svg"
    svg.write_text(template.replace("@CHECK_COLOR@", colour), encoding="utf-8")
    rendered = workdir / "rendered.png"
    subprocess.run(["rsvg-convert", "-w", str(ICON_SIZE), "-h", str(ICON_SIZE),
                    "-f", "png", "-o", str(rendered), str(svg)], check=True)
    width, height, rgba = pngfile.read_rgba(rendered.read_bytes())
    if (width, height) != (ICON_SIZE, ICON_SIZE):
        raise SystemExit("rendered icon is %dx%d" % (width, height))
    return pngfile.write_icon_png(width, height, rgba)


def render_theme_icons(template, workdir):
    """The scalable icon and one PNG per theme size, rendered at that size."""
    # The template's note on the check mark's colour has no place in the
    # finished file.
    svg = re.sub(r"<!--.*?-->", "<!-- ВЕЛН-ТОРИК application icon. -->", template, count=1, flags=re.S)
    svg = svg.replace("@CHECK_COLOR@", CHECK_COLOURS["icon.png"])
    source = workdir / "theme.svg"
    source.write_text(svg, encoding="utf-8")
    pngs = {}
    for size in THEME_SIZES:
        rendered = workdir / ("%d.png" % size)
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", "-o", str(rendered),
                        str(source)], check=True)
        width, height, _ = pngfile.read_rgba(rendered.read_bytes())
        if (width, height) != (size, size):
            raise SystemExit("rendered theme icon is %dx%d, not %d" % (width, height, size))
        pngs[size] = rendered.read_bytes()
    return svg, pngs


def syncsafe(value):
    return bytes(((value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F))


def id3v24_tag(encoder_settings, padding=10):
    """An ID3v2.4 tag holding one TSSE frame (UTF-8 text) and zero padding."""
    text = b"\x03" + encoder_settings.encode("utf-8") + b"\x00"
    frame = b"TSSE" + syncsafe(len(text)) + b"\x00\x00" + text
    body = frame + bytes(padding)
    return b"ID3\x04\x00\x00" + syncsafe(len(body)) + body


def strip_tags(mp3):
    """Removes a leading ID3v2 tag and a trailing ID3v1 tag, if present."""
    if mp3[:3] == b"ID3":
        size = 0
        for b in mp3[6:10]:
            size = (size << 7) | (b & 0x7F)
        footer = 10 if mp3[5] & 0x10 else 0
        mp3 = mp3[10 + size + footer:]
    if len(mp3) >= 128 and mp3[-128:-125] == b"TAG":
        mp3 = mp3[:-128]
    return mp3


def lame_version():
    out = subprocess.run(["lame", "--version"], check=True, capture_output=True, text=True).stdout
    # "LAME 64bits version 3.100 (http://lame.sf.net)"
    words = out.split()
    return words[words.index("version") + 1] if "version" in words else "unknown"


def make_sound(workdir):
    wav = workdir / "chime.wav"
    mp3 = workdir / "chime.mp3"
    alert_chime.write_wav(wav)
    subprocess.run(["lame", "--quiet", *LAME_OPTIONS, str(wav), str(mp3)], check=True)
    audio = strip_tags(mp3.read_bytes())
    if audio[:2] != b"\xff\xfb" or (b"Xing" not in audio[:64] and b"Info" not in audio[:64]):
        raise SystemExit("lame did not write an MPEG-1 Layer III stream with a Xing frame")
    settings = "LAME %s %s" % (lame_version(), " ".join(LAME_OPTIONS))
    return id3v24_tag(settings) + audio


def main():
    parser = argparse.ArgumentParser(description="Regenerates the artwork and the sound.")
    parser.add_argument("--only", choices=("icons", "theme", "sound"), help="write only these")
    only = parser.parse_args().only
    template = (HERE / "art" / "icon.svg.in").read_text(encoding="utf-8")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        if only in (None, "icons"):
            for name, colour in CHECK_COLOURS.items():
                (HERE / "icons" / name).write_bytes(render_icon(template, colour, workdir))
                print("wrote icons/%s" % name)
        if only in (None, "theme"):
            theme = HERE / "icons" / "theme"
            theme.mkdir(exist_ok=True)
            svg, pngs = render_theme_icons(template, workdir)
            (theme / "scalable.svg").write_text(svg, encoding="utf-8")
            print("wrote icons/theme/scalable.svg")
            for size, png in pngs.items():
                (theme / ("%dx%d.png" % (size, size))).write_bytes(png)
                print("wrote icons/theme/%dx%d.png" % (size, size))
        if only in (None, "sound"):
            (HERE / "sounds" / "alert.mp3").write_bytes(make_sound(workdir))
            print("wrote sounds/alert.mp3")


if __name__ == "__main__":
    main()
