// The immutable robot model that every computation reads, and its construction from a URDF file.
//
// Tree order: link 0 is the root; links are numbered breadth-first from it, and joint j is the joint whose
// child is link j + 1, so J = L − 1 and joint_parent_link[j] <= j. The children of one link have
// consecutive numbers, in the document order of their joints. DOF d is the d-th non-fixed joint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "robot/errors.hpp"
#include "robot/spatial.hpp"
#include "robot/urdf/source_file.hpp"

namespace morvek {

enum class JointKind : std::uint8_t { Revolute = 0, Prismatic = 1, Fixed = 2 };

// One joint as the file gives it. The origin maps child-link coordinates into the parent link at joint
// coordinate 0; the axis is a unit vector in the child link's axes.
struct Joint {
    std::string name;
    Quat origin_rotation;
    Vec3 origin_translation = Vec3::Zero();
    Vec3 axis = Vec3::UnitX();
    JointKind kind = JointKind::Fixed;
    double lower = 0.0;
    double upper = 0.0;
    double velocity_limit = 0.0;
};

// One link's mass properties, in link axes.
struct Link {
    std::string name;
    double mass = 0.0;
    Vec3 com = Vec3::Zero();
    Mat3 inertia_com = Mat3::Zero();  // about the centre of mass
};

// Links joined by fixed joints move as one rigid body, so every pass visits movable joints only. Body 0 is the
// root link with every link fixed to it; body b >= 1 is the child link of DOF b − 1's joint with every link fixed
// to it. A body's frame is the frame of that first link.
struct MovingBody {
    std::uint64_t parent = 0;  // parent body, below b (none for body 0)
    Transform tree;            // the body's frame in its parent body's frame at joint coordinate 0
    Vec3 axis = Vec3::UnitX(); // joint axis, body axes
    JointKind kind = JointKind::Fixed;
    int axis_index = -1;       // k when the axis is exactly ±e_k, else −1
    double axis_sign = 1.0;    // the sign of that axis
    bool aligned = false;      // axis along a coordinate axis and `tree` without rotation, so X turns two axes
    // The body's articulated inertia is zero in every posture, so its joint moves nothing: no link of the body or
    // below it has mass or rotational inertia, or the joints below take all there is (six joints moving one body
    // every way, three a point mass).
    bool articulated_inertia_is_zero = false;
    SpatialInertia inertia;    // every link of the body, body frame
    // When the subtree at this body (mass m_c) joins its parent's composite of mass m_p, bodies taken from the
    // last to the first, with M = m_p + m_c: the centre of mass becomes w_p c_p + w_c c_c with w = m / M
    // (w_p = 1, w_c = 0 when M is 0), and the parallel-axis term has the reduced mass m_p m_c / M. The masses
    // do not depend on the joint coordinates.
    double merge_parent_weight = 1.0;
    double merge_child_weight = 0.0;
    double merge_reduced_mass = 0.0;
    double merge_total_mass = 0.0;
    ArticulatedInertia articulated_inertia;  // `inertia` as a 6 × 6 matrix about the body origin
    // What the pose entries read, after what the dynamics passes read.
    Isometry tree_pose;        // `tree` as a quaternion pose, the form link poses are composed in
    std::uint64_t link = 0;    // the body's first link
};

// Where a link sits in its body: a link's pose is its body's pose times body_T_link.
struct LinkPlacement {
    std::uint64_t body = 0;
    bool merged = false;            // a fixed joint joins the link to a body whose first link it is not
    Transform body_T_link;          // identity for the first link of a body
    Isometry body_T_link_pose;      // the same as a quaternion pose
};

// Names one link of one loaded model.
struct LinkId {
    std::uint64_t model_id = 0;
    std::uint64_t link_index = 0;
    friend bool operator==(const LinkId&, const LinkId&) = default;
};

struct RobotModel {
    std::string name;
    std::vector<Joint> joints;                         // J, tree order
    std::vector<Link> links;                           // L = J + 1, tree order
    std::vector<std::uint64_t> dof_joints;             // N: joint index of DOF d
    std::vector<std::optional<std::uint64_t>> joint_dof;  // J: DOF of joint j, none when fixed
    std::vector<std::uint64_t> joint_parent_link;      // J: parent link of joint j
    std::vector<MovingBody> bodies;                    // N + 1
    std::vector<LinkPlacement> link_placements;        // L
    std::vector<std::uint64_t> merged_links;           // the merged links, tree order
    std::uint64_t model_id = 0;

    std::size_t joint_count() const { return joints.size(); }
    std::size_t link_count() const { return links.size(); }
    std::size_t dof_count() const { return dof_joints.size(); }
    bool owns(const LinkId& id) const { return id.model_id == model_id && id.link_index < links.size(); }
};

// Reads, checks and orders the URDF file at `path`. Fails with Urdf, InvalidModel, UnsupportedJointType or
// InvalidJointAxis; only a successful load draws a model identifier. Running out of memory, in the engine or
// in the XML parser, throws std::bad_alloc. `go_on` is asked whenever a signal interrupts the file's open or
// read (a FIFO without a writer blocks in its open), and every MiB of a long read: see read_urdf_file.
Result<std::shared_ptr<const RobotModel>> load_urdf_model(const std::filesystem::path& path,
                                                          const urdf::SignalCheck& go_on = {});

}  // namespace morvek
