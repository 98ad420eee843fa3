"""Minimal PNG reading and writing for the shell's artwork.

Reads 8-bit RGB/RGBA non-interlaced PNGs (what rsvg-convert writes and what
write_icon_png produces) and writes the exact chunk layout the shell ships:
IHDR, bKGD (white), three IDAT chunks (8192, 8192 and the rest of the
compressed stream) and IEND, with nothing else.
"""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
IDAT_SPLIT = (8192, 8192)


class PngError(Exception):
    pass


def iter_chunks(data):
    """Yields (type, payload) for every chunk, checking lengths and CRCs."""
    if data[:8] != SIGNATURE:
        raise PngError("not a PNG file")
    pos = 8
    while pos < len(data):
        if pos + 8 > len(data):
            raise PngError("truncated chunk header")
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        ctype = data[pos + 4:pos + 8]
        end = pos + 8 + length
        if end + 4 > len(data):
            raise PngError("truncated chunk %r" % ctype)
        payload = data[pos + 8:end]
        (crc,) = struct.unpack(">I", data[end:end + 4])
        if crc != zlib.crc32(ctype + payload):
            raise PngError("bad CRC in chunk %r" % ctype)
        yield ctype.decode("latin-1"), payload
        pos = end + 4
        if ctype == b"IEND":
            return
    raise PngError("missing IEND")


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(raw, width, height, bpp):
    stride = width * bpp
    out = bytearray(stride * height)
    prev = bytearray(stride)
    pos = 0
    for y in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if ftype == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif ftype == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif ftype == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif ftype == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                upleft = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + _paeth(left, prev[i], upleft)) & 0xFF
        elif ftype != 0:
            raise PngError("bad filter type %d" % ftype)
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return bytes(out)


def read_rgba(data):
    """Decodes a PNG into (width, height, rgba_bytes), rows top to bottom."""
    ihdr = None
    idat = bytearray()
    for ctype, payload in iter_chunks(data):
        if ctype == "IHDR":
            ihdr = struct.unpack(">IIBBBBB", payload)
        elif ctype == "IDAT":
            idat += payload
    if ihdr is None:
        raise PngError("missing IHDR")
    width, height, depth, colour, _, _, interlace = ihdr
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise PngError("unsupported PNG form (depth %d, colour %d, interlace %d)"
                       % (depth, colour, interlace))
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(bytes(idat))
    if len(raw) != height * (1 + width * bpp):
        raise PngError("wrong amount of image data")
    pixels = _unfilter(raw, width, height, bpp)
    if bpp == 3:
        rgba = bytearray()
        for i in range(0, len(pixels), 3):
            rgba += pixels[i:i + 3] + b"\xff"
        pixels = bytes(rgba)
    return width, height, pixels


def _filter_rows(pixels, width, height, bpp=4):
    """Filters every row with the PNG filter that gives the smallest sum of
    absolute differences (the usual heuristic)."""
    stride = width * bpp
    prev = bytes(stride)
    out = bytearray()
    for y in range(height):
        line = pixels[y * stride:(y + 1) * stride]
        candidates = []
        candidates.append((0, bytes(line)))
        sub = bytearray(stride)
        up = bytearray(stride)
        avg = bytearray(stride)
        pae = bytearray(stride)
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            upleft = prev[i - bpp] if i >= bpp else 0
            sub[i] = (line[i] - left) & 0xFF
            up[i] = (line[i] - prev[i]) & 0xFF
            avg[i] = (line[i] - ((left + prev[i]) >> 1)) & 0xFF
            pae[i] = (line[i] - _paeth(left, prev[i], upleft)) & 0xFF
        candidates += [(1, sub), (2, up), (3, avg), (4, pae)]

        def cost(item):
            return sum(b if b < 128 else 256 - b for b in item[1])

        ftype, best = min(candidates, key=cost)
        out.append(ftype)
        out += best
        prev = line
    return bytes(out)


def _chunk(ctype, payload):
    body = ctype.encode("latin-1") + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def write_icon_png(width, height, rgba):
    """Encodes 8-bit RGBA pixels into the shipped chunk layout."""
    if len(rgba) != width * height * 4:
        raise PngError("pixel buffer does not match %dx%d RGBA" % (width, height))
    compressed = zlib.compress(_filter_rows(rgba, width, height), 9)
    first, second = IDAT_SPLIT
    if len(compressed) <= first + second:
        raise PngError("compressed image (%d bytes) too small for three IDAT chunks"
                       % len(compressed))
    parts = [compressed[:first], compressed[first:first + second], compressed[first + second:]]
    out = bytearray(SIGNATURE)
    out += _chunk("IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    out += _chunk("bKGD", struct.pack(">HHH", 255, 255, 255))
    for part in parts:
        out += _chunk("IDAT", part)
    out += _chunk("IEND", b"")
    return bytes(out)
