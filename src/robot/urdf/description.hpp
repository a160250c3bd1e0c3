// The robot description that the URDF reader produces: the parts of a URDF document that the model is built
// from, as read, before any model check. Visuals, collisions and materials are checked by the reader but are
// not kept, since nothing downstream uses them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace morvek::urdf {

using Triple = std::array<double, 3>;

// An `origin` element: translation xyz and fixed-axis roll, pitch, yaw.
struct Origin {
    Triple xyz{0.0, 0.0, 0.0};
    Triple rpy{0.0, 0.0, 0.0};
};

// An `inertial` element; the inertia is about the centre of mass, in the axes of `origin`.
struct Inertial {
    Origin origin;
    double mass = 0.0;
    double ixx = 0.0, ixy = 0.0, ixz = 0.0, iyy = 0.0, iyz = 0.0, izz = 0.0;
};

struct LinkDescription {
    std::string name;
    std::optional<Inertial> inertial;
};

// The `type` attribute of a joint, every value the reader accepts.
enum class JointType { Revolute, Continuous, Prismatic, Fixed, Floating, Planar, Spherical };

// The `type` text of a joint type ("revolute", ...).
const char* joint_type_name(JointType type);

// A `limit` element; an absent element reads as all zeros.
struct Limit {
    double lower = 0.0;
    double upper = 0.0;
    double effort = 0.0;
    double velocity = 0.0;
};

struct JointDescription {
    std::string name;
    JointType type = JointType::Fixed;
    Origin origin;
    std::string parent;
    std::string child;
    Triple axis{1.0, 0.0, 0.0};
    Limit limit;
    bool has_mimic = false;
};

// Links and joints in document order.
struct RobotDescription {
    std::string name;
    std::vector<LinkDescription> links;
    std::vector<JointDescription> joints;
};

}  // namespace morvek::urdf
