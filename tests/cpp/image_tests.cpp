// Pictures of views: what each view kind draws and where, the texts around the chart, the
// font, odd data and sizes, style files, and PNG files read back with libpng.
#include "model/cockpits.h"
#include "render/chart_data.h"
#include "render/font.h"
#include "render/image.h"
#include "render/layout.h"
#include "render/paint.h"
#include "model/table.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace emulator {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

// Float columns mark a missing value with NaN, as the tables below use it. The infinity feeds the
// odd-data cases that push value ranges to their limits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- helpers ------------------------------------------------------------------------------

Column FloatColumn(const std::string& name, std::vector<double> values) {
    // Builds a Float column straight from its values and sets no missing flags, so a missing Float
    // entry is carried by NaN alone.
    Column column;
    column.name = name;
    column.data.type = ColumnType::Float;
    column.data.floats = std::move(values);
    return column;
}

// Builds a String column with one cleared missing flag per value, so every string counts as
// present. The flags are sized from values before the move empties it.
Column StringColumn(const std::string& name, std::vector<std::string> values) {
    Column column;
    column.name = name;
    column.data.type = ColumnType::String;
    column.data.missing.assign(values.size(), 0);
    column.data.strings = std::move(values);
    return column;
}

// Takes the row count from the first column only, so every column passed is expected to have that
// length; an empty list gives zero rows. The odd-data test overrides rows afterwards to get
// columns shorter than the table.
Table MakeTable(std::vector<Column> columns) {
    Table table;
    table.rows = columns.empty() ? 0 : columns.front().data.size();
    table.columns = std::move(columns);
    return table;
}

// One pass flag of 1 per row of the table, so every record passes. Its length follows table.rows,
// not the length of any column.
std::vector<std::uint8_t> AllPass(const Table& table) {
    return std::vector<std::uint8_t>(table.rows, 1);
}

// Returns the first view of the given kind across the built-in cockpits, in their order. It throws
// when no cockpit has that kind, so a test naming such a kind fails at once instead of rendering
// something else.
const ViewInfo& BuiltInView(ViewKind kind) {
    for (const CockpitInfo& cockpit : BuiltInCockpits()) {
        for (const ViewInfo& view : cockpit.views) {
            if (view.kind == kind) return view;
        }
    }
    throw std::logic_error("no built-in view of that kind");
}

// The six kinds that the loops over every view go through. Details and Map are included, so their
// pictures are tested as well.
const ViewKind kAllKinds[] = {ViewKind::Table,   ViewKind::Histogram,     ViewKind::Scatter,
                              ViewKind::Details, ViewKind::MissingValues, ViewKind::Map};

// Image options at a given size with every other field left at ImageOptions' defaults; the tests
// then change one field at a time.
ImageOptions Options(int width = 200, int height = 150) {
    ImageOptions options;
    options.width = width;
    options.height = height;
    return options;
}

// Renders through RenderView and records a test failure with the status message when it is not ok.
// The image is still returned, so the caller's own checks run, though they may see an empty
// picture.
Image Render(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& filter,
             const ImageOptions& options) {
    Image image;
    const Status status = RenderView(view, table, filter, options, image);
    EXPECT_TRUE(status.ok()) << status.message();
    return image;
}

// Shortcut for the common case: the built-in view of that kind, with every record passing.
Image Render(ViewKind kind, const Table& table, const ImageOptions& options) {
    return Render(BuiltInView(kind), table, AllPass(table), options);
}

struct Pixel {
    int x, y;
};

// Scans row by row, top to bottom and left to right, so the result is ordered by y and then x. It
// matches colours exactly, so only pixels of precisely that colour are found.
std::vector<Pixel> PixelsOf(const Image& image, Rgb colour) {
    std::vector<Pixel> found;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.At(x, y) == colour) found.push_back({x, y});
        }
    }
    return found;
}

// The lowest pixel of `colour` in the leftmost and in the rightmost column it occupies.
struct Ends {
    // Both ends start at x = -1 to mean nothing was found; callers check left.x >= 0 before using
    // them.
    Pixel left{-1, -1}, right{-1, -1};
};

// The left end takes a pixel further left, or a lower one (larger y) in the same column; the right
// end does the same on the right. The right needs no empty test because any x beats the start
// value -1. For example, pixels (3,10), (3,12) and (9,4) give left (3,12) and right (9,4).
Ends EndsOf(const Image& image, Rgb colour) {
    Ends ends;
    for (const Pixel& p : PixelsOf(image, colour)) {
        if (ends.left.x < 0 || p.x < ends.left.x || (p.x == ends.left.x && p.y > ends.left.y)) {
            ends.left = p;
        }
        if (p.x > ends.right.x || (p.x == ends.right.x && p.y > ends.right.y)) ends.right = p;
    }
    return ends;
}

// The rows in which two pictures of the same size differ.
std::set<int> DifferingRows(const Image& a, const Image& b) {
    // Both pictures must have the same size. The set comes out sorted, so begin() is the topmost
    // differing row and rbegin() the lowest.
    std::set<int> rows;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (!(a.At(x, y) == b.At(x, y))) rows.insert(y);
        }
    }
    return rows;
}

// The texts of one role in the order the renderer noted them. Tests compare these lists with
// expected vectors, so that order matters.
std::vector<std::string> TextsOf(const Image& image, ImageText::Role role) {
    std::vector<std::string> found;
    for (const ImageText& text : image.texts) {
        if (text.role == role) found.push_back(text.text);
    }
    return found;
}

// A default Style. Its first two series colours are what the data of a one- or two-series chart is
// drawn in unless a test sets options.style.
const Style kStyle;
const Rgb kFirstSeries = kStyle.series[0];
const Rgb kSecondSeries = kStyle.series[1];

// --- what the views draw ------------------------------------------------------------------

TEST(RenderView, EveryViewDrawsItsDataInTheFirstSeriesColour) {
    // Details is hidden and Map has no data export: their pictures are drawn all the same.
    // a has a missing value, so that Missing values has a bar in the first colour too.
    const Table table =
        MakeTable({FloatColumn("a", {1, kNaN, 2, 8}), FloatColumn("b", {3, 1, 4, 1})});
    // The legend is switched off so that its swatches, which are painted in series colours too,
    // cannot make a view seem to draw data.
    ImageOptions options = Options();
    options.colorLegend = false;
    for (ViewKind kind : kAllKinds) {
        const ViewInfo& view = BuiltInView(kind);
        const Image image = Render(view, table, AllPass(table), options);
        EXPECT_FALSE(PixelsOf(image, kFirstSeries).empty()) << view.identifier;
    }
}

// Four inputs that leave a view with nothing to plot. Each case lists only the kinds expected to
// draw nothing in series colours for that input; kinds left out of a case are not checked for it.
TEST(RenderView, NothingInSeriesColoursWithoutRecordsOrWithoutFloatColumns) {
    const Table floats = MakeTable({FloatColumn("a", {1, 2, 3})});
    const Table strings = MakeTable({StringColumn("s", {"x", "y", "z"})});
    const Table allMissing = MakeTable({FloatColumn("a", {kNaN, kNaN})});
    struct Case {
        const char* name;
        const Table* table;
        std::vector<std::uint8_t> filter;
        std::vector<ViewKind> kinds;
    };
    // Every pass flag is 0, so no record passes even though the table has three rows.
    const Case cases[] = {
        {"every record filtered out",
         &floats,
         {0, 0, 0},
         {std::begin(kAllKinds), std::end(kAllKinds)}},
        {"filter empty", &floats, {}, {std::begin(kAllKinds), std::end(kAllKinds)}},
        {"no Float column",
         &strings,
         {1, 1, 1},
         {ViewKind::Table, ViewKind::Histogram, ViewKind::Scatter, ViewKind::Map}},
        {"every value missing",
         &allMissing,
         {1, 1},
         {ViewKind::Table, ViewKind::Histogram, ViewKind::Scatter}},
    };
    for (const Case& c : cases) {
        for (ViewKind kind : c.kinds) {
            const ViewInfo& view = BuiltInView(kind);
            // With the legend on: a picture without data has no legend either.
            const Image image = Render(view, *c.table, c.filter, Options());
            // The first and second series colours are both checked: Missing values draws present
            // bars in the second colour, and a legend swatch could show either.
            EXPECT_TRUE(PixelsOf(image, kFirstSeries).empty()) << c.name << ", " << view.identifier;
            EXPECT_TRUE(PixelsOf(image, kSecondSeries).empty())
                << c.name << ", " << view.identifier;
        }
    }
}

// Each case puts the lowest value on the left and the highest on the right. Map gets its records
// in reverse x order, so the left point is (0, -5) and the right one (1, 5); this shows that it
// places points by their x values, not by record number.
TEST(RenderView, LinesAndDotsRiseWithTheirValues) {
    // Larger values are drawn higher: the right end of the data is above its left end.
    struct Case {
        ViewKind kind;
        Table table;
    };
    // Table and Details run x over the record numbers 0 to 9, so a rising column draws a line that
    // climbs from left to right.
    const Case cases[] = {
        {ViewKind::Table, MakeTable({FloatColumn("v", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})})},
        {ViewKind::Details, MakeTable({FloatColumn("v", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})})},
        {ViewKind::Scatter, MakeTable({FloatColumn("x", {0, 1}), FloatColumn("y", {-5, 5})})},
        {ViewKind::Map, MakeTable({FloatColumn("x", {1, 0}), FloatColumn("y", {5, -5})})},
    };
    ImageOptions options = Options();
    options.colorLegend = false;
    for (const Case& c : cases) {
        const Ends ends = EndsOf(Render(c.kind, c.table, options), kFirstSeries);
        ASSERT_GE(ends.left.x, 0) << BuiltInView(c.kind).identifier;
        // The drawing must span more than half the width and rise more than a third of the height.
        // For 200 x 150 that means right minus left over 100 pixels, and left y minus right y over
        // 50, because y grows downward.
        EXPECT_GT(ends.right.x - ends.left.x, options.width / 2) << BuiltInView(c.kind).identifier;
        EXPECT_GT(ends.left.y - ends.right.y, options.height / 3) << BuiltInView(c.kind).identifier;
    }
}

