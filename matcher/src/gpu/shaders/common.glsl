// Shared by the matcher's compute shaders: the per-frame constants and the
// pixel access. All arithmetic is integer, so that every device computes the
// same values as the CPU engines.

layout(push_constant) uniform Constants {
  int width;
  int height;
  int disparities;
  int input_bits;         // 8 or 16
  int census_kind;        // 0: every neighbour against the centre; 1: centre-symmetric pairs
  int intensity_weight;
  int P1;
  int paths;
  int subpixel;           // 1: 16-bit output with 4 fraction bits
  int lr_max_diff;        // < 0: no left-right check
  int output_bits;        // 8 or 16
  int right_offset;       // first word of the right image in the image buffer
  int census_bits;        // 62 or 31, also the largest matching cost
} pc;

// Both input images, rows packed, 4 pixels (8-bit) or 2 pixels (16-bit) a word.
uint load_pixel(uint base, uint index) {
  if (pc.input_bits == 16) {
    return (images[base + (index >> 1)] >> ((index & 1u) * 16u)) & 0xFFFFu;
  }
  return (images[base + (index >> 2)] >> ((index & 3u) * 8u)) & 0xFFu;
}

// A pixel in the 8-bit units of the intensity term.
uint intensity8(uint value) { return pc.input_bits == 16 ? value >> 8 : value; }

const uint INVALID_MARK = 0xFFFFu;
const uint NO_CANDIDATE = 0xFFFFFFFFu;
