// A view's picture: the records that pass the filter, the chart they make, painted.
#include "render/image.h"

#include "render/chart_data.h"
#include "render/paint.h"

#include <new>
#include <string>
#include <utility>

namespace emulator {

Rgb Image::At(int x, int y) const {
    // Outside the picture, or past the end of a pixel buffer shorter than width and height claim,
    // the answer is black.
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           kChannels;
    if (at + 2 >= pixels.size()) return {};
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

Status RenderView(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& filter,
                  const ImageOptions& options, Image& out) {
    if (!view.supportsImageExport) {
        return Status::Error("view \"" + view.identifier + "\" does not support image export");
    }
    // Each side is checked alike; a width of 5000 fails with "the image width must be 1 ... 4096
    // pixels, not 5000".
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
        const std::size_t usable = render::UsableRows(table);
        std::vector<std::uint8_t> passing(usable, 0);
        RowList rows;
        // A filter shorter than the usable rows leaves the rest not passing. Rows are collected in
        // ascending order, which BuildChart requires.
        for (std::size_t row = 0; row < usable && row < filter.size(); ++row) {
            if (filter[row] == 0) continue;
            passing[row] = 1;
            rows.push_back(row);
        }
        const render::Chart chart = render::BuildChart(view, table, passing, rows);

        Image image;
        image.width = options.width;
        image.height = options.height;
        // Every byte starts at 255, so each pixel is white with full alpha before Paint draws on
        // it.
        image.pixels.assign(static_cast<std::size_t>(image.width) *
                                static_cast<std::size_t>(image.height) * Image::kChannels,
                            255);
        render::Paint(view, chart, rows.size(), table.rows, options, image);
        // The picture is built locally and moved into `out` only once it is finished, so a failed
        // allocation leaves `out` as it was.
        out = std::move(image);
    } catch (const std::bad_alloc&) {
        return Status::Error("not enough memory to draw view \"" + view.identifier + "\"");
    }
    return Status::Ok();
}

}  // namespace emulator