// a, b and c are the first, second and third Float columns, and each takes the next series colour.
// The String column s between them takes none, since b is expected in series[1].
TEST(RenderView, TableLinesCycleThroughTheSeriesColoursAndSkipMissingValues) {
    const Table table = MakeTable({FloatColumn("a", {1, 2, 3}), StringColumn("s", {"x", "y", "z"}),
                                   FloatColumn("b", {3, kNaN, 1}), FloatColumn("c", {2, 2, 2})});
    ImageOptions options = Options();
    options.colorLegend = false;
    const Image image = Render(ViewKind::Table, table, options);
    EXPECT_FALSE(PixelsOf(image, kStyle.series[0]).empty());
    EXPECT_FALSE(PixelsOf(image, kStyle.series[1]).empty());
    EXPECT_FALSE(PixelsOf(image, kStyle.series[2]).empty());

    // b is missing in the middle: its two records are dots, not joined by a line.
    const Ends b = EndsOf(image, kStyle.series[1]);
    // Only columns at least three pixels in from b's two ends are scanned, which leaves room for
    // each dot's own extent. Any series[1] pixel between them would be a joining line.
    for (int x = b.left.x + 3; x <= b.right.x - 3; ++x) {
        for (int y = 0; y < image.height; ++y) {
            ASSERT_FALSE(image.At(x, y) == kStyle.series[1]) << x << "," << y;
        }
    }

    // Three flat lines in two colours: the third takes the first colour again.
    const Rgb red{200, 0, 0}, green{0, 200, 0};
    // With two colours, the third column wraps to the first. Flat lines at 1, 2 and 3 land on
    // three different rows: red holds a and c, so two rows, and green holds b alone.
    options.style.series = {red, green};
    const Image cycled = Render(
        ViewKind::Table,
        MakeTable({FloatColumn("a", {1, 1}), FloatColumn("b", {2, 2}), FloatColumn("c", {3, 3})}),
        options);
    // Rows are collected in sets, so a line one pixel thick counts once however wide it is.
    std::set<int> redRows, greenRows;
    for (const Pixel& p : PixelsOf(cycled, red)) redRows.insert(p.y);
    for (const Pixel& p : PixelsOf(cycled, green)) greenRows.insert(p.y);
    EXPECT_EQ(redRows.size(), 2u);
    EXPECT_EQ(greenRows.size(), 1u);
}

