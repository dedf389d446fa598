// The values marked along a numeric axis, and their labels.
#include "render/image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace emulator {
namespace {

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

}  // namespace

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

}  // namespace emulator
