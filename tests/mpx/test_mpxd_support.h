#pragma once

#include <cmath>

namespace mpxdtest {

constexpr double kRate = 192000.0;
constexpr double kTwoPi = 6.283185307179586;

// Distance of two phases in turns, taken around the circle.
inline double turnDistance(double a, double b) {
    double d = std::fmod(a - b, 1.0);
    if (d < -0.5) {
        d += 1.0;
    }
    if (d > 0.5) {
        d -= 1.0;
    }
    return std::fabs(d);
}

}  // namespace mpxdtest
