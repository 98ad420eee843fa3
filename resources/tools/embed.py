#!/usr/bin/python3
"""Build step: turns the finished resource files into one C++ source file.

    embed.py OUTPUT.cpp --blob NAME=FILE ... --rgba NAME=PNG ... --asset PATH=FILE ...

--blob   a byte array with the file's bytes, reachable as `NAME()`
--rgba   the PNG decoded to 8-bit RGBA pixels, reachable as `NAME()` plus
         `NAME_width` and `NAME_height`
--asset  an entry of the asset table: request PATH -> the file's bytes
         (already compressed by the build)

The result defines those of resources/embedded.h.
"""

import argparse
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import pngfile  # noqa: E402

IDENTIFIER = re.compile(r"^[a-z_][a-z0-9_]*$")


def pair(text):
    key, sep, value = text.partition("=")
    if not sep or not key or not value:
        raise argparse.ArgumentTypeError("expected KEY=FILE, got %r" % text)
    return key, pathlib.Path(value)


def identifier(name):
    if not IDENTIFIER.match(name):
        raise SystemExit("not a C++ identifier: %r" % name)
    return name


def byte_array(name, data):
    lines = ["alignas(16) constexpr std::uint8_t %s[%d] = {" % (name, max(len(data), 1))]
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    if not data:
        lines.append("    0,")
    lines.append("};")
    return "\n".join(lines)


def cpp_string(text):
    return '"' + "".join(c if c.isalnum() or c in "/._-" else "\\x%02x" % ord(c) for c in text) + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output", type=pathlib.Path)
    parser.add_argument("--blob", type=pair, action="append", default=[])
    parser.add_argument("--rgba", type=pair, action="append", default=[])
    parser.add_argument("--asset", type=pair, action="append", default=[])
    args = parser.parse_args()

    arrays = []
    functions = []
    for name, path in args.blob:
        name = identifier(name)
        data = path.read_bytes()
        arrays.append(byte_array("k_" + name, data))
        functions.append("std::span<const std::uint8_t> %s() { return {k_%s, %d}; }"
                         % (name, name, len(data)))
    for name, path in args.rgba:
        name = identifier(name)
        width, height, rgba = pngfile.read_rgba(path.read_bytes())
        arrays.append(byte_array("k_" + name, rgba))
        functions.append("std::span<const std::uint8_t> %s() { return {k_%s, %d}; }"
                         % (name, name, len(rgba)))
        functions.append("const int %s_width = %d;" % (name, width))
        functions.append("const int %s_height = %d;" % (name, height))
    entries = []
    for index, (request_path, path) in enumerate(args.asset):
        data = path.read_bytes()
        arrays.append(byte_array("k_asset_%d" % index, data))
        entries.append("    {%s, {k_asset_%d, %d}}," % (cpp_string(request_path), index, len(data)))
    if entries:
        arrays.append("const AssetEntry k_assets[] = {\n%s\n};" % "\n".join(entries))
        functions.append("std::span<const AssetEntry> asset_table() { return k_assets; }")
    else:
        functions.append("std::span<const AssetEntry> asset_table() { return {}; }")

    source = "\n".join([
        "// Generated at build time by resources/tools/embed.py. Do not edit.",
        '#include "resources/embedded.h"',
        "",
        "namespace nimbel::resources {",
        "namespace {",
        "",
        "\n\n".join(arrays),
        "",
        "}  // namespace",
        "",
        "\n".join(functions),
        "",
        "}  // namespace nimbel::resources",
        "",
    ])
    args.output.parent.mkdir(parents=True, exist_ok=True)
    tmp = args.output.with_suffix(args.output.suffix + ".tmp")
    tmp.write_text(source, encoding="utf-8")
    tmp.replace(args.output)


if __name__ == "__main__":
    main()
