// Pictures of views: a view drawn as a chart of its columns into an RGBA raster, the style a
// picture is drawn in (built in, or read from a style file), and PNG files.
//
//   Table           one line per Float column over the records that pass the filter
//   Histogram       one bar per bin (the Count column of the view's data)
//   Scatter         one dot per record, the first two Float columns
//   Details         as Table (it is hidden in a tab, so only its picture can be taken)
//   Missing values  two bars per column: missing and present values
//   Map             one dot per record, the first two Float columns, on a grid
//
// A view without the data its chart needs (no Float column, say) is drawn with its frame,
// title and the text "no data".
#pragma once

#include "model/cockpits.h"
#include "common/status.h"
#include "model/table.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace emulator {

// Pictures are at most this wide and this high.
inline constexpr int kMaxImageSide = 4096;
// Size of a picture when no size is given.
inline constexpr int kDefaultImageWidth = 640;
inline constexpr int kDefaultImageHeight = 480;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Colours of a picture. A style file sets any of them, one per line as "key = value"; blank
// lines and lines starting with '#' are skipped:
//   background = #rrggbb     the whole picture
//   foreground = #rrggbb     frame, axes, text
//   grid       = #rrggbb     grid lines
//   series     = #rrggbb, #rrggbb, ...   one colour per line, bar kind or dot kind, in turn
//   text-scale = 1 ... 4     each font pixel drawn as a square of this size
struct Style {
    Rgb background{255, 255, 255};
    Rgb foreground{32, 32, 32};
    Rgb grid{224, 224, 224};
    // Okabe and Ito's qualitative palette, which stays apart for the common kinds of colour
    // blindness. Its yellow (#F0E442) is left out: on the white background it is barely seen.
    // Black comes last, where it is least likely to be taken for the frame.
    std::vector<Rgb> series{{0x00, 0x72, 0xB2}, {0xE6, 0x9F, 0x00}, {0x00, 0x9E, 0x73},
                            {0xD5, 0x5E, 0x00}, {0xCC, 0x79, 0xA7}, {0x56, 0xB4, 0xE9},
                            {0x00, 0x00, 0x00}};
    int textScale = 1;
};

// Reads a style file over `style` (keys it does not set keep their values). A key the file
// names that is not one of the above is skipped and reported in `warnings`; a bad value or a
// file that cannot be read fails with a message naming the file and the line. The file must be
// a regular file of at most kMaxStyleFileBytes; messages never quote what it holds.
Status ReadStyleFile(const std::filesystem::path& path, Style& style,
                     std::vector<std::string>* warnings);

// A text on the picture: the view's own, none, or one the caller gives.
struct Label {
    enum class Mode { Default, Hidden, Custom };
    Mode mode = Mode::Default;
    std::string text;  // Custom only

    static Label Hidden() { return {Mode::Hidden, {}}; }
    static Label Custom(std::string text) { return {Mode::Custom, std::move(text)}; }
};

struct ImageOptions {
    int width = kDefaultImageWidth;
    int height = kDefaultImageHeight;
    // Default title: the view's displayed name. Default description: none; true asks for
    // "<n> of <m> records" (the records that pass the filter).
    Label title;
    Label description = Label::Hidden();
    bool defaultDescription = false;  // description asked for with its default text
    // Default axis labels: the names of the columns on the axes ("Record" for the record
    // number, "Count" for counts).
    Label xAxisLabel;
    Label yAxisLabel;
    // The series names with their colours, top right, where there is more than one series
    // (one is named by the axis label already).
    bool colorLegend = true;
    Style style;
};

// A text drawn on a picture, and the pixels it covers. Texts never cover one another.
struct ImageText {
    enum class Role { Title, Description, AxisTitle, TickLabel, CategoryLabel, Legend, NoData };
    Role role = Role::Title;
    // As drawn: printable ASCII as itself, a box as U+FFFD; a text cut to fit ends in an
    // ellipsis (U+2026). Numbers are never cut: they are drawn whole or not at all.
    std::string text;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x0 <= x < x1, y0 <= y < y1
};

// Rows top to bottom, pixels left to right, 4 bytes each: red, green, blue, alpha (always 255).
struct Image {
    int width = 0;
    int height = 0;
    static constexpr int kChannels = 4;
    std::vector<std::uint8_t> pixels;  // width * height * kChannels bytes
    std::vector<ImageText> texts;      // in the order they were drawn

    Rgb At(int x, int y) const;
};

// The values marked along a numeric axis from `low` to `high`: the multiples of one step (1, 2
// or 5 times a power of ten) that lie between them, about `count` of them (no more than
// count + 1, but for a range too narrow to hold any multiple of that step, which has up to
// three of a smaller one), with whole numbers only when `wholeNumbers` (records, counts). Their
// labels are written alike along the axis and as short as the step allows ("0", "2.5", "-0.04",
// "1e6", "2.5e-7"). Where no such step can be worked out (one value; a range so narrow for the size
// of its values that a double cannot tell the multiples apart) the ends themselves.
struct AxisTicks {
    std::vector<double> values;       // ascending, each within low ... high
    std::vector<std::string> labels;  // one per value
    double step = 0;                  // between neighbouring values; 0 when they are the ends
};
AxisTicks ChooseAxisTicks(double low, double high, int count, bool wholeNumbers);

// Draws `view` over the records of `table` that pass `filter`. Fails for a view without image
// export and for a size outside 1 ... kMaxImageSide.
Status RenderView(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& filter,
                  const ImageOptions& options, Image& out);

// `image` as the bytes of an 8-bit RGBA PNG file.
Status EncodePng(const Image& image, std::string& out);

// Writes `image` as an 8-bit RGBA PNG file, replacing one that is there (through
// WriteWholeFile). On failure no partial file is left behind, and the message names the path
// and the reason.
Status WritePng(const Image& image, const std::filesystem::path& path);

}  // namespace emulator
