// Checks shared by the LoRA adapter paths of both LLaMA runtimes, independent of the tensor library:
// they see rows as floats, through the caller's row reader.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// The largest Euclidean norm of `rows` float rows of `cols` values, `row_stride` bytes apart (NaN or
// infinity if a value is not finite; the squares of floats summed in double cannot overflow).
inline double lora_max_row_norm(const void * data, int64_t rows, int64_t cols, size_t row_stride) {
    double worst = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const float * row = (const float *)((const char *)data + (size_t)r * row_stride);
        double sq = 0;
        for (int64_t i = 0; i < cols; ++i) sq += (double)row[i] * (double)row[i];
        if (std::isnan(sq)) return sq;
        worst = std::max(worst, sq);
    }
    return std::sqrt(worst);
}

// Whether every value of `rows` rows of `cols` values, each read as floats by `read_row(j, out)`, is
// finite and at most half the float range in magnitude: with a product below a quarter of it the sum
// is finite.
template <class ReadRow>
bool lora_rows_bounded(int64_t rows, int64_t cols, ReadRow read_row) {
    std::vector<float> row((size_t)cols);
    for (int64_t j = 0; j < rows; ++j) {
        read_row(j, row.data());
        for (float v : row) {
            if (!(std::fabs(v) <= FLT_MAX / 2)) return false;
        }
    }
    return true;
}
