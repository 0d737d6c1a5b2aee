/*
 * Converts the text of a JSON number to a double. json_number_value first checks the form, then
 * lets std::from_chars do the conversion. Only when that reports a value out of range does
 * magnitude_at_least_one decide between infinity and zero.
 */
#include "json/json_number.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tavrel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_accepted_number(std::string_view run) {
    std::size_t i = 0;
    const std::size_t n = run.size();
    if (i < n && run[i] == '-')
        ++i;
    std::size_t digits = 0;
    while (i < n && is_digit(run[i])) {
        ++i;
        ++digits;
    }
    if (i < n && run[i] == '.') {
        ++i;
        while (i < n && is_digit(run[i])) {
            ++i;
            ++digits;
        }
    }
    // Digits on both sides of the point count together, so "1." and ".5" pass while "-" and "." do
    // not.
    if (digits == 0)
        return false;
    if (i < n && (run[i] == 'e' || run[i] == 'E')) {
        ++i;
        if (i < n && (run[i] == '+' || run[i] == '-'))
            ++i;
        const std::size_t exponent_start = i;
        while (i < n && is_digit(run[i]))
            ++i;
        if (i == exponent_start)
            return false;
    }
    return i == n;
}

// For an accepted run that is out of the double range: true when its magnitude is at least 1
// (overflow), false when it is below 1 (underflow).
bool magnitude_at_least_one(std::string_view run) {
    std::size_t i = run[0] == '-' ? 1 : 0;
    long long lead = 0;
    bool found = false;
    std::size_t integer_digits = 0;
    const std::size_t integer_start = i;
    while (i < run.size() && is_digit(run[i])) {
        ++i;
        ++integer_digits;
    }
    for (std::size_t k = integer_start; k < integer_start + integer_digits; ++k) {
        if (run[k] != '0') {
            // The power of ten of the first non-zero digit: 3 for "1200", and -3 for "0.001"
            // through the loop below.
            lead = static_cast<long long>(integer_start + integer_digits - 1 - k);
            found = true;
            break;
        }
    }
    if (i < run.size() && run[i] == '.') {
        ++i;
        long long place = -1;
        for (; i < run.size() && is_digit(run[i]); ++i, --place) {
            if (!found && run[i] != '0') {
                lead = place;
                found = true;
            }
        }
    }
    long long exponent = 0;
    if (i < run.size()) {  // 'e' or 'E'
        ++i;
        bool negative = false;
        if (run[i] == '+' || run[i] == '-')
            negative = run[i++] == '-';
        constexpr long long CAP = 1'000'000'000'000LL;
        // Capping keeps a very long exponent from overflowing: the largest step is 10 times CAP
        // plus 9, well inside long long.
        for (; i < run.size(); ++i)
            exponent = std::min(CAP, exponent * 10 + (run[i] - '0'));
        if (negative)
            exponent = -exponent;
    }
    // "0.001e400" gives -3 + 400 = 397, an overflow; "1000e-400" gives 3 - 400 = -397, an
    // underflow.
    return lead + exponent >= 0;
}

}  // namespace

std::optional<double> json_number_value(std::string_view run) {
    // Needed before from_chars, which would also take words such as "inf" and "nan" or stop
    // quietly before trailing characters.
    if (!is_accepted_number(run))
        return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), number);
    // from_chars leaves the number unchanged in this case and does not tell which end of the range
    // was passed.
    if (error == std::errc::result_out_of_range) {
        number = magnitude_at_least_one(run) ? std::numeric_limits<double>::infinity() : 0.0;
        // Negating 0.0 gives -0.0, so an underflow keeps its sign too.
        return run[0] == '-' ? -number : number;
    }
    if (error != std::errc() || end != run.data() + run.size())
        return std::nullopt;
    return number;
}

}  // namespace tavrel
