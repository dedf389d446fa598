#include "image.h"

#include "file_io.h"
#include "utf8_path.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace emulator {
namespace {

// --- the font ---------------------------------------------------------------------------------

// 5x7 glyphs of printable ASCII (32 ... 126), one byte per row from the top; bit 4 is the
// leftmost pixel. Then the hollow box drawn for anything else, and the ellipsis that ends a
// text cut to fit.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;
constexpr std::uint8_t kBoxGlyph = 95;
constexpr std::uint8_t kEllipsisGlyph = 96;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::array<std::array<std::uint8_t, kGlyphHeight>, 97> kFont = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // !
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D},  // &
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E},  // @
    {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
    {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // ~
    {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F},  // box
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x15},  // ellipsis
}};

// No picture shows more glyphs than this on one line, so longer texts are cut here.
constexpr std::size_t kMaxGlyphs = kMaxImageSide / kGlyphAdvance + 2;

// The glyphs of a UTF-8 text: printable ASCII as itself, the ellipsis as one, every other
// byte or code point as a box. Bytes that do not form valid UTF-8 each count as one code point.
std::vector<std::uint8_t> Glyphs(std::string_view text) {
    std::vector<std::uint8_t> glyphs;
    for (std::size_t i = 0; i < text.size() && glyphs.size() < kMaxGlyphs;) {
        if (text.substr(i, kEllipsis.size()) == kEllipsis) {
            glyphs.push_back(kEllipsisGlyph);
            i += kEllipsis.size();
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i++]);
        if (byte >= 32 && byte <= 126) {
            glyphs.push_back(static_cast<std::uint8_t>(byte - 32));
            continue;
        }
        if (byte >= 0xC0) {
            const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            for (int n = 1; n < length && i < text.size() &&
                            (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
                 ++n) {
                ++i;
            }
        }
        glyphs.push_back(kBoxGlyph);
    }
    return glyphs;
}

int TextWidth(std::size_t glyphs, int scale) {
    if (glyphs == 0) return 0;
    return static_cast<int>(glyphs) * kGlyphAdvance * scale - scale;
}

int TextWidth(const std::vector<std::uint8_t>& glyphs, int scale) {
    return TextWidth(glyphs.size(), scale);
}

// The text that `glyphs` show.
std::string GlyphText(const std::vector<std::uint8_t>& glyphs) {
    std::string text;
    for (std::uint8_t glyph : glyphs) {
        if (glyph == kBoxGlyph) {
            text += kReplacement;
        } else if (glyph == kEllipsisGlyph) {
            text += kEllipsis;
        } else {
            text += static_cast<char>(glyph + 32);
        }
    }
    return text;
}

// `glyphs` as they fit into `room` pixels: whole, or cut and ended with an ellipsis after at
// least `keep` of them, so that the cut is seen; none when not even that fits.
std::vector<std::uint8_t> Fit(std::vector<std::uint8_t> glyphs, int room, int scale,
                              std::size_t keep) {
    if (TextWidth(glyphs, scale) <= room) return glyphs;
    const int fitting = (room + scale) / (kGlyphAdvance * scale);  // glyphs, ellipsis included
    if (fitting < 2) return {};
    auto kept = static_cast<std::size_t>(fitting - 1);
    while (kept > 0 && glyphs[kept - 1] == 0) --kept;  // no space before the ellipsis
    if (kept < std::max<std::size_t>(keep, 1)) return {};
    glyphs.resize(kept);
    glyphs.push_back(kEllipsisGlyph);
    return glyphs;
}

// --- drawing ----------------------------------------------------------------------------------

// Half-open: x0 <= x < x1, y0 <= y < y1.
struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int Width() const { return std::max(0, x1 - x0); }
    int Height() const { return std::max(0, y1 - y0); }
    bool Empty() const { return Width() == 0 || Height() == 0; }
    Rect Intersect(const Rect& o) const {
        return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
    Rect Inset(int by) const { return {x0 + by, y0 + by, x1 - by, y1 - by}; }
};

// Draws into an image; everything outside `clip` (never larger than the image) is left alone.
class Canvas {
  public:
    explicit Canvas(Image& image) : image_(&image), clip_{0, 0, image.width, image.height} {}

    Canvas Clipped(const Rect& rect) const {
        Canvas copy = *this;
        copy.clip_ = clip_.Intersect(rect);
        return copy;
    }

    void Fill(const Rect& rect, Rgb colour) const {
        const Rect r = rect.Intersect(clip_);
        for (int y = r.y0; y < r.y1; ++y) {
            for (int x = r.x0; x < r.x1; ++x) Put(x, y, colour);
        }
    }

    void Point(int x, int y, Rgb colour) const {
        if (x >= clip_.x0 && x < clip_.x1 && y >= clip_.y0 && y < clip_.y1) Put(x, y, colour);
    }

    void Outline(const Rect& r, Rgb colour) const {
        if (r.Empty()) return;
        Fill({r.x0, r.y0, r.x1, r.y0 + 1}, colour);
        Fill({r.x0, r.y1 - 1, r.x1, r.y1}, colour);
        Fill({r.x0, r.y0, r.x0 + 1, r.y1}, colour);
        Fill({r.x1 - 1, r.y0, r.x1, r.y1}, colour);
    }

    // Bresenham; callers keep the ends near the image, so the loop is short.
    void Line(int xa, int ya, int xb, int yb, Rgb colour) const {
        const int dx = std::abs(xb - xa), sx = xa < xb ? 1 : -1;
        const int dy = -std::abs(yb - ya), sy = ya < yb ? 1 : -1;
        int error = dx + dy;
        for (;;) {
            Point(xa, ya, colour);
            if (xa == xb && ya == yb) return;
            const int twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                xa += sx;
            }
            if (twice <= dx) {
                error += dx;
                ya += sy;
            }
        }
    }

    const Rect& clip() const { return clip_; }

  private:
    void Put(int x, int y, Rgb colour) const {
        const std::size_t at =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(image_->width) +
             static_cast<std::size_t>(x)) *
            Image::kChannels;
        image_->pixels[at] = colour.r;
        image_->pixels[at + 1] = colour.g;
        image_->pixels[at + 2] = colour.b;
    }

    Image* image_;
    Rect clip_;
};

