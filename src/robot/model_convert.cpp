/*
 * Turns parsed URDF link and joint descriptions into the model's Link and Joint records, checking
 * each value before anything is stored. convert_link and convert_joint each return a Result that
 * stops at the first failed check. rpy_quaternion gives both converters their orientations, and
 * unit_axis gives convert_joint its axis.
 */
#include "robot/model_convert.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "robot/checks.hpp"
#include "robot/inertia_check.hpp"

namespace morvek {
namespace {

// Every model-check failure in this file goes through here, so each message names its link or
// joint the same way.
EngineError invalid(std::string text) { return errors::InvalidModel{std::move(text)}; }

bool origin_finite(const urdf::Origin& origin) { return all_finite(origin.xyz) && all_finite(origin.rpy); }

Vec3 vec(const urdf::Triple& values) { return Vec3(values[0], values[1], values[2]); }

}  // namespace

// The roll, pitch and yaw half-angle sines and cosines are multiplied out into (x, y, z, w). For
// example, rpy (0, 0, π) gives sy = 1 and cy = 0, so the result is (0, 0, 1, 0), a half turn about
// z.
Quat rpy_quaternion(const urdf::Triple& rpy) {
    const double sr = std::sin(rpy[0] / 2.0), cr = std::cos(rpy[0] / 2.0);
    const double sp = std::sin(rpy[1] / 2.0), cp = std::cos(rpy[1] / 2.0);
    const double sy = std::sin(rpy[2] / 2.0), cy = std::cos(rpy[2] / 2.0);
    return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy};
}

std::optional<Vec3> unit_axis(const urdf::Triple& axis) {
    if (!all_finite(axis)) return std::nullopt;
    // Dividing by the largest absolute component m keeps every scaled component in [−1, 1], so the
    // norm n lies in [1, √3].
    const double m = std::max({std::abs(axis[0]), std::abs(axis[1]), std::abs(axis[2])});
    if (m == 0.0) return std::nullopt;
    const Vec3 scaled = vec(axis) / m;
    const double n = scaled.norm();
    // Since m·n is the true length, this refuses lengths up to 1e-12 without computing m·n. For
    // example, (0, 3, 4) gives m = 4, scaled (0, 0.75, 1), n = 1.25 and the unit axis (0, 0.6,
    // 0.8).
    if (m <= 1e-12 / n) return std::nullopt;
    return Vec3(scaled / n);
}

Result<Link> convert_link(const urdf::LinkDescription& link) {
    // A missing inertial element falls back to a default-built Inertial, which then passes the
    // same checks as a given one.
    const urdf::Inertial inertial = link.inertial.value_or(urdf::Inertial{});
    if (!std::isfinite(inertial.mass) || inertial.mass < 0.0) {
        return invalid("link " + link.name + " mass must be finite and non-negative");
    }
    if (!origin_finite(inertial.origin)) {
        return invalid("link " + link.name + " inertial origin must contain only finite values");
    }
    const double values[] = {inertial.ixx, inertial.ixy, inertial.ixz, inertial.iyy, inertial.iyz, inertial.izz};
    if (!all_finite(values)) return invalid("link " + link.name + " inertia must contain only finite values");
    Mat3 inertia;
    inertia << inertial.ixx, inertial.ixy, inertial.ixz,  //
        inertial.ixy, inertial.iyy, inertial.iyz,         //
        inertial.ixz, inertial.iyz, inertial.izz;
    if (!is_positive_semidefinite(inertia)) {
        return invalid("link " + link.name + " inertia must be positive semi-definite");
    }

    Link out;
    out.name = link.name;
    out.mass = inertial.mass;
    out.com = vec(inertial.origin.xyz);
    // The six values describe the inertia in the inertial origin's rotated axes, so they are
    // turned into link axes before storing.
    const Mat3 rotation = rpy_quaternion(inertial.origin.rpy).matrix();
    out.inertia_com = rotation * inertia * rotation.transpose();
    return out;
}

Result<Joint> convert_joint(const urdf::JointDescription& joint) {
    using urdf::JointType;
    if (joint.has_mimic) return invalid("joint " + joint.name + " uses an unsupported mimic constraint");
    if (!origin_finite(joint.origin)) return invalid("joint " + joint.name + " origin must contain only finite values");

    Joint out;
    out.name = joint.name;
    out.lower = joint.limit.lower;
    out.upper = joint.limit.upper;
    out.velocity_limit = joint.limit.velocity;
    // Each JointType enumerator is handled, so out.kind and out.axis are set for every joint that
    // is accepted.
    switch (joint.type) {
        case JointType::Revolute:
        case JointType::Continuous:
        case JointType::Prismatic: {
            // The velocity limit is checked before the position limits, so a joint with both
            // faults reports its velocity limit.
            const double velocity = joint.limit.velocity;
            if (!std::isfinite(velocity) || velocity < 0.0) {
                return invalid("joint " + joint.name + " velocity limit must be finite and non-negative");
            }
            if (joint.type == JointType::Continuous) {
                out.lower = -std::numeric_limits<double>::infinity();
                out.upper = std::numeric_limits<double>::infinity();
            } else if (!std::isfinite(out.lower) || !std::isfinite(out.upper) || !(out.lower <= out.upper)) {
                return invalid("joint " + joint.name + " position limits must be finite and ordered");
            }
            out.kind = joint.type == JointType::Prismatic ? JointKind::Prismatic : JointKind::Revolute;
            const std::optional<Vec3> axis = unit_axis(joint.axis);
            if (!axis) return errors::InvalidJointAxis{joint.name};
            out.axis = *axis;
            break;
        }
        case JointType::Fixed:
            out.kind = JointKind::Fixed;
            out.axis = Vec3::UnitX();
            break;
        case JointType::Floating:
        case JointType::Planar:
        case JointType::Spherical:
            return errors::UnsupportedJointType{joint.name, urdf::joint_type_name(joint.type)};
    }
    // The origin is written only after the joint's type and axis have been accepted.
    out.origin_translation = vec(joint.origin.xyz);
    out.origin_rotation = rpy_quaternion(joint.origin.rpy);
    return out;
}

}  // namespace morvek