TEST(RenderView, DefaultSeriesColoursAreTheColourBlindSafePaletteAndShowOnTheBackground) {
    const std::vector<Rgb> okabeIto = {{0x00, 0x72, 0xB2}, {0xE6, 0x9F, 0x00}, {0x00, 0x9E, 0x73},
                                       {0xD5, 0x5E, 0x00}, {0xCC, 0x79, 0xA7}, {0x56, 0xB4, 0xE9},
                                       {0x00, 0x00, 0x00}};
    EXPECT_EQ(kStyle.series, okabeIto);
    // Contrast against the background as WCAG reckons it: a line of a colour below 2 : 1 (the
    // palette's yellow has 1.2) is hard to make out on white.
    const auto luminance = [](Rgb c) {
        // The sRGB transfer curve: a channel of 0.04045 or less is divided by 12.92, and above
        // that it is raised to the power 2.4. For example, 128/255 is about 0.502, which gives
        // about 0.216.
        const auto linear = [](std::uint8_t channel) {
            const double v = channel / 255.0;
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    };
    // The background is the numerator, so the ratio reaches 2 only for colours darker than it.
    // With a background of luminance 1, 1.05 / (L + 0.05) >= 2 holds when L <= 0.475.
    const double background = luminance(kStyle.background);
    for (const Rgb& colour : kStyle.series) {
        const double ratio = (background + 0.05) / (luminance(colour) + 0.05);
        EXPECT_GE(ratio, 2.0) << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
    }
    // Every default colour is one a series is drawn in.
    std::vector<Column> columns;
    // One column per default colour, named a, b, c and so on, each a flat line at its own index.
    // Seven columns in a single chart then use each of the seven colours once.
    for (std::size_t i = 0; i < okabeIto.size(); ++i) {
        columns.push_back(FloatColumn(std::string(1, char('a' + i)), {double(i), double(i)}));
    }
    ImageOptions options = Options(300, 200);
    options.colorLegend = false;
    const Image image = Render(ViewKind::Table, MakeTable(std::move(columns)), options);
    for (const Rgb& colour : okabeIto) EXPECT_FALSE(PixelsOf(image, colour).empty());
}

TEST(RenderView, BarsAreAsHighAsTheirCounts) {
    ImageOptions options = Options();
    options.colorLegend = false;

    // Histogram: four values in the first bin, one in the last.
    {
        // The two bars are told apart by the halves of the picture: the first bin lies in the left
        // half and the last bin in the right. A bar's top is the smallest y in its half, so the
        // count of four must reach higher than the count of one, and the count of one must still
        // show above the bottom.
        const Image image =
            Render(ViewKind::Histogram, MakeTable({FloatColumn("v", {0, 0, 0, 0, 10})}), options);
        const std::vector<Pixel> bars = PixelsOf(image, kFirstSeries);
        ASSERT_FALSE(bars.empty());
        int leftTop = image.height, rightTop = image.height;
        for (const Pixel& p : bars) {
            int& top = p.x < image.width / 2 ? leftTop : rightTop;
            top = std::min(top, p.y);
        }
        EXPECT_LT(leftTop, rightTop);
        EXPECT_LT(rightTop, image.height);
    }
    // Missing values: a has two of four missing, b none. Missing bars in the first colour,
    // present ones in the second.
    {
        // a has 2 missing and 2 present values, b has none missing and 4 present. Bar areas are
        // compared by pixel counts: b's present bar over a's should be about 4/2 = 2, and a's
        // missing bar over a's present bar about 2/2 = 1.
        const Table table =
            MakeTable({FloatColumn("a", {1, kNaN, kNaN, 4}), FloatColumn("b", {1, 2, 3, 4})});
        const Image image = Render(ViewKind::MissingValues, table, options);
        const std::vector<Pixel> missing = PixelsOf(image, kFirstSeries);
        const std::vector<Pixel> present = PixelsOf(image, kSecondSeries);
        ASSERT_FALSE(missing.empty());
        ASSERT_FALSE(present.empty());
        // Every missing-colour pixel must lie in the left half, because only a, the first column,
        // has missing values.
        for (const Pixel& p : missing) ASSERT_LT(p.x, image.width / 2);
        std::size_t presentLeft = 0, presentRight = 0;
        // Each present-colour pixel adds one to the count of the half it falls in.
        for (const Pixel& p : present) ++(p.x < image.width / 2 ? presentLeft : presentRight);
        EXPECT_NEAR(static_cast<double>(presentRight) / static_cast<double>(presentLeft), 2.0, 0.3);
        EXPECT_NEAR(static_cast<double>(missing.size()) / static_cast<double>(presentLeft), 1.0,
                    0.2);
    }
}

TEST(RenderView, OnlyRecordsThatPassTheFilterAreDrawn) {
    // The one tall value is filtered out: the remaining line is flat.
    const Table table = MakeTable({FloatColumn("v", {1, 1, 100, 1, 1})});
    ImageOptions options = Options();
    options.colorLegend = false;
    // Drawn, the 100 would stretch the y range. With its record filtered out, the four 1s form one
    // horizontal line on a single row.
    const Image image = Render(BuiltInView(ViewKind::Table), table, {1, 1, 0, 1, 1}, options);
    std::set<int> rows;
    for (const Pixel& p : PixelsOf(image, kFirstSeries)) rows.insert(p.y);
    EXPECT_EQ(rows.size(), 1u);
}

// --- texts --------------------------------------------------------------------------------

TEST(RenderView, TitleAndDescriptionFollowTheirLabels) {
    // A view built by hand with image export on; the refusal test below shows that the last flag
    // is what turns image export off. Its own title is Data table, as the first comparison shows.
    const ViewInfo view{ViewKind::Table, "Table", "Data table", true, true, true};
    const Table table = MakeTable({FloatColumn("v", {1, 2, 3})});
    // Returns only the pixels, so the comparisons look at what was drawn, not at the noted texts.
    // By default the filter lets two of the three records pass.
    const auto render = [&](Label title, Label description, bool byDefault,
                            std::vector<std::uint8_t> filter = {1, 0, 1}) {
        ImageOptions options = Options();
        options.title = std::move(title);
        options.description = std::move(description);
        options.defaultDescription = byDefault;
        return Render(view, table, filter, options).pixels;
    };
    const Label none = Label::Hidden();

    // Compared as booleans: a failure would otherwise print whole pictures.
    EXPECT_TRUE(render({}, none, false) == render(Label::Custom("Data table"), none, false));
    EXPECT_FALSE(render({}, none, false) == render(Label::Custom("Table"), none, false));
    // A hidden title and an empty custom title draw alike, while a default title differs from
    // hidden, so the default title does draw something.
    EXPECT_TRUE(render(none, none, false) == render(Label::Custom(""), none, false));
    EXPECT_FALSE(render(none, none, false) == render({}, none, false));

    // With defaultDescription on and the description hidden, the drawn description counts passing
    // records against rows: filter 1, 0, 1 gives "2 of 3 records".
    EXPECT_TRUE(render(none, none, true) == render(none, Label::Custom("2 of 3 records"), false));
    // The filter is shorter than the table: the records past its end do not pass.
    EXPECT_TRUE(render(none, none, true, {1}) ==
                render(none, Label::Custom("1 of 3 records"), false, {1}));
    // A custom description wins over the default flag: the flag changes nothing when a description
    // is given.
    EXPECT_TRUE(render(none, Label::Custom("x"), true) == render(none, Label::Custom("x"), false));
    // An unset description draws nothing, just as hidden does, whereas an unset title draws the
    // view's own title.
    EXPECT_TRUE(render(none, {}, false) == render(none, none, false));
}

TEST(RenderView, TheTitleIsDrawnInTheBandAtTheTop) {
    const Table table = MakeTable({FloatColumn("v", {1, 2, 3})});
    ImageOptions options = Options(300, 200);
    options.title = Label::Custom("Alpha");
    const Image alpha = Render(ViewKind::Table, table, options);
    options.title = Label::Custom(" ");  // a title, but no pixels of one
    const Image omega = Render(ViewKind::Table, table, options);

    // Comparing a visible title with a blank one leaves only the title's pixels differing. They
    // must all lie in the top tenth, which is above row 20 for a picture 200 high.
    const std::set<int> rows = DifferingRows(alpha, omega);
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(*rows.rbegin(), options.height / 10);
    // Centred: the title's pixels straddle the middle column.
    int leftmost = options.width, rightmost = -1;
    for (int y : rows) {
        for (int x = 0; x < options.width; ++x) {
            if (!(alpha.At(x, y) == omega.At(x, y))) {
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
            }
        }
    }
    // The midpoint of the leftmost and rightmost changed columns must be within 3 pixels of the
    // picture's middle, column 150 for a width of 300.
    EXPECT_LE(std::abs((leftmost + rightmost) / 2 - options.width / 2), 3);
}

TEST(RenderView, AxisLabelsAndLegendStayInTheirPlaces) {
    // Two series: a chart of one has no legend.
    const Table table = MakeTable({FloatColumn("v", {1, 2, 3}), FloatColumn("w", {3, 1, 2})});
    const ImageOptions base = Options(300, 200);
    const Image plain = Render(ViewKind::Table, table, base);

    ImageOptions changed = base;
    // Only the x axis label changes here, so the altered rows must all be in the bottom fifth:
    // past row 160 for a picture 200 high.
    changed.xAxisLabel = Label::Custom("something else");
    std::set<int> rows = DifferingRows(plain, Render(ViewKind::Table, table, changed));
    ASSERT_FALSE(rows.empty());
    // begin() is the topmost differing row, since the set is sorted.
    EXPECT_GT(*rows.begin(), base.height * 8 / 10);

    changed = base;
    // Turning the legend off may change only the upper half and, in those rows, nothing in the
    // left half, which places the legend at the top right.
    changed.colorLegend = false;
    const Image noLegend = Render(ViewKind::Table, table, changed);
    rows = DifferingRows(plain, noLegend);
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(*rows.rbegin(), base.height / 2);
    for (int y : rows) {
        for (int x = 0; x < base.width / 2; ++x) {
            ASSERT_TRUE(plain.At(x, y) == noLegend.At(x, y)) << x << "," << y;
        }
    }
}

TEST(RenderView, TickLabelsStandAtTheirValues) {
    // Two dots, at the low ends of both axes and at their high ends: every tick label is
    // centred where its value lies on the line through them. The table draws records alone
    // between missing values as dots (x is the record, 0 ... 100); a scatter plot keeps its
    // dots off the edges.
    std::vector<double> ends(101, kNaN);
    ends.front() = -3;
    ends.back() = 5;
    // A 101-record table, missing everywhere except record 0 at -3 and record 100 at 5. x then
    // runs 0 to 100 and y -3 to 5, the same ranges as in dots.
    const Table records = MakeTable({FloatColumn("v", ends)});
    const Table dots = MakeTable({FloatColumn("x", {0, 100}), FloatColumn("y", {-3, 5})});
    // Labels as wide as "-0.003" cannot all stand side by side in a small plot.
    const Table wide = MakeTable({FloatColumn("x", {-0.0035, 0.0035}), FloatColumn("y", {-3, 5})});
    struct Case {
        ViewKind kind;
        const Table* table;
        double xLow, xHigh;
        int width, height, textScale;
        int labels;  // at least, on each axis
    };
    // Each case gives a lowest number of labels per axis; smaller pictures and larger text scales
    // ask for fewer, since fewer labels fit.
    const Case cases[] = {
        {ViewKind::Table, &records, 0, 100, 640, 480, 1, 5},
        {ViewKind::Table, &records, 0, 100, 300, 200, 1, 3},
        {ViewKind::Table, &records, 0, 100, 640, 480, 2, 3},
        {ViewKind::Scatter, &dots, 0, 100, 640, 480, 1, 5},
        {ViewKind::Scatter, &dots, 0, 100, 250, 180, 3, 2},
        {ViewKind::Scatter, &wide, -0.0035, 0.0035, 640, 480, 1, 5},
        {ViewKind::Scatter, &wide, -0.0035, 0.0035, 300, 200, 1, 3},
    };
    for (const Case& c : cases) {
        ImageOptions options = Options(c.width, c.height);
        options.style.textScale = c.textScale;
        const Image image = Render(c.kind, *c.table, options);
        const std::string where = BuiltInView(c.kind).identifier + " " + std::to_string(c.width) +
                                  "x" + std::to_string(c.height) + " @" +
                                  std::to_string(c.textScale);
        // The two dots are located as the centroids of first-series pixels in each half of the
        // picture: the low dot on the left at (x0, y0), the high dot on the right at (x1, y1). One
        // series means no legend swatch joins them.
        double sum[2][2] = {}, count[2] = {};
        for (const Pixel& p : PixelsOf(image, kFirstSeries)) {
            const int half = p.x < image.width / 2 ? 0 : 1;
            sum[half][0] += p.x;
            sum[half][1] += p.y;
            ++count[half];
        }
        ASSERT_TRUE(count[0] > 0 && count[1] > 0) << where;
        const double x0 = sum[0][0] / count[0], y0 = sum[0][1] / count[0];
        const double x1 = sum[1][0] / count[1], y1 = sum[1][1] / count[1];
        std::vector<double> xValues, yValues;
        for (const ImageText& text : image.texts) {
            if (text.role != ImageText::Role::TickLabel) continue;
            const double v = std::stod(text.text);
            // Text boxes are half-open, so x1 - 1 is the last column; a box from 10 to 20 has its
            // centre at 14.5.
            const double centreX = (text.x0 + text.x1 - 1) / 2.0;
            const double centreY = (text.y0 + text.y1 - 1) / 2.0;
            // A label that ends left of the low dot is a y label, and all other labels are x
            // labels, which must lie below it. A y label's centre is interpolated: v = 1 sits at
            // (1 + 3) / 8, half way from y0 to y1.
            if (text.x1 <= x0) {  // left of the plot
                yValues.push_back(v);
                EXPECT_GE(v, -3) << where;
                EXPECT_LE(v, 5) << where;
                EXPECT_NEAR(centreY, y0 + (v + 3) / 8 * (y1 - y0), 2) << where << ": " << text.text;
            } else {
                xValues.push_back(v);
                EXPECT_GT(text.y0, y0) << where << ": " << text.text;
                EXPECT_GE(v, c.xLow) << where;
                EXPECT_LE(v, c.xHigh) << where;
                EXPECT_NEAR(centreX, x0 + (v - c.xLow) / (c.xHigh - c.xLow) * (x1 - x0), 2)
                    << where << ": " << text.text;
            }
        }
        // Values between the ends, not only the ends; where labels are left out for room, as
        // a pattern (every second one, ...), so that those left are evenly spaced.
        for (std::vector<double>* values : {&xValues, &yValues}) {
            // After sorting, every gap must equal the first gap to within a billionth of it, so
            // labels left out for room still leave the rest evenly stepped.
            std::sort(values->begin(), values->end());
            EXPECT_GE(values->size(), std::size_t(c.labels)) << where;
            for (std::size_t i = 2; i < values->size(); ++i) {
                EXPECT_NEAR((*values)[i] - (*values)[i - 1], (*values)[1] - (*values)[0],
                            1e-9 * ((*values)[1] - (*values)[0]))
                    << where;
            }
        }
    }
}

TEST(RenderView, CategoryNamesAreWholeWhereThereIsRoomElseCutVisiblyOrThinned) {
    // Columns stem0, stem1 and so on, each of two records; the odd-numbered ones miss their second
    // value. Only the names matter for the labels.
    const auto columns = [](int count, const std::string& stem) {
        std::vector<Column> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(FloatColumn(stem + std::to_string(i), {1, i % 2 ? kNaN : 2.0}));
        }
        return MakeTable(std::move(made));
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        const char* name;
        Table table;
        int width;
        std::size_t labels;  // 0: fewer than the columns, more than one
        bool cut;
    };
    const Case cases[] = {
        {"short names, room", columns(3, "c"), 640, 3, false},
        {"long names", columns(12, "a rather long name "), 640, 12, true},
        {"many columns", columns(40, "c"), 200, 0, false},
    };
    for (const Case& c : cases) {
        ImageOptions options = Options(c.width, c.width * 3 / 4);
        const std::vector<std::string> labels = TextsOf(
            Render(ViewKind::MissingValues, c.table, options), ImageText::Role::CategoryLabel);
        if (c.labels > 0) {
            EXPECT_EQ(labels.size(), c.labels) << c.name;
        } else {
            EXPECT_GT(labels.size(), 1u) << c.name;
            EXPECT_LT(labels.size(), c.table.columns.size()) << c.name;
        }
        for (const std::string& label : labels) {
            // A label counts as cut only if it is longer than the ellipsis and ends with it, so an
            // ellipsis on its own does not count.
            const bool endsCut =
                label.size() > ellipsis.size() &&
                label.compare(label.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
            EXPECT_EQ(endsCut, c.cut) << c.name << ": " << label;
        }
    }
}

TEST(RenderView, ALegendOnlyWhereMoreThanOneSeriesIsShown) {
    const Table one = MakeTable({FloatColumn("v", {1, 2, 3})});
    const Table two = MakeTable({FloatColumn("v", {1, kNaN, 3}), FloatColumn("w", {3, 2, 1})});
    struct Case {
        ViewKind kind;
        const Table* table;
        std::vector<std::string> legend;
    };
    const Case cases[] = {
        {ViewKind::Table, &one, {}},
        {ViewKind::Table, &two, {"v", "w"}},
        {ViewKind::Details, &two, {"v", "w"}},
        {ViewKind::Histogram, &two, {}},
        {ViewKind::Scatter, &two, {}},
        {ViewKind::Map, &two, {}},
        {ViewKind::MissingValues, &one, {"Missing", "Present"}},
    };
    for (const Case& c : cases) {
        ImageOptions options = Options(300, 200);
        const Image shown = Render(c.kind, *c.table, options);
        EXPECT_EQ(TextsOf(shown, ImageText::Role::Legend), c.legend)
            << BuiltInView(c.kind).identifier << ", " << c.table->columns.size() << " columns";
        // The caller's switch: no legend, and nothing else changed by it where there is none.
        options.colorLegend = false;
        const Image hidden = Render(c.kind, *c.table, options);
        EXPECT_TRUE(TextsOf(hidden, ImageText::Role::Legend).empty());
        // The pixels are equal with and without the switch exactly when no legend is expected, so
        // the switch changes the picture only where it removes a legend.
        EXPECT_EQ(shown.pixels == hidden.pixels, c.legend.empty());
    }
}

TEST(RenderView, EveryPrintableCharacterHasItsOwnGlyph) {
    // An empty table and a 60 x 40 picture, so only the title differs between renders. Each
    // printable code from 33 to 126 must differ from a blank title and from every earlier one; the
    // set's insert reports a repeat.
    const Table empty;
    ImageOptions options = Options(60, 40);
    std::set<std::vector<std::uint8_t>> pictures;
    options.title = Label::Custom(" ");
    const std::vector<std::uint8_t> blank = Render(ViewKind::Table, empty, options).pixels;
    for (char c = 33; c <= 126; ++c) {
        options.title = Label::Custom(std::string(1, c));
        const std::vector<std::uint8_t> picture = Render(ViewKind::Table, empty, options).pixels;
        EXPECT_NE(picture, blank) << c;
        EXPECT_TRUE(pictures.insert(picture).second) << c << " looks like another character";
    }
}

TEST(RenderView, EveryOtherCodePointButTheEllipsisIsOneBox) {
    const Table empty;
    const auto render = [&](const std::string& title) {
        ImageOptions options = Options(120, 40);
        options.title = Label::Custom(title);
        return Render(ViewKind::Table, empty, options).pixels;
    };
    // The one-byte string box draws as the box glyph. The checks below use it as the reference
    // that each unknown or broken character must match.
    const std::string box = "\x7f";
    EXPECT_EQ(render("a\xc3\xa9z"), render("a" + box + "z"));   // 2 bytes
    EXPECT_EQ(render("a\xe2\x82\xac"), render("a" + box));      // 3 bytes
    EXPECT_EQ(render("\xf0\x9f\x98\x80!"), render(box + "!"));  // 4 bytes
    EXPECT_EQ(render("a\tz"), render("a" + box + "z"));         // control
    EXPECT_EQ(render("\xe2\x82"), render(box));                 // cut short
    EXPECT_EQ(render("\x80\x80"), render(box + box));           // stray continuations
    // Two two-byte characters draw two boxes, not one, so each decoded character gets its own box.
    EXPECT_NE(render("\xc3\xa9\xc3\xa9"), render(box));
    EXPECT_NE(render(box), render(" "));
    // The ellipsis that ends a cut text is a glyph of its own, not the box nor three dots.
    EXPECT_NE(render("a\xe2\x80\xa6"), render("a" + box));
    EXPECT_NE(render("a\xe2\x80\xa6"), render("a..."));
}

TEST(RenderView, TextsNeverMeetAndNeitherNumbersNorNamesAreCutUnseen) {
    std::vector<double> unit, wide, sine;
    for (int i = 0; i < 50; ++i) {
        unit.push_back(i / 49.0);
        // i % 7 picks one of seven values spread evenly from -3 to 1e6: 0 gives -3, 6 gives 1e6,
        // and 3 gives 499998.5.
        wide.push_back(-3 + (1e6 + 3) * (i % 7) / 6.0);
        sine.push_back(std::sin(i / 5.0));
    }
    std::vector<Column> named;
    // Twelve long names; all but every third column miss their middle value, so Missing values has
    // twelve categories to name in a crowded axis.
    for (int i = 0; i < 12; ++i) {
        named.push_back(FloatColumn("a rather long column name " + std::to_string(i),
                                    {1, i % 3 ? kNaN : 2.0, 3}));
    }
    const auto IsLabel = [](const ImageText& text) {
        return text.role == ImageText::Role::TickLabel ||
               text.role == ImageText::Role::CategoryLabel;
    };
    // Each table's first column name identifies the case in failure messages. Together they cover
    // a unit range, tiny values, a wide range, a constant, many long names, and values at the
    // edges of double.
    const Table tables[] = {
        MakeTable({FloatColumn("unit", unit)}),
        MakeTable({FloatColumn("small", {-0.0035, 0.0035}), FloatColumn("y", {-3, 5})}),
        MakeTable({FloatColumn("wide", wide), FloatColumn("sine", sine)}),
        MakeTable({FloatColumn("constant", std::vector<double>(50, 4.2))}),
        MakeTable(named),
        MakeTable({FloatColumn("a", {-1.7e308, 1.7e308, kInf}), FloatColumn("b", {1e-310, 0, 2})}),
    };
    // Sizes from 1 x 1 up to 1024 x 768, including thin and oddly shaped pictures.
    const int sizes[][2] = {{1, 1},    {20, 10},   {40, 300},  {60, 40},   {80, 60},
                            {120, 90}, {200, 150}, {333, 111}, {640, 480}, {1024, 768}};
    const std::string longTitle = "A title far longer than a small picture is wide";

    // Whole, or the start of the text (at least `keep` glyphs of it) and an ellipsis.
    const std::string ellipsis = "\xE2\x80\xA6";
    // Accepts the full text, or a prefix of at least keep bytes that ends in the ellipsis. For a
    // full text "abcdef" and keep 3, "abc" followed by the ellipsis passes, and "ab" followed by
    // it fails.
    const auto wholeOrMarkedCut = [&](const std::string& drawn, const std::string& full,
                                      std::size_t keep) {
        if (drawn == full) return true;
        if (drawn.size() < keep + ellipsis.size() ||
            drawn.compare(drawn.size() - ellipsis.size(), ellipsis.size(), ellipsis) != 0) {
            return false;
        }
        return full.compare(0, drawn.size() - ellipsis.size(), drawn, 0,
                            drawn.size() - ellipsis.size()) == 0;
    };
    // Six tables, ten sizes, four text scales and six kinds make 1440 renders, each crowded with a
    // long title and the default description.
    for (const Table& table : tables) {
        for (const auto& size : sizes) {
            for (int textScale = 1; textScale <= 4; ++textScale) {
                for (ViewKind kind : kAllKinds) {
                    ImageOptions options = Options(size[0], size[1]);
                    options.style.textScale = textScale;
                    options.title = Label::Custom(longTitle);
                    options.defaultDescription = true;
                    const Image image = Render(BuiltInView(kind), table, AllPass(table), options);
                    const std::string where =
                        BuiltInView(kind).identifier + " of " + table.columns[0].name + ", " +
                        std::to_string(size[0]) + "x" + std::to_string(size[1]) + " @" +
                        std::to_string(textScale);
                    for (std::size_t i = 0; i < image.texts.size(); ++i) {
                        const ImageText& a = image.texts[i];
                        // Every noted text box must be non-empty and lie wholly inside the
                        // picture.
                        ASSERT_TRUE(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= image.width &&
                                    a.y1 <= image.height && a.x0 < a.x1 && a.y0 < a.y1)
                            << where << ": " << a.text;
                        for (std::size_t j = 0; j < i; ++j) {
                            const ImageText& b = image.texts[j];
                            // Two labels of an axis further apart than the letters of one, so
                            // that they do not read as one.
                            const int apart = IsLabel(a) && IsLabel(b) ? 2 * textScale : 0;
                            // Two boxes are clear of each other when one lies wholly left of,
                            // right of, above or below the other by at least apart pixels. At
                            // scale 2, a label ending at x1 = 40 may start another at 44 or later.
                            ASSERT_TRUE(a.x1 + apart <= b.x0 || b.x1 + apart <= a.x0 ||
                                        a.y1 + apart <= b.y0 || b.y1 + apart <= a.y0)
                                << where << ": \"" << a.text << "\" meets \"" << b.text << "\"";
                        }
                        switch (a.role) {
                            case ImageText::Role::TickLabel: {
                                char* end = nullptr;
                                // strtod must consume the whole text, so a tick label is a number
                                // and nothing more.
                                std::strtod(a.text.c_str(), &end);
                                EXPECT_TRUE(!a.text.empty() && *end == '\0')
                                    << where << ": " << a.text;
                                break;
                            }
                            case ImageText::Role::CategoryLabel: {
                                bool known = false;
                                for (const Column& column : table.columns) {
                                    // A category label must be some column's name, whole or cut
                                    // after at least three of its characters.
                                    known = known || wholeOrMarkedCut(a.text, column.name, 3);
                                }
                                EXPECT_TRUE(known) << where << ": " << a.text;
                                break;
                            }
                            case ImageText::Role::Title:
                                EXPECT_TRUE(wholeOrMarkedCut(a.text, longTitle, 1))
                                    << where << ": " << a.text;
                                break;
                            default:
                                break;
                        }
                    }
                }
            }
        }
    }
}

// --- sizes, refusals and odd data ---------------------------------------------------------

TEST(RenderView, PicturesHaveTheAskedSizeAndTheBackgroundAround) {
    const Table table = MakeTable({FloatColumn("v", {1, 2, 3})});
    const Rgb background{10, 20, 30};
    // Sizes include one-pixel strips in both directions and the widest side allowed.
    const int sizes[][2] = {{1, 1}, {1, 300}, {300, 1}, {640, 480}, {kMaxImageSide, 3}};
    for (const auto& size : sizes) {
        ImageOptions options = Options(size[0], size[1]);
        options.style.background = background;
        const Image image = Render(ViewKind::Table, table, options);
        ASSERT_EQ(image.width, size[0]);
        ASSERT_EQ(image.height, size[1]);
        // Four bytes per pixel, and every alpha byte (index 3, 7, ...) must be 255, so the picture
        // is fully opaque.
        ASSERT_EQ(image.pixels.size(), std::size_t(size[0]) * std::size_t(size[1]) * 4);
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255);
        // Only where both sides are at least 100 are the corners expected to stay in the
        // background colour.
        if (size[0] >= 100 && size[1] >= 100) {
            EXPECT_EQ(image.At(0, 0), background);
            EXPECT_EQ(image.At(size[0] - 1, size[1] - 1), background);
        }
    }
}