// Left to right, the top left corner of the first glyph at (x, y).
void DrawGlyphs(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int y,
                int scale, Rgb colour) {
    for (std::uint8_t glyph : glyphs) {
        if (x >= canvas.clip().x1) return;
        if (x + kGlyphWidth * scale > canvas.clip().x0) {
            for (int row = 0; row < kGlyphHeight; ++row) {
                const std::uint8_t bits = kFont[glyph][static_cast<std::size_t>(row)];
                for (int col = 0; col < kGlyphWidth; ++col) {
                    if (bits & (0x10 >> col)) {
                        canvas.Fill({x + col * scale, y + row * scale, x + (col + 1) * scale,
                                     y + (row + 1) * scale},
                                    colour);
                    }
                }
            }
        }
        x += kGlyphAdvance * scale;
    }
}

// Bottom to top (turned a quarter left), the bottom left corner of the first glyph at
// (x, bottom).
void DrawGlyphsUp(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int bottom,
                  int scale, Rgb colour) {
    int pen = bottom + 1;  // the glyph occupies the rows above `pen`
    for (std::uint8_t glyph : glyphs) {
        if (pen <= canvas.clip().y0) return;
        for (int row = 0; row < kGlyphHeight; ++row) {
            const std::uint8_t bits = kFont[glyph][static_cast<std::size_t>(row)];
            for (int col = 0; col < kGlyphWidth; ++col) {
                if (bits & (0x10 >> col)) {
                    canvas.Fill({x + row * scale, pen - (col + 1) * scale, x + (row + 1) * scale,
                                 pen - col * scale},
                                colour);
                }
            }
        }
        pen -= kGlyphAdvance * scale;
    }
}

// --- what a chart shows -----------------------------------------------------------------------

struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();

    void Add(double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    bool valid() const { return low <= high; }

    // Where `v` lies between low (0) and high (1); the middle when there is no range.
    double Fraction(double v) const {
        double t = 0.5;
        const double span = high - low;
        if (span > 0 && std::isfinite(span)) {
            t = (v - low) / span;
        } else if (span > 0) {  // wider than a double holds: work in halves
            t = (v / 2 - low / 2) / (high / 2 - low / 2);
        }
        return std::isnan(t) ? 0.5 : std::clamp(t, 0.0, 1.0);
    }
};

enum class Plot { None, Lines, Bars, Dots };

struct Chart {
    Plot plot = Plot::None;
    std::string xName, yName;
    std::vector<std::string> series;  // legend entries, in colour order
    Range x, y;
    bool xIsRecord = false;
    bool denseGrid = false;

    // Lines: x is the record number, one value list per series.
    RowList rows;
    std::vector<const std::vector<double>*> lines;
    // Bars: bars[series][group]; group names under the groups when there are any.
    std::vector<std::vector<double>> bars;
    std::vector<std::string> groupNames;
    // Dots
    std::vector<double> xs, ys;
};

// The rows every column has values for; a table whose columns are shorter than it claims is
// read no further than they reach.
std::size_t UsableRows(const Table& table) {
    std::size_t rows = table.rows;
    for (const Column& column : table.columns) {
        rows = std::min(rows, column.data.size());
        if (column.type() == ColumnType::String || column.type() == ColumnType::Date) {
            rows = std::min(rows, column.data.missing.size());
        }
    }
    return rows;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

const Column* FirstFloatColumn(const Table& table) {
    for (const Column& column : table.columns) {
        if (column.type() == ColumnType::Float) return &column;
    }
    return nullptr;
}

void LineChart(const Table& table, const RowList& rows, Chart& chart) {
    chart.xName = "Record";
    for (const Column& column : table.columns) {
        if (column.type() != ColumnType::Float) continue;
        chart.series.push_back(column.name);
        chart.lines.push_back(&column.data.floats);
        for (std::size_t row : rows) chart.y.Add(column.data.floats[row]);
    }
    chart.yName = JoinNames(chart.series);
    if (!chart.y.valid()) return;
    chart.rows = rows;
    chart.x.Add(static_cast<double>(rows.front()));
    chart.x.Add(static_cast<double>(rows.back()));
    chart.xIsRecord = true;
    chart.plot = Plot::Lines;
}

// The data of a view as its export would deliver it, also for views that have no export.
bool ComputedColumns(const ViewInfo& view, ViewKind kind, const Table& table,
                     const std::vector<std::uint8_t>& passing, std::vector<Column>& out) {
    ViewInfo exported = view;
    exported.kind = kind;
    exported.visible = true;
    exported.supportsDataExport = true;
    ViewContent content;
    if (!ComputeViewContent(exported, table, passing, content).ok()) return false;
    out = std::move(content.computed);
    return true;
}

void HistogramChart(const ViewInfo& view, const Table& table,
                    const std::vector<std::uint8_t>& passing, Chart& chart) {
    const Column* source = FirstFloatColumn(table);
    if (source != nullptr) chart.xName = source->name;
    chart.yName = "Count";
    chart.series = {"Count"};
    std::vector<Column> computed;
    if (!ComputedColumns(view, ViewKind::Histogram, table, passing, computed) ||
        computed.size() < 2 || computed[1].data.floats.empty()) {
        return;
    }
    const std::vector<double>& bins = computed[0].data.floats;
    const std::vector<double>& counts = computed[1].data.floats;
    chart.x.Add(bins.front());
    chart.x.Add(bins.size() >= 2 ? bins.back() + (bins[1] - bins[0]) : bins.front());
    chart.y.Add(0);
    chart.y.Add(1);  // empty bins stay empty when every bin is
    for (double count : counts) chart.y.Add(count);
    chart.bars = {counts};
    chart.plot = Plot::Bars;
}

void DotChart(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& passing,
              Chart& chart) {
    std::vector<Column> computed;
    if (!ComputedColumns(view, ViewKind::Scatter, table, passing, computed) ||
        computed.size() < 2) {
        return;
    }
    chart.xName = computed[0].name;
    chart.yName = computed[1].name;
    chart.series = {computed[1].name};
    const std::vector<double>& xs = computed[0].data.floats;
    const std::vector<double>& ys = computed[1].data.floats;
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        chart.xs.push_back(xs[i]);
        chart.ys.push_back(ys[i]);
        chart.x.Add(xs[i]);
        chart.y.Add(ys[i]);
    }
    if (chart.xs.empty()) return;
    chart.denseGrid = view.kind == ViewKind::Map;
    chart.plot = Plot::Dots;
}

