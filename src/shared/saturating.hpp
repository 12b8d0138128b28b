#pragma once
// Counters that stop at their type's largest value instead of wrapping.
#include <limits>

namespace tovrel::shared {

template <class T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

}  // namespace tovrel::shared
