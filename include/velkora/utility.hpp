#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "velkora/export.hpp"
#include "velkora/velkora.hpp"

namespace velkora {

// Draws text in white at a corner of the image (into the pixels that the header shares) and returns
// (origin x, baseline y, text width, text height).
VELKORA_EXPORT cv::Rect DrawInfo(const cv::Mat& image, const std::string& text, const Gravity& gravity,
                                 const int& margin, const int& offset_x, const int& offset_y);

// Runs a command through the shell and returns its standard output (each piece of up to 127
// characters up to its first zero byte). The exit status is not reported. It returns when the
// output ends, so a background child that keeps the output open keeps it waiting.
// Throws std::runtime_error when cmd is null, the pipe cannot be opened or reading fails.
VELKORA_EXPORT std::string Exec(const char* cmd);

}  // namespace velkora