void MissingValuesChart(const ViewInfo& view, const Table& table,
                        const std::vector<std::uint8_t>& passing, std::size_t records,
                        Chart& chart) {
    chart.xName = "Column";
    chart.yName = "Count";
    chart.series = {"Missing", "Present"};
    std::vector<Column> computed;
    if (records == 0 || !ComputedColumns(view, ViewKind::MissingValues, table, passing, computed) ||
        computed.size() < 3 || computed[0].data.strings.empty()) {
        return;
    }
    chart.groupNames = computed[0].data.strings;
    chart.bars = {computed[1].data.floats, computed[2].data.floats};
    chart.y.Add(0);
    chart.y.Add(static_cast<double>(records));
    chart.plot = Plot::Bars;
}

Chart BuildChart(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& passing,
                 const RowList& rows) {
    Chart chart;
    switch (view.kind) {
        case ViewKind::Table:
        case ViewKind::Details:
            LineChart(table, rows, chart);
            break;
        case ViewKind::Histogram:
            HistogramChart(view, table, passing, chart);
            break;
        case ViewKind::Scatter:
        case ViewKind::Map:
            DotChart(view, table, passing, chart);
            break;
        case ViewKind::MissingValues:
            MissingValuesChart(view, table, passing, rows.size(), chart);
            break;
    }
    if (chart.plot == Plot::None) chart.series.clear();
    return chart;
}

// --- axis ticks -------------------------------------------------------------------------------

// The exponent of printf's %e as short as it reads: "2.5e+05" becomes "2.5e5", "1e-07" "1e-7".
std::string ShortExponent(std::string text) {
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::size_t digits = e + 1;
    const bool negative = digits < text.size() && text[digits] == '-';
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    return text.substr(0, e) + (negative ? "e-" : "e") + text.substr(digits);
}

// Without the zeros at the end of a fraction, which say nothing: "2.50" is "2.5", "3.0" is "3".
std::string TrimFraction(std::string text) {
    const auto point = text.find('.');
    if (point == std::string::npos) return text;
    const auto last = text.find_last_not_of('0');
    text.erase(last == point ? point : last + 1);
    return text;
}

std::string NoNegativeZero(std::string text) {
    return text == "-0" ? "0" : text;
}

// `v` with `decimals` digits after the point (fewer where they are zeros); empty when that
// would be too long to be of use on an axis.
std::string Fixed(double v, int decimals) {
    if (decimals > 20 || std::abs(v) >= 1e21) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return NoNegativeZero(TrimFraction(text));
}

// `v` as mantissa and power of ten with at most `digits` significant digits.
std::string Scientific(double v, int digits) {
    if (v == 0) return "0";
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", std::clamp(digits, 1, 17) - 1, v);
    std::string written = text;
    const auto e = written.find('e');
    return ShortExponent(TrimFraction(written.substr(0, e)) + written.substr(e));
}

// A value that is not a multiple of a nice step (an end of the range): six significant digits
// as a rule, more where six would make two ends read alike.
std::string Compact(double v, int digits = 6) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return NoNegativeZero(ShortExponent(text));
}

std::size_t LongestLength(const std::vector<std::string>& texts) {
    std::size_t longest = 0;
    for (const std::string& text : texts) longest = std::max(longest, text.size());
    return longest;
}

// Labels for multiples of mantissa x 10^exponent, all written alike: plainly as long as that
// stays short (or is no longer than the other way), else as mantissa and power of ten.
std::vector<std::string> StepLabels(const std::vector<double>& values, int exponent) {
    std::vector<std::string> fixed, scientific;
    bool fixedFits = true;
    for (double v : values) {
        fixed.push_back(Fixed(v, std::max(0, -exponent)));
        fixedFits = fixedFits && !fixed.back().empty();
        // One digit more than the step needs, in case log10 comes out just below a power of ten;
        // the zero it adds otherwise is trimmed.
        const int leading = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::abs(v))));
        scientific.push_back(Scientific(v, leading - exponent + 2));
    }
    constexpr std::size_t kShort = 6;
    if (fixedFits &&
        (LongestLength(fixed) <= kShort || LongestLength(fixed) <= LongestLength(scientific))) {
        return fixed;
    }
    return scientific;
}

// --- painting the chart -----------------------------------------------------------------------

Rgb SeriesColour(const Style& style, std::size_t index) {
    if (style.series.empty()) return style.foreground;
    return style.series[index % style.series.size()];
}

std::string LabelText(const Label& label, const std::string& byDefault) {
    switch (label.mode) {
        case Label::Mode::Default:
            return byDefault;
        case Label::Mode::Hidden:
            return {};
        case Label::Mode::Custom:
            return label.text;
    }
    return {};
}

int MapX(const Rect& area, const Range& range, double v) {
    return area.x0 + static_cast<int>(std::lround(range.Fraction(v) * (area.Width() - 1)));
}

int MapY(const Rect& area, const Range& range, double v) {
    return area.y1 - 1 - static_cast<int>(std::lround(range.Fraction(v) * (area.Height() - 1)));
}

void FillDot(const Canvas& canvas, int x, int y, int radius, Rgb colour) {
    canvas.Fill({x - radius, y - radius, x + radius + 1, y + radius + 1}, colour);
}

// One polyline per series, broken where a value is missing; a record alone between gaps is a
// dot. Records are in ascending order, so x never goes back; within one pixel column only
// the part of the span not yet drawn is added, which keeps huge tables linear.
void PaintLines(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    for (std::size_t s = 0; s < chart.lines.size(); ++s) {
        const std::vector<double>& values = *chart.lines[s];
        const Rgb colour = SeriesColour(style, s);
        int prevX = 0, prevY = 0, spanLow = 0, spanHigh = 0;
        std::size_t run = 0;
        auto endRun = [&] {
            if (run == 1) FillDot(canvas, prevX, prevY, 1, colour);
            run = 0;
        };
        for (std::size_t row : chart.rows) {
            const double v = values[row];
            if (!std::isfinite(v)) {
                endRun();
                continue;
            }
            const int x = MapX(area, chart.x, static_cast<double>(row));
            const int y = MapY(area, chart.y, v);
            if (run == 0 || x != prevX) {
                if (run == 0) {
                    canvas.Point(x, y, colour);
                } else {
                    canvas.Line(prevX, prevY, x, y, colour);
                }
                spanLow = spanHigh = y;
            } else if (y < spanLow) {
                canvas.Fill({x, y, x + 1, spanLow}, colour);
                spanLow = y;
            } else if (y > spanHigh) {
                canvas.Fill({x, spanHigh + 1, x + 1, y + 1}, colour);
                spanHigh = y;
            }
            prevX = x;
            prevY = y;
            ++run;
        }
        endRun();
    }
}

