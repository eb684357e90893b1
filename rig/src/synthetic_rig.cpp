#include "rig/synthetic_rig.hpp"