TEST(RenderView, RefusesViewsWithoutImageExportAndSizesOutOfRange) {
    const Table table = MakeTable({FloatColumn("v", {1, 2, 3})});
    const ViewInfo noImage{ViewKind::Table, "Flat", "Flat", true, true, false};
    const ViewInfo& fine = BuiltInView(ViewKind::Table);
    struct Case {
        const ViewInfo* view;
        int width, height;
        std::string expected;
    };
    // Each expected string is a fragment the message must contain: the view's name in quotes, the
    // name of the bad dimension, or the bad value itself, such as -5 or kMaxImageSide + 1.
    const Case cases[] = {
        {&noImage, 100, 100, "\"Flat\" does not support image export"},
        {&fine, 0, 100, "width"},
        {&fine, -5, 100, "-5"},
        {&fine, kMaxImageSide + 1, 100, std::to_string(kMaxImageSide + 1)},
        {&fine, 100, 0, "height"},
        {&fine, 100, kMaxImageSide + 1, "height"},
    };
    for (const Case& c : cases) {
        Image image;
        // A width of 7 marks the output, so a failed call is seen to leave the image untouched.
        image.width = 7;
        const Status status =
            RenderView(*c.view, table, AllPass(table), Options(c.width, c.height), image);
        ASSERT_FALSE(status.ok()) << c.expected;
        EXPECT_NE(status.message().find(c.expected), std::string::npos) << status.message();
        EXPECT_EQ(image.width, 7) << "output changed on failure";
    }
}

