// SaveImage, GetImage and ExportViewImage: pictures of the open cockpit's views, written to PNG
// files or sent back as pixels.
#include "commands/support.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "render/image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace emulator {
namespace {

// Image parameters that the application knows and the emulator does not draw: accepted, and
// reported in a warning.
constexpr const char* kParametersNotDrawn[] = {
    "colwidth",        "rowheight",        "font",           "arealabel",
    "rightyaxislabel", "topxaxislabel",    "labelfont",      "titlefont",
    "descriptionfont", "visiblerangebars", "missingdatabar", "context",
    "selectionhandles"};

// The emulator writes PNG files only, and says so rather than writing PNG bytes under another
// extension.
void CheckPngPath(const std::string& path, const char* key) {
    if (path.empty()) throw CommandError(std::string(key) + " is empty");
    const std::string lower = Lower(path);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) {
        throw CommandError(std::string(key) + " \"" + path +
                           "\": this emulator writes PNG files only; the name must end in .png");
    }
}

int Side(const JsonValue& value, const std::string& name) {
    if (!value.IsNumber()) {
        throw CommandError("image parameter " + name + " must be a number, not " +
                           DescribeValue(value));
    }
    const double side = std::round(value.GetDouble());
    if (!(side >= 1 && side <= kMaxImageSide)) {
        char given[32];
        std::snprintf(given, sizeof given, "%g", value.GetDouble());
        throw CommandError("image parameter " + name + " is " + given + "; it must be from 1 to " +
                           std::to_string(kMaxImageSide));
    }
    return static_cast<int>(side);
}

// true: the view's own text; false: none; a text: that text.
Label LabelFrom(const JsonValue& value, const std::string& name) {
    if (value.IsBool()) return value.GetBool() ? Label{} : Label::Hidden();
    if (value.IsString()) return Label::Custom(Text(value));
    throw CommandError("image parameter " + name + " must be true, false or a text, not " +
                       DescribeValue(value));
}

// The export parameters of SaveImage and GetImage: Param ParameterNames lists them, Data holds
// their values. Names are compared without regard to case.
ImageOptions ReadImageParameters(const JsonValue& param, const JsonValue& data, Reply& reply) {
    std::vector<std::string> names;
    if (const JsonValue* listed = Given(param, "ParameterNames")) {
        names = TextList(*listed, "ParameterNames");
    } else if (data.IsObject()) {
        for (const auto& member : data.GetObject()) names.push_back(Text(member.name));
    }
    ImageOptions options;
    std::string notDrawn;
    std::string unknown;
    for (const std::string& name : names) {
        const JsonValue* value = Member(data, name.c_str());
        if (!value) throw CommandError("image parameter " + name + " has no value in Data");
        const std::string key = Lower(name);
        if (value->IsNull()) continue;  // no value: the default
        if (key == "width") {
            options.width = Side(*value, name);
        } else if (key == "height") {
            options.height = Side(*value, name);
        } else if (key == "title") {
            options.title = LabelFrom(*value, name);
        } else if (key == "description") {
            options.description = LabelFrom(*value, name);
            options.defaultDescription = options.description.mode == Label::Mode::Default;
        } else if (key == "xaxislabel") {
            options.xAxisLabel = LabelFrom(*value, name);
        } else if (key == "yaxislabel") {
            options.yAxisLabel = LabelFrom(*value, name);
        } else if (key == "colorlegend") {
            // A text would name the legend; the emulator's legend has no heading to name.
            options.colorLegend = !(value->IsBool() && !value->GetBool());
        } else if (std::find(std::begin(kParametersNotDrawn), std::end(kParametersNotDrawn), key) !=
                   std::end(kParametersNotDrawn)) {
            notDrawn += (notDrawn.empty() ? "" : ", ") + name;
        } else {
            unknown += (unknown.empty() ? "" : ", ") + name;
        }
    }
    if (!notDrawn.empty()) reply.Warn("the emulator does not draw " + notDrawn + "; ignored");
    if (!unknown.empty()) reply.Warn("unknown image parameters " + unknown + "; ignored");
    return options;
}

Image Render(const EmulatorState& state, const std::string& viewName, const ImageOptions& options) {
    const ViewInfo& view = OpenView(state, viewName);
    Image image;
    Check(RenderView(view, state.table(), state.workspace().filter, options, image));
    return image;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kDigits[(n >> 18) & 63];
        text += kDigits[(n >> 12) & 63];
        text += kDigits[(n >> 6) & 63];
        text += kDigits[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        text += kDigits[(n >> 18) & 63];
        text += kDigits[(n >> 12) & 63];
        text += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace

void CommandHandler::SaveImage(Context& c) {
    const std::string view = RequiredText(c.param, "ViewID");
    const std::string path = RequiredText(c.param, "FilePath");
    CheckPngPath(path, "FilePath");
    const ImageOptions options = ReadImageParameters(c.param, c.data, c.reply);
    const Image image = Render(state_, view, options);
    // Drawn from the state under the lock; encoded and written without it.
    Check(c.Unlocked([&] { return WritePng(image, PathFromUtf8(path)); }));
}

// The pixels go back as Data PixelBuffer: base64 text of Height rows, top row first, each of
// Width pixels of Channels bytes (red, green, blue, alpha).
void CommandHandler::GetImage(Context& c) {
    const std::string view = RequiredText(c.param, "ViewID");
    const ImageOptions options = ReadImageParameters(c.param, c.data, c.reply);
    const Image image = Render(state_, view, options);
    c.reply.Param("Height", JsonValue(image.height));
    c.reply.Param("Width", JsonValue(image.width));
    c.reply.Param("Channels", JsonValue(Image::kChannels));
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("PixelBuffer");
    WriteString(writer, Base64(image.pixels));
    writer.EndObject();
}

void CommandHandler::ExportViewImage(Context& c) {
    const std::string view = RequiredText(c.param, "ViewName");
    const std::string path = RequiredText(c.param, "FilePath");
    CheckPngPath(path, "FilePath");
    ImageOptions options;
    for (auto [key, side] :
         {std::pair{"ImageHeight", &options.height}, std::pair{"ImageWidth", &options.width}}) {
        if (const JsonValue* value = Given(c.param, key)) *side = Side(*value, key);
    }
    if (auto style = OptionalText(c.param, "StylePath"); style && !style->empty()) {
        std::vector<std::string> warnings;
        Check(c.Unlocked(
            [&] { return ReadStyleFile(PathFromUtf8(*style), options.style, &warnings); }));
        for (const std::string& warning : warnings) c.reply.Warn(warning);
    }
    // The custom name is what the picture is called: it stands as its title.
    if (auto name = OptionalText(c.param, "CustomName"); name && !name->empty()) {
        options.title = Label::Custom(*name);
    }
    const Image image = Render(state_, view, options);
    Check(c.Unlocked([&] { return WritePng(image, PathFromUtf8(path)); }));
}

}  // namespace emulator
