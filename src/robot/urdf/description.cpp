/*
 * Maps each joint type to the text its `type` attribute carries in a URDF document.
 */
#include "robot/urdf/description.hpp"

namespace morvek::urdf {

const char* joint_type_name(JointType type) {
    switch (type) {
        case JointType::Revolute: return "revolute";
        case JointType::Continuous: return "continuous";
        case JointType::Prismatic: return "prismatic";
        case JointType::Fixed: return "fixed";
        case JointType::Floating: return "floating";
        case JointType::Planar: return "planar";
        case JointType::Spherical: return "spherical";
    }
    // Reached only for a value outside the seven enumerators, such as one cast from an integer; it
    // reads as fixed.
    return "fixed";
}

}  // namespace morvek::urdf
