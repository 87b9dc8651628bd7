#include "maps/demo_maps.hpp"
