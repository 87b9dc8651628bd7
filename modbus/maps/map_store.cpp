#include "maps/map_store.hpp"