// Groups side by side across the area, one bar per series in each, from zero up.
void PaintBars(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    const std::size_t groups = chart.bars.empty() ? 0 : chart.bars[0].size();
    const std::size_t perGroup = chart.bars.size();
    if (groups == 0 || area.Empty()) return;
    const long long width = area.Width();
    for (std::size_t g = 0; g < groups; ++g) {
        const int gx0 = area.x0 + static_cast<int>(width * static_cast<long long>(g) /
                                                   static_cast<long long>(groups));
        const int gx1 = area.x0 + static_cast<int>(width * static_cast<long long>(g + 1) /
                                                   static_cast<long long>(groups));
        const int gap = gx1 - gx0 >= 4 ? std::max(1, (gx1 - gx0) / 8) : 0;
        const int bx0 = gx0 + gap;
        const int barsWidth = std::max(1, gx1 - gap - bx0);
        for (std::size_t s = 0; s < perGroup; ++s) {
            if (g >= chart.bars[s].size()) continue;
            const double v = chart.bars[s][g];
            if (!(v > 0) || !std::isfinite(v)) continue;
            const int x0 = bx0 + static_cast<int>(static_cast<long long>(barsWidth) *
                                                  static_cast<long long>(s) /
                                                  static_cast<long long>(perGroup));
            const int x1 = bx0 + static_cast<int>(static_cast<long long>(barsWidth) *
                                                  static_cast<long long>(s + 1) /
                                                  static_cast<long long>(perGroup));
            canvas.Fill({x0, MapY(area, chart.y, v), std::max(x1, x0 + 1), area.y1},
                        SeriesColour(style, s));
        }
    }
}

// Dots are larger in larger plots, and never stick out of them.
int DotRadius(const Rect& area) {
    const int side = std::min(area.Width(), area.Height());
    return side < 30 ? 0 : std::clamp(side / 150, 1, 4);
}

void PaintDots(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    const int radius = DotRadius(area);
    const Rgb colour = SeriesColour(style, 0);
    const Rect centres = area.Inset(radius);  // whole dots, also at the edges
    for (std::size_t i = 0; i < chart.xs.size(); ++i) {
        FillDot(canvas, MapX(centres, chart.x, chart.xs[i]), MapY(centres, chart.y, chart.ys[i]),
                radius, colour);
    }
}

// Where x lands for a text of `width` centred between x0 and x1; its start when it is wider.
int Centred(int x0, int x1, int width) {
    return std::max(x0, x0 + (x1 - x0 - width) / 2);
}

// The texts of a picture: each drawn where it lies whole within the picture and clear of the
// texts drawn before it, or not at all, and noted in the picture's list of texts.
class TextPainter {
  public:
    TextPainter(const Canvas& canvas, Image& image, int scale, Rgb colour)
        : canvas_(canvas), image_(&image), scale_(scale), colour_(colour) {}

    int Height() const { return kGlyphHeight * scale_; }
    int Width(const std::vector<std::uint8_t>& glyphs) const { return TextWidth(glyphs, scale_); }

    // The box of a text drawn left to right from (x, y).
    Rect Across(const std::vector<std::uint8_t>& glyphs, int x, int y) const {
        return {x, y, x + Width(glyphs), y + Height()};
    }
    // The box of a text drawn bottom to top from (x, bottom).
    Rect Up(const std::vector<std::uint8_t>& glyphs, int x, int bottom) const {
        return {x, bottom + 1 - Width(glyphs), x + Height(), bottom + 1};
    }

    // Labels of an axis keep further apart from other texts than the letters of one text do,
    // so that two labels never read as one.
    bool Free(const Rect& box, ImageText::Role role) const {
        if (box.Empty() || box.x0 < 0 || box.y0 < 0 || box.x1 > image_->width ||
            box.y1 > image_->height) {
            return false;
        }
        const bool label =
            role == ImageText::Role::TickLabel || role == ImageText::Role::CategoryLabel;
        const Rect around = label ? box.Inset(-2 * scale_) : box;
        for (const ImageText& text : image_->texts) {
            if (!around.Intersect({text.x0, text.y0, text.x1, text.y1}).Empty()) return false;
        }
        return true;
    }

    bool DrawAcross(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, int x, int y) {
        const Rect box = Across(glyphs, x, y);
        if (!Free(box, role)) return false;
        DrawGlyphs(canvas_, glyphs, x, y, scale_, colour_);
        Note(role, glyphs, box);
        return true;
    }

    bool DrawUp(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, int x, int bottom) {
        const Rect box = Up(glyphs, x, bottom);
        if (!Free(box, role)) return false;
        DrawGlyphsUp(canvas_, glyphs, x, bottom, scale_, colour_);
        Note(role, glyphs, box);
        return true;
    }

  private:
    void Note(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, const Rect& box) {
        image_->texts.push_back({role, GlyphText(glyphs), box.x0, box.y0, box.x1, box.y1});
    }

    Canvas canvas_;
    Image* image_;
    int scale_;
    Rgb colour_;
};

