// The 3D look-up's table layout, shared by its row kernels and the filter
// class that holds the table.
#pragma once

namespace xkv {

// The table has 18 positions per axis; Run uses the first 16 (channel values
// 0, 17, ..., 255), the last two are only stored and read back.
constexpr int kLutPositions = 18;
constexpr int kLutComponents = 3;
constexpr int kLutEntries = kLutPositions * kLutPositions * kLutPositions * kLutComponents;

}  // namespace xkv
