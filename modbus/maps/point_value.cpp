#include "maps/point_value.hpp"
