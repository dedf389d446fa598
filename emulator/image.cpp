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
// leftmost pixel. The last entry is the hollow box drawn for anything else.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;
constexpr std::uint8_t kBoxGlyph = 95;

constexpr std::array<std::array<std::uint8_t, kGlyphHeight>, 96> kFont = {{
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
}};

// No picture shows more glyphs than this on one line, so longer texts are cut here.
constexpr std::size_t kMaxGlyphs = kMaxImageSide / kGlyphAdvance + 2;

// The glyphs of a UTF-8 text: printable ASCII as itself, every other byte or code point as a
// box. Bytes that do not form valid UTF-8 each count as one code point.
std::vector<std::uint8_t> Glyphs(std::string_view text) {
    std::vector<std::uint8_t> glyphs;
    for (std::size_t i = 0; i < text.size() && glyphs.size() < kMaxGlyphs;) {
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

int TextWidth(std::string_view text, int scale) {
    return TextWidth(Glyphs(text).size(), scale);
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
void DrawText(const Canvas& canvas, std::string_view text, int x, int y, int scale, Rgb colour) {
    for (std::uint8_t glyph : Glyphs(text)) {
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
void DrawTextUp(const Canvas& canvas, std::string_view text, int x, int bottom, int scale,
                Rgb colour) {
    int pen = bottom + 1;  // the glyph occupies the rows above `pen`
    for (std::uint8_t glyph : Glyphs(text)) {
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

void PaintDots(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    const int side = std::min(area.Width(), area.Height());
    const int radius = side < 30 ? 0 : std::clamp(side / 150, 1, 4);
    const Rgb colour = SeriesColour(style, 0);
    const Rect centres = area.Inset(radius);  // whole dots, also at the edges
    for (std::size_t i = 0; i < chart.xs.size(); ++i) {
        FillDot(canvas, MapX(centres, chart.x, chart.xs[i]), MapY(centres, chart.y, chart.ys[i]),
                radius, colour);
    }
}

void PaintGrid(const Canvas& canvas, const Rect& area, bool dense, Rgb colour) {
    const int divisions = dense ? 10 : 5;
    for (int k = 1; k < divisions; ++k) {
        const int x = area.x0 + area.Width() * k / divisions;
        const int y = area.y0 + area.Height() * k / divisions;
        canvas.Fill({x, area.y0, x + 1, area.y1}, colour);
        canvas.Fill({area.x0, y, area.x1, y + 1}, colour);
    }
}

// The series names with their colours in a box at the top right of the area.
void PaintLegend(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style,
                 int scale) {
    const int glyphHeight = kGlyphHeight * scale;
    const int padding = 2 * scale;
    const int entryHeight = glyphHeight + padding;
    int widest = 0;
    for (const std::string& name : chart.series) widest = std::max(widest, TextWidth(name, scale));
    const int boxWidth = padding + glyphHeight + padding + widest + padding;
    const auto fitting =
        static_cast<std::size_t>(std::max(0, (area.Height() - 2 * padding) / entryHeight));
    const std::size_t entries = std::min(chart.series.size(), fitting);
    if (entries == 0 || boxWidth > area.Width()) return;
    const int x0 = area.x1 - padding - boxWidth;
    const Rect box{std::max(area.x0, x0), area.y0 + padding, area.x1 - padding,
                   area.y0 + padding + padding + static_cast<int>(entries) * entryHeight};
    const Canvas inBox = canvas.Clipped(box);
    inBox.Fill(box, style.background);
    inBox.Outline(box, style.foreground);
    for (std::size_t i = 0; i < entries; ++i) {
        const int y = box.y0 + padding + static_cast<int>(i) * entryHeight;
        inBox.Fill({box.x0 + padding, y, box.x0 + padding + glyphHeight, y + glyphHeight},
                   SeriesColour(style, i));
        DrawText(inBox.Clipped(box.Inset(1)), chart.series[i],
                 box.x0 + padding + glyphHeight + padding, y, scale, style.foreground);
    }
}

// Where x lands for a text of `width` centred between x0 and x1; its start when it is wider.
int Centred(int x0, int x1, int width) {
    return std::max(x0, x0 + (x1 - x0 - width) / 2);
}

void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image) {
    const Style& style = options.style;
    const int width = image.width, height = image.height;
    const int scale = std::clamp(style.textScale, 1, 4);
    const int glyphHeight = kGlyphHeight * scale;
    const int gap = 2 * scale;
    const int pad = std::min(4 * scale, std::min(width, height) / 16);
    const Canvas canvas(image);
    canvas.Fill({0, 0, width, height}, style.background);

    const std::string title = LabelText(options.title, view.displayedName);
    std::string description;
    if (options.description.mode == Label::Mode::Custom) {
        description = options.description.text;
    } else if (options.defaultDescription) {
        description = std::to_string(passing) + " of " + std::to_string(records) + " records";
    }
    const bool hasData = chart.plot != Plot::None;
    const std::string xLabel = hasData ? LabelText(options.xAxisLabel, chart.xName) : "";
    const std::string yLabel = hasData ? LabelText(options.yAxisLabel, chart.yName) : "";
    std::string xLow, xHigh, yLow, yHigh;
    if (hasData) {
        auto record = [](double v) { return std::to_string(static_cast<std::size_t>(v)); };
        xLow = chart.xIsRecord ? record(chart.x.low) : Compact(chart.x.low);
        xHigh = chart.xIsRecord ? record(chart.x.high) : Compact(chart.x.high);
        yLow = Compact(chart.y.low);
        yHigh = Compact(chart.y.high);
    }

    // Margins for the texts around the plot, never more than a share of the picture, so that a
    // small picture is mostly plot. Where a margin would be too large, the texts that are
    // least needed are left out (description, axis labels); the title is clipped instead.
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
    if (pad + line(hasData) + line(showXLabel) > height * 3 / 10) showXLabel = false;
    const int bottom = std::min(pad + line(hasData) + line(showXLabel), height * 3 / 10);
    const int ticksWidth =
        hasData ? std::max(TextWidth(yLow, scale), TextWidth(yHigh, scale)) + gap : 0;
    bool showYLabel = !yLabel.empty();
    if (pad + line(showYLabel) + ticksWidth > width * 35 / 100) showYLabel = false;
    const int left = std::min(pad + line(showYLabel) + ticksWidth, width * 35 / 100);
    const int right = std::min(2 * pad, width / 10);
    const Rect plot{left, top, width - right, height - bottom};
    const Rect inner = plot.Width() >= 3 && plot.Height() >= 3 ? plot.Inset(1) : plot;
    const Canvas inPlot = canvas.Clipped(inner);

    if (hasData) {
        PaintGrid(inPlot, inner, chart.denseGrid, style.grid);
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
    } else {
        const std::string noData = "no data";
        DrawText(inPlot, noData, Centred(inner.x0, inner.x1, TextWidth(noData, scale)),
                 inner.y0 + (inner.Height() - glyphHeight) / 2, scale, style.foreground);
    }
    canvas.Outline(plot, style.foreground);

    if (hasData) {
        // Tick labels only where they fit whole (a cut number would read as another one): y at
        // the left of the axis, x under it, the high ones where they do not run into the low.
        const Canvas leftBand = canvas.Clipped({0, 0, plot.x0, height});
        const int yLabelRight = showYLabel ? pad + glyphHeight + gap : 0;
        const auto yTick = [&](const std::string& text, int y) {
            const int x = plot.x0 - gap - TextWidth(text, scale);
            if (x >= yLabelRight) DrawText(leftBand, text, x, y, scale, style.foreground);
        };
        yTick(yLow, plot.y1 - glyphHeight);
        if (plot.Height() >= 2 * glyphHeight + gap) yTick(yHigh, plot.y0);
        const Canvas bottomBand = canvas.Clipped({0, plot.y1, width, height});
        const int tickY = plot.y1 + gap;
        if (tickY + glyphHeight > height) {
            // no room under the plot
        } else if (!chart.groupNames.empty()) {
            const auto groups = static_cast<long long>(chart.groupNames.size());
            for (long long g = 0; g < groups; ++g) {
                const int gx0 = inner.x0 + static_cast<int>(inner.Width() * g / groups);
                const int gx1 = inner.x0 + static_cast<int>(inner.Width() * (g + 1) / groups);
                const std::string& name = chart.groupNames[static_cast<std::size_t>(g)];
                DrawText(bottomBand.Clipped({gx0, 0, gx1, height}), name,
                         Centred(gx0, gx1, TextWidth(name, scale)), tickY, scale, style.foreground);
            }
        } else {
            const int lowWidth = TextWidth(xLow, scale);
            const int highWidth = TextWidth(xHigh, scale);
            if (lowWidth <= plot.Width()) {
                DrawText(bottomBand, xLow, plot.x0, tickY, scale, style.foreground);
            }
            if (lowWidth + gap + highWidth <= plot.Width()) {
                DrawText(bottomBand, xHigh, plot.x1 - highWidth, tickY, scale, style.foreground);
            }
        }
        if (showXLabel) {
            DrawText(bottomBand, xLabel, Centred(plot.x0, plot.x1, TextWidth(xLabel, scale)),
                     tickY + glyphHeight + gap, scale, style.foreground);
        }
        if (showYLabel) {
            const int labelWidth = TextWidth(yLabel, scale);
            const int bottomEnd = plot.y1 - 1 - std::max(0, (plot.Height() - labelWidth) / 2);
            DrawTextUp(leftBand, yLabel, pad, bottomEnd, scale, style.foreground);
        }
        if (options.colorLegend) PaintLegend(inPlot, inner, chart, style, scale);
    }

    const Canvas topBand = canvas.Clipped({0, 0, width, top});
    if (!title.empty()) {
        DrawText(topBand, title, Centred(0, width, TextWidth(title, scale)), titleY, scale,
                 style.foreground);
    }
    if (showDescription) {
        DrawText(topBand, description, Centred(0, width, TextWidth(description, scale)),
                 descriptionY, scale, style.foreground);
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

    // A range narrower than the step can hold no multiple of it: then smaller steps, down to
    // the first that has one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (std::abs(exponent) > std::numeric_limits<double>::max_exponent10) return ends();
        // Divided by an exact power of ten where the step is a fraction: 3 * 1 / 10 is the
        // double nearest 0.3, where 3 * 0.1 would be 0.30000000000000004.
        const double power = std::pow(10.0, std::abs(exponent));
        const auto multiple = [&](long long k) {
            const double units = static_cast<double>(k) * mantissa;
            return exponent < 0 ? units / power : units * power;
        };
        const double step = multiple(1);
        const double first = std::ceil(low / step), last = std::floor(high / step);
        // Beyond 2^52 neighbouring multiples are no longer apart in a double.
        if (!(std::max(std::abs(first), std::abs(last)) < 0x1p52)) return ends();
        for (auto k = static_cast<long long>(first) - 1; k <= static_cast<long long>(last) + 1;
             ++k) {
            const double v = multiple(k);
            if (v >= low && v <= high) ticks.values.push_back(v == 0 ? 0.0 : v);
        }
        if (!ticks.values.empty()) {
            ticks.step = step;
            ticks.labels = StepLabels(ticks.values, exponent);
            return ticks;
        }
        if (wholeNumbers && mantissa == 1 && exponent == 0) break;
        if (mantissa == 1) {
            mantissa = 5;
            --exponent;
        } else {
            mantissa = mantissa == 5 ? 2 : 1;
        }
    }
    return ends();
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