TEST(RenderView, OddDataAndSizesDrawWithoutFault) {
    Table shortColumns = MakeTable({FloatColumn("a", {1, 2}), StringColumn("s", {"x"})});
    shortColumns.rows = 5;  // claims more records than its columns hold
    const Table two = MakeTable({FloatColumn("a", {1, 2}), FloatColumn("b", {2, 1})});
    // 200000 records alternating in sign, with magnitudes 0 to 6e6 in steps of 1e6, so many points
    // share a few distinct values.
    std::vector<double> many(200000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i % 2 ? 1e6 : -1e6) * double(i % 7);

    struct Case {
        const char* name;
        Table table;
        std::vector<std::uint8_t> filter;
        int width = 200, height = 150;
        int textScale = 1;
        std::string title = "Title";
        bool noSeriesColours = false;
    };
    // Table{"", 3, {}} claims three rows but has no columns. The fields left out of each case take
    // the defaults above.
    Case cases[] = {
        {"empty table", Table{}, {}},
        {"rows but no columns", Table{"", 3, {}}, {1, 1, 1}},
        {"one record", MakeTable({FloatColumn("a", {5}), FloatColumn("b", {6})}), {1}},
        {"all missing",
         MakeTable({FloatColumn("a", {kNaN, kNaN}), FloatColumn("b", {kNaN, 1})}),
         {1, 1}},
        {"all equal",
         MakeTable({FloatColumn("a", {3, 3, 3}), FloatColumn("b", {3, 3, 3})}),
         {1, 1, 1}},
        {"huge and infinite",
         MakeTable({FloatColumn("a", {-1.7e308, 1.7e308, kInf, -kInf}),
                    FloatColumn("b", {1.7e308, -1.7e308, 0, kNaN})}),
         {1, 1, 1, 1}},
        {"tiny",
         MakeTable({FloatColumn("a", {5e-324, 0, -5e-324}), FloatColumn("b", {1e-310, 2e-310, 0})}),
         {1, 1, 1}},
        {"filter shorter",
         MakeTable({FloatColumn("a", {1, 2, 3}), FloatColumn("b", {3, 2, 1})}),
         {1}},
        {"filter longer",
         MakeTable({FloatColumn("a", {1, 2}), FloatColumn("b", {3, 2})}),
         {1, 1, 1, 1, 1}},
        {"columns shorter than the table", shortColumns, {1, 1, 1, 1, 1}},
        {"many records", MakeTable({FloatColumn("a", many), FloatColumn("b", many)}),
         std::vector<std::uint8_t>(many.size(), 1), 300, 100},
        {"1 x 1", two, {1, 1}, 1, 1},
        {"tiny picture, big text", two, {1, 1}, 20, 10, 4},
        {"largest picture", two, {1, 1}, kMaxImageSide, kMaxImageSide, 4},
        {"very long title", two, {1, 1}, 200, 150, 1, std::string(100000, 'W') + "\xe2\x82"},
        {"text scale out of range", two, {1, 1}, 200, 150, 99},
        {"no series colours", two, {1, 1}, 200, 150, 1, "T", true},
    };
    for (Case& c : cases) {
        ImageOptions options = Options(c.width, c.height);
        options.style.textScale = c.textScale;
        options.title = Label::Custom(c.title);
        options.defaultDescription = true;
        options.yAxisLabel = Label::Custom(c.title);
        // With the series list emptied, the renderer has no colour to draw data in; the check is
        // only that the picture still has the asked size.
        if (c.noSeriesColours) options.style.series.clear();
        for (ViewKind kind : kAllKinds) {
            // The largest picture once is enough to show it works, and it is slow.
            if (c.width == kMaxImageSide && kind != ViewKind::Table) continue;
            const Image image = Render(BuiltInView(kind), c.table, c.filter, options);
            EXPECT_EQ(image.width, c.width) << c.name;
            EXPECT_EQ(image.pixels.size(), std::size_t(c.width) * std::size_t(c.height) * 4)
                << c.name << ", " << BuiltInView(kind).identifier;
        }
    }
}

// --- axis ticks ---------------------------------------------------------------------------

TEST(AxisTicks, NiceValuesWithShortLabels) {
    struct Case {
        double low, high;
        int count;
        bool whole;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {0, 1, 5, false, {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
        {0, 1, 4, false, {"0", "0.5", "1"}},
        {-1.99939, 2, 4, false, {"-1", "0", "1", "2"}},
        {-3, 1e6, 5, false, {"0", "2e5", "4e5", "6e5", "8e5", "1e6"}},
        {0, 500000, 5, false, {"0", "100000", "200000", "300000", "400000", "500000"}},
        // 0.1 + 0.2 is 0.30000000000000004, which 0.3 lies below; 0.7 must not read as
        // 0.7000000000000001.
        {0.1 + 0.2, 0.7, 4, false, {"0.4", "0.5", "0.6", "0.7"}},
        {0.999, 1.001, 5, false, {"0.999", "0.9995", "1", "1.0005", "1.001"}},
        {1e-7, 5e-7, 4, false, {"1e-7", "2e-7", "3e-7", "4e-7", "5e-7"}},
        {-2.5e-7, 0, 2, false, {"-2e-7", "-1e-7", "0"}},
        {-1.7e308, 1.7e308, 4, false, {"-1e308", "0", "1e308"}},
        // Records and counts: whole numbers, however few of them.
        {0, 49, 8, true, {"0", "10", "20", "30", "40"}},
        {0, 3, 8, true, {"0", "1", "2", "3"}},
        {7, 7, 8, true, {"7"}},
        // No step: one value, or the ends.
        {4.2, 4.2, 6, false, {"4.2"}},
        {0.1 + 0.2, 0.1 + 0.2, 6, false, {"0.3"}},
        {1e16, 1e16 + 4, 4, false, {"10000000000000000", "10000000000000004"}},
        // A range that holds no multiple of the first step takes a smaller one.
        {0.31, 0.39, 1, false, {"0.35"}},
    };
    for (const Case& c : cases) {
        // Count is a target, not an exact number: 0 to 1 gives six ticks for a count of 5 (step
        // 0.2) but three for 4 (step 0.5). Whole-number ranges such as 0 to 3 keep a step of 1.
        const AxisTicks ticks = ChooseAxisTicks(c.low, c.high, c.count, c.whole);
        EXPECT_EQ(ticks.labels, c.labels) << c.low << " ... " << c.high << ", " << c.count;
    }
}

TEST(AxisTicks, EvenlySpacedMultiplesOfANiceStepBetweenTheEnds) {
    // Ranges of every size and place, each with the counts the painter asks for.
    std::uint64_t seed = 12345;
    // A 64-bit linear congruential step. Its top 53 bits become a double in [0, 1), so every run
    // sees the same ranges.
    const auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(seed >> 11) / static_cast<double>(1ull << 53);
    };
    for (int round = 0; round < 3000; ++round) {
        // The span is 10 to a power from -12 to 12, times 0.5 to 1.5, so spans run from about
        // 5e-13 to 1.5e12.
        const double span = std::pow(10.0, -12 + 24 * next()) * (0.5 + next());
        // About three ranges in ten start at zero; the others start within two spans of it on
        // either side.
        const double low = (next() < 0.3 ? 0 : (next() - 0.5) * 4) * span;
        const double high = low + span;
        // The count cycles through 1 to 8, and every fifth range asks for whole numbers.
        const int count = 1 + round % 8;
        const bool whole = round % 5 == 0;
        const AxisTicks ticks = ChooseAxisTicks(low, high, count, whole);
        const std::string where = std::to_string(low) + " ... " + std::to_string(high);
        ASSERT_EQ(ticks.labels.size(), ticks.values.size()) << where;
        ASSERT_FALSE(ticks.values.empty()) << where;
        // No more than count + 1 ticks, or 3 when count is 1, since max(2, 3) is 3.
        EXPECT_LE(ticks.values.size(), std::size_t(std::max(count + 1, 3))) << where;
        for (std::size_t i = 0; i < ticks.values.size(); ++i) {
            const double v = ticks.values[i];
            EXPECT_TRUE(v >= low && v <= high) << where << ": " << v;
            // The label is the value, without float noise and without losing digits (six
            // significant ones at the ends, where there is no step).
            const double precision = ticks.step > 0 ? 1e-12 : 1e-5;
            EXPECT_NEAR(std::strtod(ticks.labels[i].c_str(), nullptr), v,
                        precision * std::max(std::abs(v), span))
                << where << ": " << ticks.labels[i];
            if (i > 0) {
                if (ticks.step > 0) {
                    EXPECT_NEAR(v - ticks.values[i - 1], ticks.step, 1e-9 * ticks.step) << where;
                }
                EXPECT_NE(ticks.labels[i], ticks.labels[i - 1]) << where;
            }
        }
        if (whole && span < 1) continue;  // no step: no whole number, or one, lies within
        ASSERT_GT(ticks.step, 0) << where;
        // Dividing the step by its power of ten gives the leading digit: a step of 0.05 gives 0.05
        // / 0.01 = 5. Steps must be 1, 2 or 5 times a power of ten.
        const double leading = ticks.step / std::pow(10.0, std::floor(std::log10(ticks.step)));
        EXPECT_TRUE(std::abs(leading - 1) < 1e-9 || std::abs(leading - 2) < 1e-9 ||
                    std::abs(leading - 5) < 1e-9)
            << where << ": step " << ticks.step;
        if (whole) {
            EXPECT_GE(ticks.step, 1) << where;
        }
        for (double v : ticks.values) {
            // Every tick must be a whole multiple of the step, to within a millionth.
            EXPECT_NEAR(v / ticks.step, std::round(v / ticks.step), 1e-6) << where;
        }
        // Ranges from (about) zero: labels stay short.
        if (std::abs(low) <= span) {
            for (const std::string& label : ticks.labels) EXPECT_LE(label.size(), 8u) << label;
        }
    }
}

// --- the layout and the paint steps -------------------------------------------------------

// A view's chart over every record of a table and the layout of its picture; the chart points
// into the table, which must outlive it.
struct Planned {
    render::Chart chart;
    render::Layout layout;
};

// Builds the chart over every row, numbered 0 to rows - 1 by iota, then lays it out at the
// options' size. The table's row count is passed for both counts that ComputeLayout takes.
Planned Plan(ViewKind kind, const Table& table, const ImageOptions& options) {
    const ViewInfo& view = BuiltInView(kind);
    RowList rows(table.rows);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    Planned planned;
    planned.chart = render::BuildChart(view, table, AllPass(table), rows);
    planned.layout = render::ComputeLayout(view, planned.chart, table.rows, table.rows, options,
                                           options.width, options.height);
    return planned;
}

// A picture of one colour, for a paint step to paint on.
Image Blank(int width, int height, Rgb colour) {
    // RGBA pixels in row order with alpha 255, the form RenderView's pictures have, so a paint
    // step can be tested on its own.
    Image image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height; ++i) {
        image.pixels.insert(image.pixels.end(), {colour.r, colour.g, colour.b, 255});
    }
    return image;
}

