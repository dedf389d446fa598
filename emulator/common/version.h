// What the emulator tells clients about itself (GetVersionInfo).
#pragma once

namespace emulator {

inline constexpr const char* kProductName = "Orvalith Emulator";
inline constexpr const char* kVersionName = "0.1.0";
// major * 10000 + minor * 100 + patch
inline constexpr int kVersionNumber = 100;

}  // namespace emulator
