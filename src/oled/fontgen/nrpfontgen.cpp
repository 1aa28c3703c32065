// Makes the front panel's font tables from font files with FreeType, as C++
// source on standard output:
//   nrpfontgen columns FONT            the 256-glyph 5x7 column font of the
//                                       graphics library, from a bitmap font
//                                       of eight rows (5x8 misc-fixed)
//   nrpfontgen gfx FONT PIXELS NAME FIRST LAST LINE BASELINE
//                                       a proportional font (GFXfont) of the
//                                       characters FIRST..LAST rendered at
//                                       PIXELS pixels, one bit per pixel
// Exit status 1 with a message when the font cannot be read.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Glyphs the panel's pages draw by code (symbols and the letters whose
// shapes are fixed) keep these exact columns, whatever the source font has.
struct FixedGlyph {
    int code;
    unsigned char columns[5];
};
constexpr FixedGlyph FIXED_GLYPHS[] = {
    { 0x00, { 0x00, 0x00, 0x00, 0x00, 0x00 } }, { 0x01, { 0x3E, 0x5B, 0x4F, 0x5B, 0x3E } },
    { 0x41, { 0x7C, 0x12, 0x11, 0x12, 0x7C } }, { 0x61, { 0x20, 0x54, 0x54, 0x78, 0x40 } },
    { 0x7E, { 0x02, 0x01, 0x02, 0x04, 0x02 } }, { 0xB0, { 0x55, 0x00, 0x55, 0x00, 0x55 } },
    { 0xB1, { 0xAA, 0x55, 0xAA, 0x55, 0xAA } }, { 0xDB, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
};

bool bitAt(const FT_Bitmap& bitmap, unsigned column, unsigned row) {
    return (bitmap.buffer[row * bitmap.pitch + column / 8] >> (7 - column % 8)) & 1;
}

bool loadMono(FT_Face face, unsigned long code) {
    FT_UInt index = FT_Get_Char_Index(face, code);
    return FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO) == 0 &&
           face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
}

int printColumns(FT_Face face) {
    if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) {
        std::fprintf(stderr, "nrpfontgen: not a bitmap font\n");
        return 1;
    }
    int ascender = int(face->size->metrics.ascender >> 6);
    std::printf("// Made by nrpfontgen from %s %s; do not edit.\n", face->family_name, face->style_name);
    std::printf("{\n");
    for (int code = 0; code < 256; code++) {
        unsigned char columns[5] = {};
        if (code >= 0x20 && loadMono(face, code)) {
            const FT_GlyphSlot slot = face->glyph;
            for (unsigned row = 0; row < slot->bitmap.rows; row++)
                for (unsigned column = 0; column < slot->bitmap.width; column++) {
                    int x = slot->bitmap_left + int(column);
                    int y = ascender - slot->bitmap_top + int(row);
                    if (x >= 0 && x < 5 && y >= 0 && y < 8 && bitAt(slot->bitmap, column, row))
                        columns[x] |= 1 << y;
                }
        }
        for (const FixedGlyph& fixed : FIXED_GLYPHS)
            if (fixed.code == code)
                std::copy(fixed.columns, fixed.columns + 5, columns);
        std::printf("    0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, // 0x%02X\n", columns[0], columns[1], columns[2],
                    columns[3], columns[4], code);
    }
    std::printf("}\n");
    return 0;
}

int printGfx(FT_Face face, int pixels, const std::string& name, int first, int last, int lineAdvance,
             int baseline) {
    if (FT_Set_Pixel_Sizes(face, 0, pixels) != 0) {
        std::fprintf(stderr, "nrpfontgen: cannot size the font to %d pixels\n", pixels);
        return 1;
    }
    std::vector<unsigned char> bytes;
    std::vector<std::string> glyphs;
    for (int code = first; code <= last; code++) {
        if (!loadMono(face, code)) {
            std::fprintf(stderr, "nrpfontgen: no glyph for 0x%02X\n", code);
            return 1;
        }
        const FT_GlyphSlot slot = face->glyph;
        unsigned width = slot->bitmap.width, height = slot->bitmap.rows;
        int xOffset = slot->bitmap_left, yOffset = -slot->bitmap_top;
        size_t offset = bytes.size();
        // A glyph without pixels is one dark pixel, so every record has a bitmap.
        if (width == 0 || height == 0) {
            width = height = 1;
            xOffset = yOffset = 0;
            bytes.push_back(0);
        } else {
            unsigned char current = 0;
            int used = 0;
            for (unsigned row = 0; row < height; row++)
                for (unsigned column = 0; column < width; column++) {
                    current = (current << 1) | bitAt(slot->bitmap, column, row);
                    if (++used == 8) {
                        bytes.push_back(current);
                        current = 0;
                        used = 0;
                    }
                }
            if (used)
                bytes.push_back(current << (8 - used));
        }
        int advance = int((slot->advance.x + 32) >> 6);
        char record[128];
        std::snprintf(record, sizeof(record), "    { %zu, %u, %u, %d, %d, %d }, // 0x%02X '%c'", offset, width, height,
                      advance, xOffset, yOffset, code, code);
        glyphs.push_back(record);
    }
    std::printf("// Made by nrpfontgen from %s %s at %d pixels; do not edit.\n", face->family_name,
                face->style_name, pixels);
    std::printf("const uint8_t %sBitmaps[] = {", name.c_str());
    for (size_t i = 0; i < bytes.size(); i++)
        std::printf("%s0x%02X,", i % 12 ? " " : "\n    ", bytes[i]);
    std::printf("\n};\n\nconst FontGlyph %sGlyphs[] = {\n", name.c_str());
    for (const std::string& glyph : glyphs)
        std::printf("%s\n", glyph.c_str());
    std::printf("};\n\nconst GFXfont %s = { %sBitmaps, %sGlyphs, 0x%02X, 0x%02X, %d, %d };\n", name.c_str(),
                name.c_str(), name.c_str(), first, last, lineAdvance, baseline);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: nrpfontgen columns FONT\n"
                         "       nrpfontgen gfx FONT PIXELS NAME FIRST LAST LINE BASELINE\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool columns = args.size() == 2 && args[0] == "columns";
    bool gfx = args.size() == 8 && args[0] == "gfx";
    auto number = [&](size_t index) { return gfx ? int(std::strtol(args[index].c_str(), nullptr, 0)) : 0; };
    int pixels = number(2), first = number(4), last = number(5);
    if (gfx && (pixels < 4 || pixels > 64 || first < 0x20 || last > 0x7E || first > last))
        return usage();
    if (!columns && !gfx)
        return usage();
    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) {
        std::fprintf(stderr, "nrpfontgen: FreeType cannot start\n");
        return 1;
    }
    FT_Face face;
    int result = 1;
    if (FT_New_Face(library, args[1].c_str(), 0, &face) != 0) {
        std::fprintf(stderr, "nrpfontgen: cannot read the font %s\n", args[1].c_str());
    } else {
        result = columns ? printColumns(face) : printGfx(face, pixels, args[3], first, last, number(6), number(7));
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return result;
}
