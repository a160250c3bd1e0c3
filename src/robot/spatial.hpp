// The spatial vocabulary every computation speaks (spatial/): vectors and quaternions, motions and forces, rigid
// transforms and spatial inertias.
#pragma once

#include "robot/spatial/inertia.hpp"
#include "robot/spatial/motion.hpp"
#include "robot/spatial/transform.hpp"
#include "robot/spatial/vectors.hpp"