// The series names with their colours in a box at the top right of the area, as many as fit;
// names too long for half the area are cut.
void PaintLegend(const Canvas& canvas, TextPainter& texts, const Rect& area, const Chart& chart,
                 const Style& style, int scale) {
    const int glyphHeight = texts.Height();
    const int padding = 2 * scale;
    const int entryHeight = glyphHeight + padding;
    const int room = area.Width() / 2 - 4 * padding - glyphHeight;
    std::vector<std::vector<std::uint8_t>> names;
    int widest = 0;
    for (const std::string& name : chart.series) {
        names.push_back(Fit(Glyphs(name), room, scale, 2));
        if (names.back().empty()) return;
        widest = std::max(widest, texts.Width(names.back()));
    }
    const int boxWidth = padding + glyphHeight + padding + widest + padding;
    const auto fitting =
        static_cast<std::size_t>(std::max(0, (area.Height() - 2 * padding) / entryHeight));
    const std::size_t entries = std::min(names.size(), fitting);
    if (entries == 0) return;
    const Rect box{area.x1 - padding - boxWidth, area.y0 + padding, area.x1 - padding,
                   area.y0 + padding + padding + static_cast<int>(entries) * entryHeight};
    canvas.Fill(box, style.background);
    canvas.Outline(box, style.foreground);
    for (std::size_t i = 0; i < entries; ++i) {
        const int y = box.y0 + padding + static_cast<int>(i) * entryHeight;
        canvas.Fill({box.x0 + padding, y, box.x0 + padding + glyphHeight, y + glyphHeight},
                    SeriesColour(style, i));
        texts.DrawAcross(ImageText::Role::Legend, names[i],
                         box.x0 + padding + glyphHeight + padding, y);
    }
}

// About 4 to 8 ticks along an axis of `length` pixels, fewer where they would crowd it.
int TickCount(int length, int glyphHeight) {
    const int byLength = std::clamp(length / (6 * glyphHeight), 4, 8);
    return std::min(byLength, std::max(1, length / (2 * glyphHeight)));
}

// Which ticks of an axis get a label: every k-th, k as small as keeps the labelled ticks at
// least `apart` pixels from one another (at[i] is where tick i lies). The labelled ones are the
// multiples of k times the step, so that 0 keeps its label and the labels stay evenly spaced.
std::vector<bool> LabelledTicks(const AxisTicks& ticks, const std::vector<int>& at, int apart) {
    int closest = std::numeric_limits<int>::max();
    for (std::size_t i = 1; i < at.size(); ++i) {
        closest = std::min(closest, std::abs(at[i] - at[i - 1]));
    }
    long long every = 1;
    if (closest < apart) {
        every = closest == 0 ? static_cast<long long>(at.size()) : (apart + closest - 1) / closest;
    }
    std::vector<bool> labelled(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        const long long index =
            ticks.step > 0 ? std::llround(ticks.values[i] / ticks.step) : static_cast<long long>(i);
        labelled[i] = (index % every + every) % every == 0;
    }
    return labelled;
}

int WidestLabel(const std::vector<std::string>& labels, int scale) {
    int widest = 0;
    for (const std::string& label : labels) {
        widest = std::max(widest, TextWidth(Glyphs(label), scale));
    }
    return widest;
}

