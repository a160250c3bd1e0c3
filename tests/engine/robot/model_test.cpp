/*
 * Drives the URDF loader through test::load_text and test::try_load_text on small documents built
 * from string helpers, plus two files on disk. The cases pin the kind and message of each refusal,
 * which fault is reported when several are present, the breadth-first numbering of links, joints
 * and degrees of freedom, and how limits, axes, origins and inertias are converted. Further cases
 * show parsing ignores the C locale and that model identifiers are drawn only by successful loads,
 * stay distinct across threads, and never become zero at counter overflow.
 */
#include "robot/model.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "robot/model_build.hpp"
#include "test_support.hpp"

namespace morvek {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

std::string robot(const std::string& body) { return "<robot name='r'>" + body + "</robot>"; }
std::string link(const std::string& name, const std::string& body = "") {
    return "<link name='" + name + "'>" + body + "</link>";
}
// The inertia string holds six values separated by single spaces, in the order ixx ixy ixz iyy iyz
// izz, defaulting to the identity; origin is raw element text placed before the mass.
std::string inertial(const std::string& mass, const std::string& inertia = "1 0 0 1 0 1",
                     const std::string& origin = "") {
    const std::string names[6] = {"ixx", "ixy", "ixz", "iyy", "iyz", "izz"};
    std::string attributes;
    std::size_t start = 0;
    for (int k = 0; k < 6; ++k) {
        // On the sixth value find returns npos, and substr then takes the rest of the string.
        const std::size_t end = inertia.find(' ', start);
        attributes += " " + names[k] + "='" + inertia.substr(start, end - start) + "'";
        start = end + 1;
    }
    return "<inertial>" + origin + "<mass value='" + mass + "'/><inertia" + attributes + "/></inertial>";
}
std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& body = "") {
    return "<joint name='" + name + "' type='" + type + "'><parent link='" + parent + "'/><child link='" + child +
           "'/>" + body + "</joint>";
}
// Root a and one joint j to link b.
std::string pair(const std::string& type, const std::string& joint_body, const std::string& b_body = "") {
    return robot(link("a") + link("b", b_body) + joint("j", type, "a", "b", joint_body));
}
// Finite ordered position limits and a positive velocity, so revolute joints using it fail only
// for the fault under test.
const std::string kLimit = "<limit lower='-1' upper='1' velocity='1'/>";

