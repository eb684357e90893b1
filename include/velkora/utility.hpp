#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "velkora/export.hpp"
#include "velkora/velkora.hpp"

namespace velkora {

// Draws text at a corner of the image; returns (origin x, baseline y, text width, text height).
VELKORA_EXPORT cv::Rect DrawInfo(const cv::Mat& image, const std::string& text, const Gravity& gravity,
                                 const int& margin, const int& offset_x, const int& offset_y);

// Runs a command through the shell and returns its standard output.
// Throws std::runtime_error when the pipe cannot be opened or reading fails.
VELKORA_EXPORT std::string Exec(const char* cmd);

}  // namespace velkora