void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image) {
    using Role = ImageText::Role;
    const Style& style = options.style;
    const int width = image.width, height = image.height;
    const int scale = std::clamp(style.textScale, 1, 4);
    const int glyphHeight = kGlyphHeight * scale;
    const int gap = 2 * scale;
    const int mark = 2 * scale;  // tick marks stick out of the frame this far
    const int pad = std::min(4 * scale, std::min(width, height) / 16);
    const Canvas canvas(image);
    canvas.Fill({0, 0, width, height}, style.background);
    TextPainter texts(canvas, image, scale, style.foreground);

    const std::string title = LabelText(options.title, view.displayedName);
    std::string description;
    if (options.description.mode == Label::Mode::Custom) {
        description = options.description.text;
    } else if (options.defaultDescription) {
        description = std::to_string(passing) + " of " + std::to_string(records) + " records";
    }
    const bool hasData = chart.plot != Plot::None;
    const bool categories = !chart.groupNames.empty();
    const std::string xLabel = hasData ? LabelText(options.xAxisLabel, chart.xName) : "";
    const std::string yLabel = hasData ? LabelText(options.yAxisLabel, chart.yName) : "";

    // Margins for the texts around the plot, never more than a share of the picture, so that a
    // small picture is mostly plot. Where a margin would be too large, the texts that are
    // least needed are left out (description, axis labels).
    const auto line = [&](bool shown) { return shown ? glyphHeight + gap : 0; };
    bool showDescription = !description.empty();
    if (2 * pad + line(!title.empty()) + line(showDescription) > height * 3 / 10) {
        showDescription = false;
    }
    const int top =
        std::min(2 * pad + line(!title.empty()) + line(showDescription), height * 3 / 10);
    const int titleY = pad;
    const int descriptionY = pad + line(!title.empty());
    bool showXLabel = !xLabel.empty();
    const int tickRow = hasData ? mark + gap + glyphHeight : 0;
    if (pad + tickRow + line(showXLabel) > height * 3 / 10) showXLabel = false;
    const int bottom = std::min(pad + tickRow + line(showXLabel), height * 3 / 10);
    const auto innerOf = [](const Rect& r) {
        return r.Width() >= 3 && r.Height() >= 3 ? r.Inset(1) : r;
    };

    // The y ticks first: how wide their labels are sets the left margin, and with it the width
    // the x ticks share.
    AxisTicks yTicks, xTicks;
    if (hasData) {
        const int plotHeight = innerOf({0, top, width, height - bottom}).Height();
        yTicks = ChooseAxisTicks(chart.y.low, chart.y.high, TickCount(plotHeight, glyphHeight),
                                 chart.plot == Plot::Bars);
    }
    const int ticksWidth = hasData ? WidestLabel(yTicks.labels, scale) + mark + gap : 0;
    // The y axis title stands apart from the tick labels by more than they do from the axis,
    // so that it does not read as a part of the first of them.
    bool showYLabel = !yLabel.empty();
    const int yTitleColumn = glyphHeight + 2 * gap;
    if (pad + yTitleColumn + ticksWidth > width * 35 / 100) showYLabel = false;
    const int left = std::min(pad + (showYLabel ? yTitleColumn : 0) + ticksWidth, width * 35 / 100);
    int right = std::min(2 * pad, width / 10);
    if (hasData && !categories) {
        const int plotWidth = innerOf({left, 0, width - right, height}).Width();
        xTicks = ChooseAxisTicks(chart.x.low, chart.x.high, TickCount(plotWidth, glyphHeight),
                                 chart.xIsRecord);
        // Room for half the last label, which is centred on its tick.
        if (!xTicks.labels.empty()) {
            const int overhang = TextWidth(Glyphs(xTicks.labels.back()), scale) / 2 + 1;
            right = std::min(std::max(right, overhang), width / 10);
        }
    }
    const Rect plot{left, top, width - right, height - bottom};
    const Rect inner = innerOf(plot);
    const Canvas inPlot = canvas.Clipped(inner);

    // Where the ticks land: where the data are drawn. Dots keep off the edges by their radius;
    // the bars of a histogram fill the width, from the first bin's start to the last one's end.
    const Rect dataArea = chart.plot == Plot::Dots ? inner.Inset(DotRadius(inner)) : inner;
    std::vector<int> yAt, xAt;
    for (double v : yTicks.values) yAt.push_back(MapY(dataArea, chart.y, v));
    for (double v : xTicks.values) {
        if (chart.plot == Plot::Bars) {
            const auto x = std::lround(chart.x.Fraction(v) * inner.Width());
            xAt.push_back(std::min(inner.x0 + static_cast<int>(x), inner.x1 - 1));
        } else {
            xAt.push_back(MapX(dataArea, chart.x, v));
        }
    }

    if (hasData) {
        // Grid lines at the ticks (none beside the frame, where they would thicken it); a map
        // has them at the half steps as well.
        const auto gridAcross = [&](int y) {
            if (y > inner.y0 && y < inner.y1 - 1) {
                inPlot.Fill({inner.x0, y, inner.x1, y + 1}, style.grid);
            }
        };
        const auto gridDown = [&](int x) {
            if (x > inner.x0 && x < inner.x1 - 1) {
                inPlot.Fill({x, inner.y0, x + 1, inner.y1}, style.grid);
            }
        };
        for (int y : yAt) gridAcross(y);
        for (int x : xAt) gridDown(x);
        if (chart.denseGrid) {
            const auto halves = [](const AxisTicks& ticks, const Range& range, auto&& draw) {
                if (!(ticks.step > 0) || ticks.values.empty()) return;
                for (std::size_t i = 0; i <= ticks.values.size(); ++i) {
                    const double v =
                        ticks.values.front() + (static_cast<double>(i) - 0.5) * ticks.step;
                    if (v > range.low && v < range.high) draw(v);
                }
            };
            halves(yTicks, chart.y, [&](double v) { gridAcross(MapY(dataArea, chart.y, v)); });
            halves(xTicks, chart.x, [&](double v) { gridDown(MapX(dataArea, chart.x, v)); });
        }
        switch (chart.plot) {
            case Plot::Lines:
                PaintLines(inPlot, inner, chart, style);
                break;
            case Plot::Bars:
                PaintBars(inPlot, inner, chart, style);
                break;
            case Plot::Dots:
                PaintDots(inPlot, inner, chart, style);
                break;
            case Plot::None:
                break;
        }
    }
    canvas.Outline(plot, style.foreground);

    // Texts in the order of their worth: each is drawn only where it is clear of those before
    // it. Titles are cut with an ellipsis where they are too long; numbers never (a cut number
    // would read as another one): a label that does not fit is left out.
    if (!title.empty() && titleY + glyphHeight <= top) {
        const auto glyphs = Fit(Glyphs(title), width, scale, 1);
        texts.DrawAcross(Role::Title, glyphs, Centred(0, width, texts.Width(glyphs)), titleY);
    }
    if (showDescription && descriptionY + glyphHeight <= top) {
        const auto glyphs = Fit(Glyphs(description), width, scale, 1);
        texts.DrawAcross(Role::Description, glyphs, Centred(0, width, texts.Width(glyphs)),
                         descriptionY);
    }
    if (!hasData) {
        const auto glyphs = Glyphs("no data");
        texts.DrawAcross(Role::NoData, glyphs, Centred(inner.x0, inner.x1, texts.Width(glyphs)),
                         inner.y0 + (inner.Height() - glyphHeight) / 2);
        return;
    }

    const int tickLabelY = plot.y1 + mark + gap;
    if (showXLabel) {
        const auto glyphs = Fit(Glyphs(xLabel), width, scale, 2);
        const int x = Centred(plot.x0, plot.x1, texts.Width(glyphs));
        texts.DrawAcross(Role::AxisTitle, glyphs,
                         std::max(0, std::min(x, width - texts.Width(glyphs))),
                         tickLabelY + glyphHeight + gap);
    }
    if (showYLabel) {
        const auto glyphs = Fit(Glyphs(yLabel), plot.Height(), scale, 2);
        const int bottomEnd = plot.y1 - 1 - std::max(0, (plot.Height() - texts.Width(glyphs)) / 2);
        texts.DrawUp(Role::AxisTitle, glyphs, pad, bottomEnd);
    }

    // y tick labels left of the axis, right of the y axis title, their middle row (the fourth
    // of seven) on their ticks.
    const int yLabelRight = showYLabel ? pad + yTitleColumn : 0;
    const std::vector<bool> yLabelled = LabelledTicks(yTicks, yAt, glyphHeight + gap);
    for (std::size_t i = 0; i < yAt.size(); ++i) {
        canvas.Fill({plot.x0 - mark, yAt[i], plot.x0, yAt[i] + 1}, style.foreground);
        if (!yLabelled[i]) continue;
        const auto glyphs = Glyphs(yTicks.labels[i]);
        const int x = plot.x0 - mark - gap - texts.Width(glyphs);
        if (x >= yLabelRight) texts.DrawAcross(Role::TickLabel, glyphs, x, yAt[i] - 3 * scale);
    }

    // x tick labels under the axis, centred on their ticks.
    const std::vector<bool> xLabelled =
        LabelledTicks(xTicks, xAt, WidestLabel(xTicks.labels, scale) + 2 * gap);
    for (std::size_t i = 0; i < xAt.size(); ++i) {
        canvas.Fill({xAt[i], plot.y1, xAt[i] + 1, plot.y1 + mark}, style.foreground);
        if (!xLabelled[i]) continue;
        const auto glyphs = Glyphs(xTicks.labels[i]);
        texts.DrawAcross(Role::TickLabel, glyphs, xAt[i] - texts.Width(glyphs) / 2, tickLabelY);
    }

    // Category names under their groups: every k-th where the groups are too narrow for a
    // few letters of each, cut with an ellipsis where they are too long.
    if (categories) {
        constexpr std::size_t kKeep = 3;  // letters kept of a cut name
        const auto groups = static_cast<long long>(chart.groupNames.size());
        const double groupWidth = static_cast<double>(inner.Width()) / static_cast<double>(groups);
        const int apart = 2 * gap;
        int needed = 0;
        std::vector<std::vector<std::uint8_t>> names;
        for (const std::string& name : chart.groupNames) {
            names.push_back(Glyphs(name));
            needed = std::max(needed, TextWidth(std::min(names.back().size(), kKeep + 1), scale));
        }
        const auto every = std::max(
            1LL, static_cast<long long>(std::ceil((needed + apart) / std::max(groupWidth, 1e-9))));
        for (long long g = 0; g < groups; g += every) {
            const int gx0 = inner.x0 + static_cast<int>(inner.Width() * g / groups);
            const int gx1 = inner.x0 + static_cast<int>(inner.Width() * (g + 1) / groups);
            const int centre = (gx0 + gx1) / 2;
            canvas.Fill({centre, plot.y1, centre + 1, plot.y1 + mark}, style.foreground);
            const int room =
                std::min(static_cast<int>(groupWidth * static_cast<double>(every)) - apart,
                         2 * std::min(centre, width - centre));
            const auto glyphs =
                Fit(std::move(names[static_cast<std::size_t>(g)]), room, scale, kKeep);
            if (glyphs.empty()) continue;
            texts.DrawAcross(Role::CategoryLabel, glyphs, centre - texts.Width(glyphs) / 2,
                             tickLabelY);
        }
    }

    if (options.colorLegend && chart.series.size() > 1) {
        PaintLegend(inPlot, texts, inner, chart, style, scale);
    }
}

