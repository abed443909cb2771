// The least-squares slope of points added one at a time, for benchmarks that report how a figure grows
// (memory per hour, per turn, per key press).
#pragma once

#include <optional>

namespace tolm::testing {

class LeastSquares {
  public:
    void add(double x, double y) {
        n_ += 1;
        sx_ += x;
        sy_ += y;
        sxx_ += x * x;
        sxy_ += x * y;
    }

    // Nothing with fewer than three points or with every point at one x.
    [[nodiscard]] std::optional<double> slope() const {
        const double d = n_ * sxx_ - sx_ * sx_;
        if (n_ < 3 || d <= 0)
            return std::nullopt;
        return (n_ * sxy_ - sx_ * sy_) / d;
    }

  private:
    double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

}  // namespace tolm::testing
