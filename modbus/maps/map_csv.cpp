#include "maps/map_csv.hpp"
