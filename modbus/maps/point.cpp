#include "maps/point.hpp"
