// Medians and quartiles of a run's samples.
#pragma once

#include <algorithm>
#include <vector>

namespace bench
{

// Sorts its own copy of the samples and interpolates between neighbours; an empty vector gives 0,
// and for 10, 20, 30, 40 q 0.25 gives 17.5.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

inline double median(const std::vector<double> &v) { return quantile(v, 0.5); }

} // namespace bench
