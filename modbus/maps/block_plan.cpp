#include "maps/block_plan.hpp"
