#!/usr/bin/env python3
# Makes the client's own copy of Noto Sans CJK SC (one weight per call): the glyphs of the
# characters GB2312 encodes, Latin-1 and the common punctuation, under a family name of its
# own. The system's collection holds 65,535 glyphs in ten faces; FreeType keeps an offset
# for every glyph of a face in memory and the glyphs the window draws lie scattered over
# 15 MB, so each weight cost the client about 1 MB of heap and 5 MB of touched file pages.
# Characters outside the set fall back to the system's face when they are drawn.
#   subset_font.py SOURCE.ttc FACE_INDEX FAMILY OUTPUT.otf
import sys

from fontTools import subset
from fontTools.ttLib import TTFont


def characters():
    chars = set()
    for lead in range(0xA1, 0xF8):
        for trail in range(0xA1, 0xFF):
            try:
                chars.add(bytes([lead, trail]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    ranges = [(0x20, 0x7F), (0xA0, 0x100), (0x2000, 0x2070), (0x3000, 0x3040), (0xFF00, 0xFFF0)]
    for first, end in ranges:
        chars.update(chr(cp) for cp in range(first, end))
    return "".join(sorted(chars))


def main():
    if len(sys.argv) != 5:
        print("usage: subset_font.py SOURCE.ttc FACE_INDEX FAMILY OUTPUT.otf", file=sys.stderr)
        return 2
    source, index, family, output = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    options = subset.Options()
    options.font_number = index
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]  # copyright, names, licence
    options.name_languages = [0x409]
    font = subset.load_font(source, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=characters())
    subsetter.subset(font)
    # A family of its own, so that the client picks this copy and never the system's face
    # of the same name by chance.
    style = font["name"].getDebugName(2) or "Regular"
    names = font["name"]
    names.setName(family, 1, 3, 1, 0x409)
    names.setName(f"{family} {style}", 4, 3, 1, 0x409)
    names.setName(f"{family.replace(' ', '')}-{style}", 6, 3, 1, 0x409)
    for nameId in (16, 17):
        names.removeNames(nameID=nameId)
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [f"{family.replace(' ', '')}-{style}"]
    subset.save_font(font, output, options)
    check = TTFont(output)
    if check["name"].getDebugName(1) != family:
        print("subset_font.py: the family name did not take", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
