// The analytic write amplification of greedy garbage collection under uniform random overwrites, by
// the Lambert-W form, for the figures the benchmarks print beside what they measured.
#pragma once

#include <cmath>

namespace greedy_wa {

// W0(x) for x in [-1/e, 0), by Newton steps.
inline double lambert_w0(double x) {
    double w = x < -0.3 ? -0.5 : x;
    for (int i = 0; i < 100; i++) {
        const double e = std::exp(w), f = w * e - x;
        w -= f / (e * (w + 1));
    }
    return w;
}

// Physical/logical ratio alpha = 1 + spare factor.
inline double of_ratio(double alpha) { return alpha / (alpha + lambert_w0(-alpha * std::exp(-alpha))); }

}  // namespace greedy_wa