// --- style files ------------------------------------------------------------------------------

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseColour(std::string_view text, Rgb& out) {
    if (text.size() != 7 || text[0] != '#') return false;
    std::uint8_t channels[3];
    for (int i = 0; i < 3; ++i) {
        const int high = HexDigit(text[static_cast<std::size_t>(1 + 2 * i)]);
        const int low = HexDigit(text[static_cast<std::size_t>(2 + 2 * i)]);
        if (high < 0 || low < 0) return false;
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    out = {channels[0], channels[1], channels[2]};
    return true;
}

// The problem with a value, or empty when it was taken into `style`.
// What is wrong with the value, in words of our own: the file may be anybody's, and a message
// that quoted it would read it out to whoever named it.
std::string ApplyStyleValue(std::string_view key, std::string_view value, Style& style) {
    const std::string colourProblem =
        "the value of " + std::string(key) + " is not a colour; write #rrggbb";
    if (key == "background") return ParseColour(value, style.background) ? "" : colourProblem;
    if (key == "foreground") return ParseColour(value, style.foreground) ? "" : colourProblem;
    if (key == "grid") return ParseColour(value, style.grid) ? "" : colourProblem;
    if (key == "series") {
        std::vector<Rgb> colours;
        std::string_view rest = value;
        for (std::size_t number = 1;; ++number) {
            const auto comma = rest.find(',');
            const std::string_view item = Trim(rest.substr(0, comma));
            Rgb colour;
            if (!ParseColour(item, colour)) {
                return "colour " + std::to_string(number) +
                       " of series is not a colour; write #rrggbb, #rrggbb, ...";
            }
            colours.push_back(colour);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        style.series = std::move(colours);
        return {};
    }
    // text-scale
    int scale = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), scale);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || scale < 1 ||
        scale > 4) {
        return "text-scale must be a whole number from 1 to 4";
    }
    style.textScale = scale;
    return {};
}

bool IsStyleKey(std::string_view key) {
    return key == "background" || key == "foreground" || key == "grid" || key == "series" ||
           key == "text-scale";
}

// --- PNG files --------------------------------------------------------------------------------

struct PngFailure {
    char message[200] = "";
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s",
                  message != nullptr ? message : "libpng failed");
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// No exception may cross libpng's C frames: running out of memory becomes a libpng error.
void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    bool appended = true;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))
            ->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        appended = false;
    }
    if (!appended) png_error(png, "not enough memory for the PNG data");
}

void FlushNothing(png_structp) {}