// Half-open rectangles: x1 and y1 lie just outside.
bool Inside(const render::Rect& r, int x, int y) {
    return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
}

// Pointers into layout.texts, so the layout must outlive the returned list.
std::vector<const render::PlacedText*> PlacedOf(const render::Layout& layout,
                                                ImageText::Role role) {
    std::vector<const render::PlacedText*> found;
    for (const render::PlacedText& text : layout.texts) {
        if (text.role == role) found.push_back(&text);
    }
    return found;
}

// The box a placed text covers.
render::Rect BoxOf(const render::PlacedText& text, int scale) {
    // An upright text runs up from (x, y): its box ends at y + 1, starts length rows higher, and
    // is one glyph height wide. A flat text spans length to the right and one glyph height down.
    // Length 20 at y = 100 gives rows 81 to 100.
    const int length = render::TextWidth(text.glyphs, scale);
    const int thickness = render::kGlyphHeight * scale;
    if (text.up) return {text.x, text.y + 1 - length, text.x + thickness, text.y + 1};
    return {text.x, text.y, text.x + length, text.y + thickness};
}

// Static, so the table the charts point into outlives every Planned built from it.
const Table& TwoSeries() {
    static const Table table = MakeTable({FloatColumn("power", {1, 2.5, 3, 7, 4, 5.5}),
                                          FloatColumn("speed", {10, 12, 9, 14, 11, 8})});
    return table;
}

TEST(Layout, ThePlotGivesWayToEachTextAroundItAndTheTextStandsInTheRoomMade) {
    using Role = ImageText::Role;
    // All texts hidden, so the plot rectangle with nothing changed is the baseline each case is
    // measured against.
    ImageOptions bare = Options(300, 220);
    bare.title = Label::Hidden();
    bare.xAxisLabel = Label::Hidden();
    bare.yAxisLabel = Label::Hidden();
    struct Case {
        const char* name;
        void (*change)(ImageOptions&);
        Role role;
        int side;  // 0 top, 1 bottom, 2 left
    };
    // Setting xAxisLabel or yAxisLabel to Label() turns the default label back on, which brings in
    // one text of the given role.
    const Case cases[] = {
        {"title", [](ImageOptions& o) { o.title = Label::Custom("Title"); }, Role::Title, 0},
        {"description", [](ImageOptions& o) { o.description = Label::Custom("d"); },
         Role::Description, 0},
        {"x axis label", [](ImageOptions& o) { o.xAxisLabel = Label(); }, Role::AxisTitle, 1},
        {"y axis label", [](ImageOptions& o) { o.yAxisLabel = Label(); }, Role::AxisTitle, 2},
    };
    for (int textScale : {1, 2}) {
        bare.style.textScale = textScale;
        // One line of text at this scale, kGlyphHeight times textScale; each added text must push
        // the plot's edge in by at least that much.
        const int line = render::kGlyphHeight * textScale;
        const render::Rect before = Plan(ViewKind::Scatter, TwoSeries(), bare).layout.plot;
        for (const Case& c : cases) {
            ImageOptions options = bare;
            c.change(options);
            const render::Layout layout = Plan(ViewKind::Scatter, TwoSeries(), options).layout;
            const render::Rect& after = layout.plot;
            const auto texts = PlacedOf(layout, c.role);
            ASSERT_EQ(texts.size(), 1u) << c.name << " @" << textScale;
            const render::Rect box = BoxOf(*texts[0], textScale);
            const std::string where = std::string(c.name) + " @" + std::to_string(textScale);
            switch (c.side) {
                case 0:
                    EXPECT_GE(after.y0 - before.y0, line) << where;
                    EXPECT_LE(box.y1, after.y0) << where;
                    break;
                case 1:
                    EXPECT_GE(before.y1 - after.y1, line) << where;
                    EXPECT_GE(box.y0, after.y1) << where;
                    break;
                default:
                    EXPECT_GE(after.x0 - before.x0, line) << where;
                    EXPECT_LE(box.x1, after.x0) << where;
                    break;
            }
            EXPECT_TRUE(box.x0 >= 0 && box.y0 >= 0 && box.x1 <= layout.width &&
                        box.y1 <= layout.height)
                << where;
        }
    }
}

TEST(Layout, TicksLieWithinTheirRangeAndLandInsideThePlotInOrder) {
    std::vector<double> wide, sine;
    for (int i = 0; i < 40; ++i) {
        wide.push_back(-3 + (1e6 + 3) * (i % 7) / 6.0);
        sine.push_back(std::sin(i / 5.0));
    }
    // The six-record table and a 40-record one whose first column spans -3 to 1e6 and whose second
    // swings between -1 and 1.
    const Table tables[] = {TwoSeries(),
                            MakeTable({FloatColumn("wide", wide), FloatColumn("sine", sine)})};
    const ViewKind kinds[] = {ViewKind::Table, ViewKind::Histogram, ViewKind::Scatter,
                              ViewKind::Map};
    const int sizes[][2] = {{90, 70}, {300, 220}, {800, 300}};
    for (const Table& table : tables) {
        for (ViewKind kind : kinds) {
            for (const auto& size : sizes) {
                const Planned p = Plan(kind, table, Options(size[0], size[1]));
                const render::Layout& layout = p.layout;
                const std::string where = BuiltInView(kind).identifier + " of " +
                                          table.columns[0].name + " " + std::to_string(size[0]);
                ASSERT_TRUE(layout.hasData) << where;
                ASSERT_FALSE(layout.yTicks.values.empty()) << where;
                ASSERT_FALSE(layout.xTicks.values.empty()) << where;
                ASSERT_EQ(layout.yAt.size(), layout.yTicks.values.size()) << where;
                ASSERT_EQ(layout.xAt.size(), layout.xTicks.values.size()) << where;
                const auto& inner = layout.inner;
                // yAt holds the pixel row of each y tick. Rows grow downward, so rising values
                // must come at falling rows, inside the inner rectangle.
                for (std::size_t i = 0; i < layout.yAt.size(); ++i) {
                    const double v = layout.yTicks.values[i];
                    EXPECT_TRUE(v >= p.chart.y.low && v <= p.chart.y.high) << where << ": " << v;
                    EXPECT_TRUE(layout.yAt[i] >= inner.y0 && layout.yAt[i] < inner.y1) << where;
                    // Larger values higher up.
                    if (i > 0) {
                        EXPECT_LT(layout.yAt[i], layout.yAt[i - 1]) << where;
                    }
                }
                for (std::size_t i = 0; i < layout.xAt.size(); ++i) {
                    const double v = layout.xTicks.values[i];
                    EXPECT_TRUE(v >= p.chart.x.low && v <= p.chart.x.high) << where << ": " << v;
                    EXPECT_TRUE(layout.xAt[i] >= inner.x0 && layout.xAt[i] < inner.x1) << where;
                    if (i > 0) {
                        EXPECT_GT(layout.xAt[i], layout.xAt[i - 1]) << where;
                    }
                }
                // Grid lines inside, never on the rows and columns next to the frame; a map
                // has more than its ticks.
                for (int y : layout.gridRows) EXPECT_TRUE(y > inner.y0 && y < inner.y1 - 1);
                for (int x : layout.gridColumns) EXPECT_TRUE(x > inner.x0 && x < inner.x1 - 1);
                if (kind == ViewKind::Map) {
                    EXPECT_GT(layout.gridRows.size() + layout.gridColumns.size(),
                              layout.yAt.size() + layout.xAt.size())
                        << where;
                }
                // Tick labels left of the frame (y) or under it (x).
                for (const auto* text : PlacedOf(layout, ImageText::Role::TickLabel)) {
                    const render::Rect box = BoxOf(*text, layout.scale);
                    // Each tick label box must end at or left of the plot's left edge, or start at
                    // or below its bottom edge.
                    EXPECT_TRUE(box.x1 <= layout.plot.x0 || box.y0 >= layout.plot.y1)
                        << where << ": " << render::GlyphText(text->glyphs);
                }
            }
        }
    }
}

