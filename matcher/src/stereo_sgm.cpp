#include "sgm/stereo_sgm.hpp"