// All of the libpng work, in a function of its own: libpng reports errors by longjmp back to
// the setjmp here, which must skip no destructors.
bool EncodePngBytes(std::string* out, const std::uint8_t* pixels, png_uint_32 width,
                    png_uint_32 height, PngFailure* failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, OnPngError, OnPngWarning);
    if (png == nullptr) {
        std::snprintf(failure->message, sizeof failure->message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(failure->message, sizeof failure->message, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendPngBytes, FlushNothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{width} * Image::kChannels;
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, pixels + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

}  // namespace

Rgb Image::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           kChannels;
    if (at + 2 >= pixels.size()) return {};
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

AxisTicks ChooseAxisTicks(double low, double high, int count, bool wholeNumbers) {
    AxisTicks ticks;
    if (!std::isfinite(low) || !std::isfinite(high) || low > high) return ticks;
    const auto ends = [&] {
        AxisTicks at;
        at.values.push_back(low);
        if (high > low) at.values.push_back(high);
        for (int digits = 6; digits <= 17; ++digits) {
            at.labels.clear();
            for (double v : at.values) at.labels.push_back(Compact(v, digits));
            if (at.labels.size() < 2 || at.labels[0] != at.labels[1]) break;
        }
        return at;
    };
    if (!(high > low)) return ends();

    // The smallest step of 1, 2 or 5 x 10^exponent that is at least span / count. Halves, so
    // that a span wider than a double holds is worked out all the same.
    count = std::clamp(count, 1, 1000);
    const double lg = std::log10((high / 2 - low / 2) / count) + std::log10(2.0);
    if (!std::isfinite(lg)) return ends();
    int exponent = static_cast<int>(std::floor(lg));
    const double leading = std::pow(10.0, lg - exponent);
    constexpr double kSlack = 1e-9;  // a step of exactly 2 must not become 5
    int mantissa = 1;
    if (leading > 5 + kSlack) {
        ++exponent;
    } else if (leading > 2 + kSlack) {
        mantissa = 5;
    } else if (leading > 1 + kSlack) {
        mantissa = 2;
    }
    if (wholeNumbers && exponent < 0) {
        mantissa = 1;
        exponent = 0;
    }

    // The multiples of mantissa x 10^exponent within the range; false where they cannot be
    // told apart in a double.
    const auto multiples = [&](int mantissa, int exponent, std::vector<double>& values) {
        values.clear();
        if (std::abs(exponent) > std::numeric_limits<double>::max_exponent10) return false;
        // Divided by an exact power of ten where the step is a fraction: 3 * 1 / 10 is the
        // double nearest 0.3, where 3 * 0.1 would be 0.30000000000000004.
        const double power = std::pow(10.0, std::abs(exponent));
        const auto multiple = [&](long long k) {
            const double units = static_cast<double>(k) * mantissa;
            return exponent < 0 ? units / power : units * power;
        };
        const double step = multiple(1);
        const double first = std::ceil(low / step), last = std::floor(high / step);
        // Beyond 2^52 neighbouring multiples are no longer apart.
        if (!(std::max(std::abs(first), std::abs(last)) < 0x1p52)) return false;
        for (auto k = static_cast<long long>(first) - 1; k <= static_cast<long long>(last) + 1;
             ++k) {
            const double v = multiple(k);
            if (v >= low && v <= high) values.push_back(v == 0 ? 0.0 : v);
        }
        return true;
    };
    std::vector<double> values;
    if (!multiples(mantissa, exponent, values)) return ends();
    // Smaller steps while they still give no more than count + 1 ticks (span / count is only
    // a bound: where the range ends between multiples there are fewer), and where the range
    // holds no multiple at all, down to the first step that it holds one of.
    std::vector<double> finer;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int smallerMantissa = mantissa == 5 ? 2 : mantissa == 2 ? 1 : 5;
        int smallerExponent = mantissa == 1 ? exponent - 1 : exponent;
        if (wholeNumbers && smallerExponent < 0) break;
        if (!multiples(smallerMantissa, smallerExponent, finer)) break;
        if (!values.empty() && finer.size() > static_cast<std::size_t>(count) + 1) break;
        mantissa = smallerMantissa;
        exponent = smallerExponent;
        values.swap(finer);
    }
    if (values.empty()) return ends();
    ticks.values = std::move(values);
    const double power = std::pow(10.0, std::abs(exponent));
    ticks.step = exponent < 0 ? mantissa / power : mantissa * power;
    ticks.labels = StepLabels(ticks.values, exponent);
    return ticks;
}

Status ReadStyleFile(const std::filesystem::path& path, Style& style,
                     std::vector<std::string>* warnings) {
    const std::string name = Utf8FromPath(path);
    std::string content;
    if (Status s = ReadRegularFile(path, kMaxStyleFileBytes, content); !s) {
        return Status::Error("cannot read the style file \"" + name + "\": " + s.message());
    }
    Style read = style;
    std::vector<std::string> found;
    std::string_view rest = content;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto newline = rest.find('\n');
        std::string_view text = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        text = Trim(text);
        if (text.empty() || text.front() == '#') continue;
        // Only the place and our own words: never a word of the file (see ApplyStyleValue).
        const std::string where =
            "style file \"" + name + "\", line " + std::to_string(number) + ": ";
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            return Status::Error(where + "the line is not \"key = value\"");
        }
        const std::string_view key = Trim(text.substr(0, equals));
        const std::string_view value = Trim(text.substr(equals + 1));
        if (key.empty()) return Status::Error(where + "no key before '='");
        if (!IsStyleKey(key)) {
            found.push_back(where +
                            "a key that is none of background, foreground, grid, series and "
                            "text-scale; skipped");
            continue;
        }
        if (std::string problem = ApplyStyleValue(key, value, read); !problem.empty()) {
            return Status::Error(where + problem);
        }
    }
    style = std::move(read);
    if (warnings != nullptr) warnings->insert(warnings->end(), found.begin(), found.end());
    return Status::Ok();
}

Status RenderView(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& filter,
                  const ImageOptions& options, Image& out) {
    if (!view.supportsImageExport) {
        return Status::Error("view \"" + view.identifier + "\" does not support image export");
    }
    const std::pair<const char*, int> sides[] = {{"width", options.width},
                                                 {"height", options.height}};
    for (const auto& [what, size] : sides) {
        if (size < 1 || size > kMaxImageSide) {
            return Status::Error(std::string("the image ") + what + " must be 1 ... " +
                                 std::to_string(kMaxImageSide) + " pixels, not " +
                                 std::to_string(size));
        }
    }
    try {
        // Rows past the end of the filter, or of the shortest column, do not pass.
        const std::size_t usable = UsableRows(table);
        std::vector<std::uint8_t> passing(usable, 0);
        RowList rows;
        for (std::size_t row = 0; row < usable && row < filter.size(); ++row) {
            if (filter[row] == 0) continue;
            passing[row] = 1;
            rows.push_back(row);
        }
        const Chart chart = BuildChart(view, table, passing, rows);

        Image image;
        image.width = options.width;
        image.height = options.height;
        image.pixels.assign(static_cast<std::size_t>(image.width) *
                                static_cast<std::size_t>(image.height) * Image::kChannels,
                            255);
        Paint(view, chart, rows.size(), table.rows, options, image);
        out = std::move(image);
    } catch (const std::bad_alloc&) {
        return Status::Error("not enough memory to draw view \"" + view.identifier + "\"");
    }
    return Status::Ok();
}

Status EncodePng(const Image& image, std::string& out) {
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) *
                                   static_cast<std::size_t>(image.height) * Image::kChannels) {
        return Status::Error("the image has no pixels or not as many as its size needs");
    }
    std::string bytes;
    PngFailure failure;
    if (!EncodePngBytes(&bytes, image.pixels.data(), static_cast<png_uint_32>(image.width),
                        static_cast<png_uint_32>(image.height), &failure)) {
        return Status::Error(failure.message);
    }
    out = std::move(bytes);
    return Status::Ok();
}

Status WritePng(const Image& image, const std::filesystem::path& path) {
    const std::string name = Utf8FromPath(path);
    const auto failed = [&name](const std::string& reason) {
        return Status::Error("cannot write the image file \"" + name + "\": " + reason);
    };
    std::string bytes;
    if (Status encoded = EncodePng(image, bytes); !encoded) return failed(encoded.message());
    // Written into a file of its own beside the target and renamed over it when complete, so
    // that a failure leaves the old file (or none) and never half a picture.
    const Status status = WriteWholeFile(path, [&bytes](std::FILE* file, std::string& reason) {
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            reason = errno != 0 ? ErrnoText(errno) : std::string("the write failed");
            return false;
        }
        return true;
    });
    if (!status) return failed(status.message());
    return Status::Ok();
}

}  // namespace emulator