TEST(Layout, TextsThatDoNotFitAreCutOrLeftOut) {
    using Role = ImageText::Role;
    const std::string longText(200, 'x');

    // Titles and axis labels are cut with an ellipsis to the room they have.
    ImageOptions options = Options(200, 300);
    options.title = Label::Custom(longText);
    options.yAxisLabel = Label::Custom(longText);
    render::Layout layout = Plan(ViewKind::Scatter, TwoSeries(), options).layout;
    const auto title = PlacedOf(layout, Role::Title);
    ASSERT_EQ(title.size(), 1u);
    // The title ends in the ellipsis glyph, and its width at scale 1 fits the picture's width.
    EXPECT_EQ(title[0]->glyphs.back(), render::kEllipsisGlyph);
    EXPECT_LE(render::TextWidth(title[0]->glyphs, 1), options.width);
    const auto axisTitles = PlacedOf(layout, Role::AxisTitle);
    ASSERT_EQ(axisTitles.size(), 2u);  // x, then y
    ASSERT_TRUE(axisTitles[1]->up);
    EXPECT_EQ(axisTitles[1]->glyphs.back(), render::kEllipsisGlyph);
    // The y axis title runs upright along the left edge, so its length is measured against the
    // plot's height.
    EXPECT_LE(render::TextWidth(axisTitles[1]->glyphs, 1), layout.plot.Height());

    // Where the band at the top would take too much of a small picture, the description goes
    // first and the title stays.
    options = Options(200, 60);
    options.title = Label::Custom("T");
    options.description = Label::Custom("D");
    layout = Plan(ViewKind::Scatter, TwoSeries(), options).layout;
    // With only 60 rows, the description is dropped and the title kept.
    EXPECT_EQ(PlacedOf(layout, Role::Title).size(), 1u);
    EXPECT_TRUE(PlacedOf(layout, Role::Description).empty());
    // The plot's top may sit no lower than 30% of the height, row 18 for a picture 60 high.
    EXPECT_LE(layout.plot.y0, options.height * 3 / 10);
    // The same texts at 300 high have room, and the description returns.
    options.height = 300;
    EXPECT_EQ(
        PlacedOf(Plan(ViewKind::Scatter, TwoSeries(), options).layout, Role::Description).size(),
        1u);

    // A view without its data: the frame and "no data" in its middle, no ticks, no marks.
    layout = Plan(ViewKind::Scatter, MakeTable({StringColumn("s", {"a", "b"})}), Options()).layout;
    EXPECT_FALSE(layout.hasData);
    EXPECT_TRUE(layout.yAt.empty() && layout.xMarks.empty() && layout.gridRows.empty());
    const auto noData = PlacedOf(layout, Role::NoData);
    ASSERT_EQ(noData.size(), 1u);
    const render::Rect box = BoxOf(*noData[0], 1);
    // Sums are compared instead of halves to avoid rounding: the box and inner centres differ by
    // at most half a pixel.
    EXPECT_LE(std::abs((box.x0 + box.x1) - (layout.inner.x0 + layout.inner.x1)), 1);
    EXPECT_LE(std::abs((box.y0 + box.y1) - (layout.inner.y0 + layout.inner.y1)), 1);
}

TEST(PaintSteps, TheGridIsInGridColourOnItsLinesInsideThePlotAndNowhereElse) {
    ImageOptions options = Options(160, 120);
    // A grid colour that differs from the background, so every grid pixel can be found exactly.
    options.style.grid = {1, 2, 3};
    const Rgb background{250, 250, 250};
    for (ViewKind kind : {ViewKind::Scatter, ViewKind::Map}) {
        const render::Layout layout = Plan(kind, TwoSeries(), options).layout;
        ASSERT_FALSE(layout.gridRows.empty());
        ASSERT_FALSE(layout.gridColumns.empty());
        Image image = Blank(options.width, options.height, background);
        render::PaintGrid(image, layout, options.style);
        const std::set<int> rows(layout.gridRows.begin(), layout.gridRows.end());
        const std::set<int> columns(layout.gridColumns.begin(), layout.gridColumns.end());
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                // A pixel must be in the grid colour exactly when it lies inside the inner
                // rectangle on a listed row or column; every other pixel keeps the background.
                const bool onLine =
                    Inside(layout.inner, x, y) && (rows.count(y) || columns.count(x));
                ASSERT_TRUE(image.At(x, y) == (onLine ? options.style.grid : background))
                    << BuiltInView(kind).identifier << " " << x << "," << y;
            }
        }
    }
}

TEST(PaintSteps, TheAxesAreTheFrameOnThePlotsEdgesAndTickMarksOutsideIt) {
    ImageOptions options = Options(200, 150);
    options.style.foreground = {9, 8, 7};
    const Rgb background{250, 250, 250};
    // Numbers on both axes; groups under the missing values' bars.
    for (ViewKind kind : {ViewKind::Scatter, ViewKind::MissingValues}) {
        const render::Layout layout = Plan(kind, TwoSeries(), options).layout;
        ASSERT_FALSE(layout.yAt.empty());
        ASSERT_FALSE(layout.xMarks.empty());
        Image image = Blank(options.width, options.height, background);
        render::PaintAxes(image, layout, options.style);
        const render::Rect& plot = layout.plot;
        const std::set<int> yMarks(layout.yAt.begin(), layout.yAt.end());
        const std::set<int> xMarks(layout.xMarks.begin(), layout.xMarks.end());
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                // The frame is the plot's one-pixel border: inside the plot but not inside the
                // plot inset by 1. y marks reach layout.mark pixels left of the plot on each tick
                // row, and x marks the same distance below it on each mark column.
                const bool frame = Inside(plot, x, y) && !Inside(plot.Inset(1), x, y);
                const bool yMark = yMarks.count(y) && x >= plot.x0 - layout.mark && x < plot.x0;
                const bool xMark = xMarks.count(x) && y >= plot.y1 && y < plot.y1 + layout.mark;
                ASSERT_TRUE(image.At(x, y) ==
                            (frame || yMark || xMark ? options.style.foreground : background))
                    << BuiltInView(kind).identifier << " " << x << "," << y;
            }
        }
    }
}

TEST(PaintSteps, DataArePaintedInSeriesColoursInsideTheFrameOnly) {
    const Rgb background{250, 250, 250};
    for (ViewKind kind :
         {ViewKind::Table, ViewKind::Histogram, ViewKind::Scatter, ViewKind::MissingValues}) {
        const Planned p = Plan(kind, TwoSeries(), Options(160, 120));
        Image image = Blank(160, 120, background);
        // PaintData alone on a blank picture: every changed pixel must lie inside the inner
        // rectangle and be one of the two series colours.
        render::PaintData(image, p.layout, p.chart, kStyle);
        std::size_t painted = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const Rgb at = image.At(x, y);
                if (at == background) continue;
                ++painted;
                ASSERT_TRUE(Inside(p.layout.inner, x, y)) << x << "," << y;
                ASSERT_TRUE(at == kFirstSeries || at == kSecondSeries) << x << "," << y;
            }
        }
        EXPECT_GT(painted, 0u) << BuiltInView(kind).identifier;
    }
}

TEST(PaintSteps, TextsAreDrawnWhereTheyAreClearOfThoseBeforeAndNotedAsDrawn) {
    using Role = ImageText::Role;
    const Rgb background{250, 250, 250};
    // Counts painted pixels that lie in no noted text box, so every glyph pixel must fall inside
    // the box recorded for it.
    const auto paintedOutside = [&](const Image& image) {
        int outside = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                if (image.At(x, y) == background) continue;
                bool noted = false;
                for (const ImageText& text : image.texts) {
                    noted = noted || Inside({text.x0, text.y0, text.x1, text.y1}, x, y);
                }
                outside += noted ? 0 : 1;
            }
        }
        return outside;
    };

    // A layout of a view: every text has room, so every one is drawn, in the layout's order.
    ImageOptions options = Options(300, 220);
    options.defaultDescription = true;
    const render::Layout layout = Plan(ViewKind::Scatter, TwoSeries(), options).layout;
    Image image = Blank(options.width, options.height, background);
    render::PaintTexts(image, layout, options.style);
    ASSERT_EQ(image.texts.size(), layout.texts.size());
    for (std::size_t i = 0; i < layout.texts.size(); ++i) {
        EXPECT_EQ(image.texts[i].role, layout.texts[i].role);
        EXPECT_EQ(image.texts[i].text, render::GlyphText(layout.texts[i].glyphs));
    }
    // The default description counts passing records against all records, and here all six pass.
    EXPECT_EQ(TextsOf(image, Role::Description), std::vector<std::string>{"6 of 6 records"});
    EXPECT_EQ(paintedOutside(image), 0);

    // Texts placed over one another or off the picture: only the first of two that meet is
    // drawn, and none that would stick out.
    render::Layout crowded;
    // A layout built by hand with only its size and texts, so PaintTexts meets overlaps and edges
    // a real layout would avoid.
    crowded.width = 100;
    crowded.height = 40;
    const auto text = [](Role role, const char* what, int x, int y, bool up) {
        return render::PlacedText{role, render::Glyphs(what), x, y, up};
    };
    // Meets overlaps First and is dropped. Up is upright, running up from row 38. 12 at x = 95
    // would run past width 100, and 3 is too close to First for a label, so only First and Up are
    // drawn.
    crowded.texts = {
        text(Role::Title, "First", 2, 2, false), text(Role::Description, "Meets", 10, 5, false),
        text(Role::AxisTitle, "Up", 90, 38, true), text(Role::TickLabel, "12", 95, 20, false),
        // Clear of "First" by a row, where a label keeps further apart.
        text(Role::TickLabel, "3", 2, 10, false)};
    image = Blank(crowded.width, crowded.height, background);
    render::PaintTexts(image, crowded, kStyle);
    std::vector<std::string> drawn;
    for (const ImageText& t : image.texts) drawn.push_back(t.text);
    EXPECT_EQ(drawn, (std::vector<std::string>{"First", "Up"}));
    EXPECT_EQ(paintedOutside(image), 0);
    // "Up" reads from the bottom: its box is as high as the text is long.
    EXPECT_EQ(image.texts[1].y1 - image.texts[1].y0, render::TextWidth(render::Glyphs("Up"), 1));
}