TEST(LoadUrdfModel, FailuresCarryTheirKindAndMessage) {
    struct Case {
        std::string urdf;
        ErrorKind kind;
        std::string message;
    };
    // A self-joint makes its only link a child, leaving no root; a link joined only to itself is
    // not a root either, so it stays apart from a's tree and the graph counts as disconnected. The
    // inertia cases show no tolerance: a diagonal of −1e−30 is refused, and ixy = 2 with ixx = iyy
    // = 1 gives the minor 1·1 − 2·2 = −3. Velocity −1e−300 is refused likewise, an axis of length
    // 1e−13 is too short, and a non-numeric mass fails in the reader with kind Urdf.
    const Case cases[] = {
        {robot(link("a") + link("a")), ErrorKind::InvalidModel, "invalid robot model: link names must be unique"},
        {robot(link("a") + link("b") + link("c") + joint("j", "fixed", "a", "b") + joint("j", "fixed", "a", "c")),
         ErrorKind::InvalidModel, "invalid robot model: joint names must be unique"},
        {robot(link("a") + link("b") + joint("j", "fixed", "x", "b")), ErrorKind::InvalidModel,
         "invalid robot model: joint j references a missing parent link"},
        {robot(link("a") + link("b") + joint("j", "fixed", "a", "x")), ErrorKind::InvalidModel,
         "invalid robot model: joint j references a missing child link"},
        {robot(link("a") + link("b") + link("c") + joint("j1", "fixed", "a", "c") + joint("j2", "fixed", "b", "c")),
         ErrorKind::InvalidModel, "invalid robot model: link c is reached more than once"},
        {robot(""), ErrorKind::InvalidModel, "invalid robot model: expected one root link, found 0"},
        {robot(link("a") + link("b")), ErrorKind::InvalidModel, "invalid robot model: expected one root link, found 2"},
        {robot(link("a") + joint("j", "fixed", "a", "a")), ErrorKind::InvalidModel,
         "invalid robot model: expected one root link, found 0"},
        {robot(link("a") + link("b") + joint("j", "fixed", "a", "b") + link("c") + joint("loop", "fixed", "c", "c")),
         ErrorKind::InvalidModel, "invalid robot model: joint graph is disconnected or cyclic"},
        {robot(link("a") + link("b") + link("c") + joint("bc", "fixed", "b", "c") + joint("cb", "fixed", "c", "b")),
         ErrorKind::InvalidModel, "invalid robot model: joint graph is disconnected or cyclic"},
        {pair("fixed", "", inertial("-1")), ErrorKind::InvalidModel,
         "invalid robot model: link b mass must be finite and non-negative"},
        {pair("fixed", "", inertial("inf")), ErrorKind::InvalidModel,
         "invalid robot model: link b mass must be finite and non-negative"},
        {pair("fixed", "", inertial("nan")), ErrorKind::InvalidModel,
         "invalid robot model: link b mass must be finite and non-negative"},
        {pair("fixed", "", inertial("1", "1 0 0 1 0 1", "<origin rpy='0 nan 0'/>")), ErrorKind::InvalidModel,
         "invalid robot model: link b inertial origin must contain only finite values"},
        {pair("fixed", "", inertial("1", "1 0 0 1 0 1", "<origin xyz='-inf 0 0'/>")), ErrorKind::InvalidModel,
         "invalid robot model: link b inertial origin must contain only finite values"},
        {pair("fixed", "", inertial("1", "1 0 0 1 inf 1")), ErrorKind::InvalidModel,
         "invalid robot model: link b inertia must contain only finite values"},
        {pair("fixed", "", inertial("1", "-1e-30 0 0 0 0 0")), ErrorKind::InvalidModel,
         "invalid robot model: link b inertia must be positive semi-definite"},
        {pair("fixed", "", inertial("1", "1 2 0 1 0 1")), ErrorKind::InvalidModel,
         "invalid robot model: link b inertia must be positive semi-definite"},
        {pair("revolute", kLimit + "<mimic joint='other'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j uses an unsupported mimic constraint"},
        {pair("revolute", kLimit + "<origin xyz='0 0 nan'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j origin must contain only finite values"},
        {pair("revolute", "<limit velocity='-1e-300'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j velocity limit must be finite and non-negative"},
        {pair("continuous", "<limit velocity='inf'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j velocity limit must be finite and non-negative"},
        {pair("prismatic", "<limit velocity='nan'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j velocity limit must be finite and non-negative"},
        {pair("revolute", "<limit lower='1' upper='-1' velocity='1'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j position limits must be finite and ordered"},
        {pair("prismatic", "<limit lower='-inf' upper='1' velocity='1'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j position limits must be finite and ordered"},
        {pair("revolute", "<limit lower='0' upper='nan' velocity='1'/>"), ErrorKind::InvalidModel,
         "invalid robot model: joint j position limits must be finite and ordered"},
        {pair("floating", ""), ErrorKind::UnsupportedJointType, "joint j uses unsupported type floating"},
        {pair("planar", ""), ErrorKind::UnsupportedJointType, "joint j uses unsupported type planar"},
        {pair("spherical", ""), ErrorKind::UnsupportedJointType, "joint j uses unsupported type spherical"},
        {pair("revolute", kLimit + "<axis xyz='0 0 0'/>"), ErrorKind::InvalidJointAxis, "joint j has an invalid axis"},
        {pair("continuous", "<axis xyz='1e-13 0 0'/>"), ErrorKind::InvalidJointAxis, "joint j has an invalid axis"},
        {pair("prismatic", "<axis xyz='1 nan 0'/>"), ErrorKind::InvalidJointAxis, "joint j has an invalid axis"},
        {pair("prismatic", "<axis xyz='inf 0 0'/>"), ErrorKind::InvalidJointAxis, "joint j has an invalid axis"},
        {robot("<link name='a'><inertial><mass value='x'/></inertial></link>"), ErrorKind::Urdf,
         "failed to parse URDF: custom: invalid float literal"},
    };
    // Each document must fail with exactly the listed kind and full message.
    for (const Case& c : cases) {
        const auto result = test::try_load_text(c.urdf);
        ASSERT_FALSE(result.ok()) << c.urdf;
        EXPECT_EQ(result.error().kind(), c.kind) << c.urdf;
        EXPECT_EQ(result.error().message(), c.message) << c.urdf;
    }
}

// When a file holds two faults, the one found first in the loading order is reported.
TEST(LoadUrdfModel, FirstFaultInLoadingOrderWins) {
    const std::string bad_mass = inertial("-1");
    const std::string bad_joint = "<limit velocity='-1'/>";
    struct Case {
        std::string urdf;
        std::string message;
    };
    // Where links b and a are both bad, a is reported although written later, because a is the
    // root and models are checked in tree order, not document order; the floating and spherical
    // cases show mimic is checked before type, and type before axis.
    const Case cases[] = {
        // The reader before any model check.
        {robot(link("a") + link("a") + "<material name='m'><color rgba='1'/></material>"), "failed to parse URDF"},
        // Link names before joints.
        {robot(link("a") + link("a") + joint("j", "fixed", "x", "a")), "invalid robot model: link names must be unique"},
        // Tree checks before conversions.
        {robot(link("a", bad_mass) + link("b") + link("c")), "invalid robot model: expected one root link, found 3"},
        // The root link first, then a child link before the joint that leads to it.
        {robot(link("b", bad_mass) + link("a", bad_mass) + joint("j", "revolute", "a", "b", bad_joint)),
         "invalid robot model: link a mass"},
        {pair("revolute", bad_joint, bad_mass), "invalid robot model: link b mass"},
        // Breadth-first order: the sibling's joint before the grandchild link.
        {robot(link("a") + link("b") + link("c", bad_mass) + link("d") + joint("bc", "fixed", "b", "c") +
               joint("ab", "fixed", "a", "b") + joint("ad", "revolute", "a", "d", bad_joint)),
         "invalid robot model: joint ad velocity"},
        // Conversion faults before the reachability check.
        {robot(link("a") + link("b") + joint("ab", "revolute", "a", "b", bad_joint) + link("c") +
               joint("cc", "fixed", "c", "c")),
         "invalid robot model: joint ab velocity"},
        // Within a link: mass, inertial origin, inertia values, definiteness.
        {pair("fixed", "", inertial("-1", "nan 0 0 0 0 0", "<origin xyz='nan 0 0'/>")), "invalid robot model: link b mass"},
        {pair("fixed", "", inertial("1", "-1 0 0 0 0 inf", "<origin xyz='nan 0 0'/>")),
         "invalid robot model: link b inertial origin"},
        {pair("fixed", "", inertial("1", "-1 0 0 0 0 inf")), "invalid robot model: link b inertia must contain"},
        // Within a joint: mimic, origin, type, velocity, position limits, axis.
        {pair("floating", "<mimic joint='x'/><origin xyz='nan 0 0'/>"), "invalid robot model: joint j uses an unsupported mimic"},
        {pair("planar", "<origin xyz='nan 0 0'/>"), "invalid robot model: joint j origin"},
        {pair("revolute", "<limit lower='1' upper='0' velocity='-1'/><axis xyz='0 0 0'/>"),
         "invalid robot model: joint j velocity"},
        {pair("revolute", "<limit lower='1' upper='0' velocity='1'/><axis xyz='0 0 0'/>"),
         "invalid robot model: joint j position limits"},
        {pair("spherical", "<axis xyz='0 0 0'/>"), "joint j uses unsupported type spherical"},
    };
    for (const Case& c : cases) {
        const auto result = test::try_load_text(c.urdf);
        ASSERT_FALSE(result.ok()) << c.urdf;
        // Only a prefix is compared, enough to tell which fault was reported without tying the
        // case to the rest of the text.
        EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message) << c.urdf;
    }
}

TEST(LoadUrdfModel, NumbersLinksAndJointsBreadthFirst) {
    // Joint B→C written before joint A→B, links written C, B, A; A has a second child D after B.
    const auto model = test::load_text(robot(link("C") + link("B") + link("A") + link("D") +
                                             joint("BC", "continuous", "B", "C") + joint("AB", "fixed", "A", "B") +
                                             joint("AD", "prismatic", "A", "D", "<limit velocity='1'/>")));
    ASSERT_TRUE(model);
    ASSERT_EQ(model->link_count(), 4u);
    ASSERT_EQ(model->joint_count(), 3u);
    // Breadth-first from root A: its children B and D in joint order, then B's child C.
    const char* links[] = {"A", "B", "D", "C"};
    // Each joint takes its child link's index minus one: AB → B = 1, AD → D = 2, BC → C = 3.
    const char* joints[] = {"AB", "AD", "BC"};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(model->links[k].name, links[k]);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(model->joints[j].name, joints[j]);
    // Parent link index per joint: A for AB and AD, B for BC.
    EXPECT_EQ(model->joint_parent_link, (std::vector<std::uint64_t>{0, 0, 1}));
    // DOFs skip the fixed joint.
    EXPECT_EQ(model->dof_joints, (std::vector<std::uint64_t>{1, 2}));
    // joint_dof maps each joint to its degree of freedom or to none, and dof_joints maps each
    // degree of freedom back to its joint.
    ASSERT_EQ(model->joint_dof.size(), 3u);
    EXPECT_FALSE(model->joint_dof[0].has_value());
    EXPECT_EQ(model->joint_dof[1], 0u);
    EXPECT_EQ(model->joint_dof[2], 1u);
    EXPECT_EQ(model->joints[0].kind, JointKind::Fixed);
    EXPECT_EQ(model->joints[1].kind, JointKind::Prismatic);
    // A continuous joint loads as JointKind::Revolute.
    EXPECT_EQ(model->joints[2].kind, JointKind::Revolute);
}

TEST(LoadUrdfModel, SingleLinkAndUnnamedRobot) {
    const auto model = test::load_text("<robot>" + link("only") + "</robot>");
    ASSERT_TRUE(model);
    // A robot element without a name gives an empty name.
    EXPECT_EQ(model->name, "");
    EXPECT_EQ(model->link_count(), 1u);
    EXPECT_EQ(model->joint_count(), 0u);
    EXPECT_EQ(model->dof_count(), 0u);
    // A link without an inertial element loads as massless with zero inertia.
    EXPECT_EQ(model->links[0].mass, 0.0);
    EXPECT_EQ(model->links[0].inertia_com, Mat3::Zero());
    // Zero is never handed out as an identifier, as the overflow case below shows.
    EXPECT_NE(model->model_id, 0u);
}

TEST(LoadUrdfModel, JointLimitsByKind) {
    struct Case {
        std::string type;
        std::string body;
        double lower, upper, velocity;
    };
    // Revolute and prismatic limits are checked and stored, and a missing limit element gives 0,
    // 0, 0; effort goes unchecked and −0.0 passes as non-negative. Continuous joints ignore lower
    // and upper, taking ±∞, but keep the velocity. Fixed joints store whatever limits are written,
    // unchecked, and their axis becomes the x unit vector whatever the document says.
    const Case cases[] = {
        {"revolute", "", 0.0, 0.0, 0.0},
        {"revolute", "<limit lower='-2' upper='3' effort='nan' velocity='-0.0'/>", -2.0, 3.0, 0.0},
        {"prismatic", "<limit lower='0.5' upper='0.5' velocity='4'/>", 0.5, 0.5, 4.0},
        {"continuous", "<limit lower='1' upper='-1' velocity='2'/>", -inf, inf, 2.0},
        {"continuous", "", -inf, inf, 0.0},
        {"fixed", "<limit lower='inf' upper='-inf' velocity='-5'/><axis xyz='0 0 0'/>", inf, -inf, -5.0},
        {"fixed", "<axis xyz='nan nan nan'/>", 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const auto model = test::load_text(pair(c.type, c.body));
        ASSERT_TRUE(model) << c.type << c.body;
        const Joint& joint = model->joints[0];
        EXPECT_EQ(joint.lower, c.lower) << c.type << c.body;
        EXPECT_EQ(joint.upper, c.upper) << c.type << c.body;
        EXPECT_EQ(joint.velocity_limit, c.velocity) << c.type << c.body;
        if (c.type == "fixed") {
            EXPECT_EQ(joint.axis, Vec3::UnitX()) << c.body;
        }
    }
    // A fixed joint's velocity limit may be NaN as read.
    const auto fixed = test::load_text(pair("fixed", "<limit velocity='nan'/>"));
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(std::isnan(fixed->joints[0].velocity_limit));
}

TEST(LoadUrdfModel, AxesAreScaledToUnitLength) {
    // Each component of the unit vector along (1, 1, 0).
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        const char* xyz;
        Vec3 axis;
    };
    // 1e300 squared overflows a double, so expecting (r, r, 0) requires the loader to reach unit
    // length without forming that square; (3, 0, −4) has length 5, giving (0.6, 0, −0.8).
    const Case cases[] = {
        {"0 0 2", Vec3(0, 0, 1)},
        {"1e300 1e300 0", Vec3(r, r, 0)},
        {"0 0 1.0000001", Vec3(0, 0, 1)},
        {"3 0 -4", Vec3(0.6, 0, -0.8)},
    };
    for (const Case& c : cases) {
        const auto model = test::load_text(pair("continuous", std::string("<axis xyz='") + c.xyz + "'/>"));
        ASSERT_TRUE(model) << c.xyz;
        EXPECT_TRUE(test::all_near(model->joints[0].axis, c.axis, 1e-15)) << c.xyz;
        EXPECT_NEAR(model->joints[0].axis.norm(), 1.0, 1e-15) << c.xyz;
    }
    // Just above and at the length threshold.
    EXPECT_TRUE(test::try_load_text(pair("continuous", "<axis xyz='0 0 1.000001e-12'/>")).ok());
    // Length exactly 1e−12 is refused, so the bound is strict.
    EXPECT_FALSE(test::try_load_text(pair("continuous", "<axis xyz='0 0 1e-12'/>")).ok());
    EXPECT_FALSE(test::try_load_text(pair("continuous", "<axis xyz='0 0 1e-13'/>")).ok());
}

TEST(LoadUrdfModel, OriginQuaternionsFromRollPitchYaw) {
    // A quarter turn about a unit axis gives the quaternion (axis·sin(π/4), cos(π/4)).
    const double s = std::sin(std::numbers::pi / 4), c = std::cos(std::numbers::pi / 4);
    struct Case {
        const char* rpy;
        Quat expected;
    };
    // Quat is written x, y, z, w, so yaw π/2 gives (0, 0, s, c).
    const Case cases[] = {
        {"0 0 1.5707963267948966", {0, 0, s, c}},
        {"1.5707963267948966 0 0", {s, 0, 0, c}},
        {"0 1.5707963267948966 0", {0, s, 0, c}},
        {"0 0 0", {0, 0, 0, 1}},
    };
    for (const Case& k : cases) {
        const auto model = test::load_text(pair("fixed", std::string("<origin xyz='1 -2 3' rpy='") + k.rpy + "'/>"));
        ASSERT_TRUE(model) << k.rpy;
        const Quat& q = model->joints[0].origin_rotation;
        EXPECT_TRUE(test::all_near(std::array{q.x, q.y, q.z, q.w},
                                   std::array{k.expected.x, k.expected.y, k.expected.z, k.expected.w}, 1e-16))
            << k.rpy;
        // The translation is stored as written, whatever the rotation.
        EXPECT_EQ(model->joints[0].origin_translation, Vec3(1, -2, 3));
    }
    // Roll first, then pitch, then yaw, about fixed axes: R = Rz(y) Ry(p) Rx(r).
    const auto model = test::load_text(pair("fixed", "<origin rpy='0.3 -0.7 1.1'/>"));
    ASSERT_TRUE(model);
    const double r = 0.3, p = -0.7, y = 1.1;
    Mat3 rx, ry, rz;
    rx << 1, 0, 0, 0, std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r);
    ry << std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p);
    rz << std::cos(y), -std::sin(y), 0, std::sin(y), std::cos(y), 0, 0, 0, 1;
    const Mat3 expected = rz * ry * rx;
    const Mat3 actual = model->joints[0].origin_rotation.matrix();
    EXPECT_TRUE(test::all_near(actual.reshaped(), expected.reshaped(), 1e-15));
}

TEST(LoadUrdfModel, DerivedInertias) {
    // Yaw by a quarter turn swaps ixx and iyy; the parallel-axis term moves the inertia to the link origin.
    const auto model = test::load_text(robot(link(
        "a", inertial("2", "1 0 0 2 0 3", "<origin xyz='1 2 0' rpy='0 0 1.5707963267948966'/>"))));
    ASSERT_TRUE(model);
    const Link& a = model->links[0];
    EXPECT_EQ(a.mass, 2.0);
    // The centre of mass is the inertial origin's xyz.
    EXPECT_EQ(a.com, Vec3(1, 2, 0));
    Mat3 com;
    // Rotating diag(1, 2, 3) by the quarter yaw gives diag(2, 1, 3) in the link frame.
    com << 2, 0, 0, 0, 1, 0, 0, 0, 3;
    Mat3 origin;
    // Parallel axis with m = 2, c = (1, 2, 0): m(|c|²·I − c cᵀ) = 2·[[4, −2, 0], [−2, 1, 0], [0,
    // 0, 5]] = [[8, −4, 0], [−4, 2, 0], [0, 0, 10]], plus diag(2, 1, 3).
    origin << 10, -4, 0, -4, 3, 0, 0, 0, 13;
    EXPECT_TRUE(test::all_near(a.inertia_com.reshaped(), com.reshaped(), 1e-15));
    // The body's spatial inertia about the link origin.
    const Mat6 spatial = model->bodies[0].inertia.matrix();
    EXPECT_TRUE(test::all_near(spatial.topLeftCorner<3, 3>().reshaped(), origin.reshaped(), 1e-14));
    // The off-diagonal block is skew(m c) = skew(2, 4, 0).
    EXPECT_TRUE(test::all_near(spatial.topRightCorner<3, 3>().reshaped(), skew(Vec3(2, 4, 0)).reshaped(), 1e-15));

    // Massless links with zero inertia, with a negative-zero mass, and with a singular but semi-definite inertia.
    for (const std::string& body : {inertial("0", "0 0 0 0 0 0"), inertial("-0.0", "0 0 0 0 0 0"),
                                    inertial("1", "1 1 0 1 0 0"), std::string()}) {
        // "1 1 0 1 0 0" is [[1, 1, 0], [1, 1, 0], [0, 0, 0]] with eigenvalues 2, 0, 0, singular
        // but semi-definite.
        EXPECT_TRUE(test::try_load_text(robot(link("a", body))).ok()) << body;
    }
}

TEST(LoadUrdfModel, RealWorldArmLoads) {
    const auto result = load_urdf_model(std::filesystem::path(MORVEK_TEST_DATA_DIR) / "urdf" / "arm.urdf");
    ASSERT_TRUE(result.ok()) << result.error().message();
    const RobotModel& model = *result.value();
    EXPECT_EQ(model.name, "arm");
    const char* links[] = {"world", "base", "upper_arm", "forearm", "hand", "finger"};
    ASSERT_EQ(model.link_count(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(model.links[k].name, links[k]);
    // Joint 0 carries no degree of freedom, and its axis reads as x, the value fixed joints get
    // above.
    EXPECT_EQ(model.dof_joints, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(model.joints[0].axis, Vec3::UnitX());
    EXPECT_TRUE(test::all_near(model.joints[1].axis, Vec3::UnitZ(), 1e-16));
    // Joint 3 has infinite limits, as continuous joints get.
    EXPECT_EQ(model.joints[3].lower, -inf);
    EXPECT_EQ(model.joints[3].upper, inf);
    EXPECT_EQ(model.links[1].mass, 0.0);
}

TEST(LoadUrdfModel, LoadingIgnoresADecimalCommaLocale) {
    const std::string urdf = pair("revolute", "<origin xyz='0.25 -1.5e-1 3.75' rpy='0.5 0 0'/>" + kLimit,
                                  inertial("1.25", "0.5 0 0 0.5 0 0.5", "<origin xyz='0.5 0 0'/>"));
    const auto reference = test::load_text(urdf);
    ASSERT_TRUE(reference);
    // setlocale's returned text may be overwritten by the next call, so the name is copied before
    // switching.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // A failed setlocale changes nothing, so skipping here leaves the locale as it was.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not available";
    const auto result = test::try_load_text(urdf);
    // Restored before any assertion, since a failed ASSERT returns at once and would otherwise
    // leave the comma locale in place for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(result.ok()) << result.error().message();
    const RobotModel& model = *result.value();
    // Under a decimal-comma locale a locale-following parser would read "0.25" only up to the dot;
    // the values must equal the C-locale reference exactly.
    EXPECT_EQ(model.joints[0].origin_translation, Vec3(0.25, -0.15, 3.75));
    EXPECT_EQ(model.joints[0].origin_translation, reference->joints[0].origin_translation);
    EXPECT_EQ(model.links[1].mass, 1.25);
    EXPECT_EQ(model.links[1].com, reference->links[1].com);
    EXPECT_EQ(model.links[1].inertia_com, reference->links[1].inertia_com);
}

TEST(LoadUrdfModel, OnlySuccessfulLoadsDrawAnIdentifier) {
    const std::string good = robot(link("a"));
    const auto first = test::load_text(good);
    ASSERT_FALSE(test::try_load_text(robot(link("a") + link("a"))).ok());
    ASSERT_FALSE(test::try_load_text("<robot").ok());
    const auto second = test::load_text(good);
    ASSERT_TRUE(first && second);
    // Neither the model-check refusal nor the reader failure drew an identifier, so the next
    // success takes first + 1; this holds only if nothing else loads in between.
    EXPECT_EQ(second->model_id, first->model_id + 1);
}

TEST(LoadUrdfModel, ConcurrentLoadsGetDistinctIdentifiers) {
    const std::string urdf = pair("revolute", kLimit);
    constexpr int kThreads = 4, kLoads = 25;
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kLoads; ++k) {
                const auto model = build_model_from_urdf_text(urdf);
                // A failed build records 0, which the final check catches.
                ids[t].push_back(model.ok() ? model.value()->model_id : 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::uint64_t> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    // kThreads · kLoads = 100 distinct values mean no two loads shared an identifier.
    EXPECT_EQ(distinct.size(), std::size_t{kThreads * kLoads});
    EXPECT_FALSE(distinct.contains(0));
}

TEST(LoadUrdfModel, IdentifierCounterOverflowIsAnInternalFailure) {
    // Starts at the largest value to drive the counter through its wrap.
    std::atomic<std::uint64_t> counter{std::numeric_limits<std::uint64_t>::max()};
    // The draw hands out the value it fetched and advances the counter, which wraps to 0.
    EXPECT_EQ(draw_model_id(counter), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(counter.load(), 0u);
    try {
        // Fetching 0 must throw InternalFailure instead of returning it; if nothing is thrown the
        // case fails.
        draw_model_id(counter);
        ADD_FAILURE() << "a fetched 0 must not become an identifier";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.text(), "robot model identifier overflow");
    }
    std::atomic<std::uint64_t> fresh{1};
    // A counter at 1 yields 1, then 2.
    EXPECT_EQ(draw_model_id(fresh), 1u);
    EXPECT_EQ(draw_model_id(fresh), 2u);
}

}  // namespace
}  // namespace morvek