TEST(PaintSteps, TheLegendIsABoxInTheTopRightCornerOfThePlot) {
    const Rgb under{1, 1, 1};  // what the plot held before: the box covers it
    ImageOptions options = Options(300, 220);
    const render::Layout layout = Plan(ViewKind::Table, TwoSeries(), options).layout;
    const render::LegendLayout& legend = layout.legend;
    ASSERT_EQ(legend.names.size(), 2u);
    // Both corners of the box lie inside the inner rectangle, within a tenth of its width from the
    // right edge and a tenth of its height from the top.
    EXPECT_TRUE(Inside(layout.inner, legend.box.x0, legend.box.y0));
    EXPECT_TRUE(Inside(layout.inner, legend.box.x1 - 1, legend.box.y1 - 1));
    EXPECT_LT(layout.inner.x1 - legend.box.x1, layout.inner.Width() / 10);
    EXPECT_LT(legend.box.y0 - layout.inner.y0, layout.inner.Height() / 10);

    Image image = Blank(options.width, options.height, under);
    render::PaintLegend(image, layout, options.style);
    EXPECT_EQ(TextsOf(image, ImageText::Role::Legend),
              (std::vector<std::string>{"power", "speed"}));
    const Rgb swatchColours[] = {kFirstSeries, kSecondSeries};
    // Outside the box the picture is untouched, its one-pixel border is foreground, the swatches
    // are their series colours, and the rest is background or foreground for the names' glyphs.
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb at = image.At(x, y);
            if (!Inside(legend.box, x, y)) {
                ASSERT_TRUE(at == under) << x << "," << y;
            } else if (!Inside(legend.box.Inset(1), x, y)) {
                ASSERT_TRUE(at == kStyle.foreground) << x << "," << y;
            } else if (Inside(legend.swatches[0], x, y) || Inside(legend.swatches[1], x, y)) {
                ASSERT_TRUE(at == swatchColours[Inside(legend.swatches[1], x, y) ? 1 : 0]);
            } else {
                ASSERT_TRUE(at == kStyle.background || at == kStyle.foreground) << x << "," << y;
            }
        }
    }
    // Not asked for: none.
    options.colorLegend = false;
    EXPECT_TRUE(Plan(ViewKind::Table, TwoSeries(), options).layout.legend.names.empty());
}

// --- style files --------------------------------------------------------------------------

TEST(StyleFiles, SetTheKeysTheyNameAndKeepTheRest) {
    TemporaryFolder folder;
    // The file mixes CRLF and LF endings, blank and indented comments, spaces around keys, values
    // and commas, and mixed-case hex, all of which must be read.
    const fs::path file = folder.WriteFile("style.txt",
                                           "\xEF\xBB\xBF# a comment\r\n"
                                           "\r\n"
                                           "  background =  #A0b1C2  \r\n"
                                           "foreground=#000000\n"
                                           "   # indented comment\n"
                                           "series = #ff0000 ,#00FF00,  #0000ff\n"
                                           "text-scale = 3\n");
    Style style;
    // grid is set beforehand and is not named in the file, so it must survive: keys a file leaves
    // out keep their values.
    style.grid = {1, 2, 3};
    std::vector<std::string> warnings;
    const Status status = ReadStyleFile(file, style, &warnings);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(style.background, (Rgb{0xA0, 0xB1, 0xC2}));
    EXPECT_EQ(style.foreground, (Rgb{0, 0, 0}));
    EXPECT_EQ(style.grid, (Rgb{1, 2, 3}));
    EXPECT_EQ(style.series, (std::vector<Rgb>{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
    EXPECT_EQ(style.textScale, 3);
}

TEST(StyleFiles, UnknownKeysAreSkippedWithAWarning) {
    TemporaryFolder folder;
    const fs::path file =
        folder.WriteFile("style.txt", "grid = #010203\nborder = thick\nseries = #111111\n");
    Style style;
    // The list already holds an entry, so reading must append to it rather than replace it.
    std::vector<std::string> warnings = {"earlier"};
    ASSERT_TRUE(ReadStyleFile(file, style, &warnings).ok());
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "earlier");
    EXPECT_NE(warnings[1].find(file.string()), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("line 2"), std::string::npos) << warnings[1];
    // The key is not quoted: the file may be anybody's, and the warning goes to whoever named it.
    EXPECT_EQ(warnings[1].find("border"), std::string::npos) << warnings[1];
    EXPECT_EQ(style.grid, (Rgb{1, 2, 3}));
    EXPECT_EQ(style.series, (std::vector<Rgb>{{0x11, 0x11, 0x11}}));
    // A null warnings pointer is accepted; the unknown key is then skipped without a warning.
    EXPECT_TRUE(ReadStyleFile(file, style, nullptr).ok());
}

TEST(StyleFiles, BadLinesFailNamingFileAndLineAndChangeNothing) {
    const char* const badLines[] = {
        "background = #12345",
        "background = #1234567",
        "foreground = red",
        "grid = #12345g",
        "grid =",
        "series =",
        "series = #000000,",
        "series = #000000,,#111111",
        "text-scale = 0",
        "text-scale = 5",
        "text-scale = 2.5",
        "text-scale = +2",
        "text-scale = two",
        "just words",
        "= #000000",
    };
    TemporaryFolder folder;
    for (const char* bad : badLines) {
        const fs::path file = folder.WriteFile(
            "style.txt", "# first\nbackground = #000000\n\n" + std::string(bad) + "\n");
        Style style;
        std::vector<std::string> warnings;
        const Status status = ReadStyleFile(file, style, &warnings);
        ASSERT_FALSE(status.ok()) << bad;
        EXPECT_NE(status.message().find(file.string()), std::string::npos) << status.message();
        EXPECT_NE(status.message().find("line 4"), std::string::npos) << status.message();
        EXPECT_EQ(style.background, Style{}.background) << "changed by a failed read: " << bad;
    }
}

TEST(StyleFiles, AFileThatCannotBeReadFailsNamingIt) {
    TemporaryFolder folder;
    // A path that does not exist and a path that is a folder must both fail, naming the path.
    for (const fs::path& path : {folder.path() / "absent.txt", folder.path()}) {
        Style style;
        const Status status = ReadStyleFile(path, style, nullptr);
        ASSERT_FALSE(status.ok()) << path;
        EXPECT_NE(status.message().find(path.string()), std::string::npos) << status.message();
    }
}

// --- PNG files ----------------------------------------------------------------------------

struct ReadBack {
    bool ok = false;
    int width = 0, height = 0;
    bool rgba = false;
    std::vector<std::uint8_t> pixels;
};

// Uses libpng's simplified API: begin reads the header, then format is forced to RGBA so pixels
// arrive as four bytes each whatever the file holds. rgba records whether the file itself was
// RGBA.
ReadBack ReadPng(const fs::path& path) {
    ReadBack result;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // libpng opens narrow names; on Windows those are read in the ANSI code page, which the
    // tests' ASCII temporary paths are safe in.
    if (!png_image_begin_read_from_file(&png, path.string().c_str())) return result;
    result.rgba = png.format == PNG_FORMAT_RGBA;
    png.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so it is computed only after the format is set to
    // RGBA.
    result.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, result.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return result;
    }
    result.ok = true;
    result.width = static_cast<int>(png.width);
    result.height = static_cast<int>(png.height);
    return result;
}

// File names only, in the directory iterator's order; the tests compare lists of a single entry.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename());
    return files;
}

TEST(WritePng, WritesRgbaThatReadsBackExactlyAndReplacesAFile) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "view.png";
    const Table table = MakeTable({FloatColumn("v", {3, 1, 2})});
    // Two pictures of different sizes are written to the same path, so the second must replace the
    // first.
    for (const Image& image : {Render(ViewKind::Table, table, Options(37, 23)),
                               Render(ViewKind::Histogram, table, Options(101, 64))}) {
        const Status status = WritePng(image, path);
        ASSERT_TRUE(status.ok()) << status.message();
        const ReadBack back = ReadPng(path);
        ASSERT_TRUE(back.ok);
        EXPECT_TRUE(back.rgba);
        EXPECT_EQ(back.width, image.width);
        EXPECT_EQ(back.height, image.height);
        EXPECT_EQ(back.pixels, image.pixels);
        // Only view.png may remain in the folder, with no other file left beside it.
        EXPECT_EQ(FilesIn(folder.path()), std::vector<fs::path>{"view.png"});
        // The bytes served to the page are the bytes of the file.
        std::string encoded;
        // EncodePng must give the same bytes WritePng put in the file.
        ASSERT_TRUE(EncodePng(image, encoded).ok());
        std::ifstream file(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(encoded, written);
    }
}

TEST(WritePng, FailsNamingThePathAndLeavesNoFile) {
    TemporaryFolder folder;
    const Image good = Render(ViewKind::Table, Table{}, Options(20, 10));
    // One byte fewer than width * height * 4, so the pixels no longer match the size.
    Image wrongSize = good;
    wrongSize.pixels.pop_back();
    // A folder named taken.png, with a file inside it, stands where a write is aimed; the write
    // must fail and the folder and its content must remain.
    fs::create_directory(folder.path() / "taken.png");
    std::ofstream(folder.path() / "taken.png" / "inside") << "x";

    struct Case {
        const char* name;
        const Image* image;
        fs::path path;
    };
    const Case cases[] = {
        {"missing folder", &good, folder.path() / "absent" / "view.png"},
        {"a folder in the way", &good, folder.path() / "taken.png"},
        {"pixels not matching the size", &wrongSize, folder.path() / "view.png"},
    };
    for (const Case& c : cases) {
        const Status status = WritePng(*c.image, c.path);
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_NE(status.message().find(c.path.string()), std::string::npos) << status.message();
        // After each failure only the folder taken.png is in the temporary folder, so no file is
        // left behind.
        EXPECT_EQ(FilesIn(folder.path()), std::vector<fs::path>{"taken.png"}) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / "taken.png"));
}

}  // namespace
}  // namespace emulator
