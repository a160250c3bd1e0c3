/*
 * Tests read_urdf, which parses URDF text into a RobotDescription or returns an Error of kind
 * Urdf. Small helpers wrap fragments into a complete robot document. read_failure reduces each
 * result to the error message, or to "(read)" on success, so each table row pairs a document with
 * the exact text expected. The tests cover XML syntax errors with their line and column,
 * structural errors prefixed "custom:", which failure wins when several are present, defaults for
 * absent fields, elements skipped unread, and allocator failure throwing.
 */
#include "robot/urdf/reader.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <new>
#include <string>

namespace morvek::urdf {
namespace {

// Link 'a', used as the parent in kParentChild and by the joint helper.
const std::string kLink = "<link name='a'/>";
// A complete inertia with all six components, so a case can leave out exactly one other element
// and get one failure.
const std::string kInertia = "<inertia ixx='1' ixy='0' ixz='0' iyy='1' iyz='0' izz='1'/>";
// The minimal parent and child naming the two links that joint() declares.
const std::string kParentChild = "<parent link='a'/><child link='b'/>";

std::string robot(const std::string& body) { return "<robot name='r'>" + body + "</robot>"; }
// Body and type are spliced in unescaped, so a type string can close its quote and add attributes;
// one case uses this to show an unknown attribute still reads.
std::string joint(const std::string& body, const std::string& type = "revolute") {
    return robot(kLink + "<link name='b'/><joint name='j' type='" + type + "'>" + body + "</joint>");
}
std::string inertial(const std::string& body) { return robot("<link name='a'><inertial>" + body + "</inertial></link>"); }
std::string geometry(const std::string& shape) {
    return robot("<link name='a'><visual><geometry>" + shape + "</geometry></visual></link>");
}

// On failure this also checks the error kind, so every table row checks it without repeating the
// check.
std::string read_failure(const std::string& text) {
    const Result<RobotDescription> result = read_urdf(text);
    if (result.ok()) return "(read)";
    EXPECT_EQ(result.error().kind(), ErrorKind::Urdf);
    return result.error().message();
}

struct Case {
    std::string text;
    std::string message;
};

TEST(UrdfReader, DocumentsThatAreNotWellFormed) {
    // The literal holds an embedded NUL. Taking sizeof minus one keeps that NUL and drops only the
    // terminator, so the parser sees the NUL inside the name.
    static constexpr char kWithNul[] = "<robot>\n <link name='a\0'/></robot>";
    // The first and second error cases differ only in the bytes before the tag, two spaces or two
    // two-byte UTF-8 characters, yet report the same column 20, so columns count characters. In
    // the next case the byte-order mark adds no column: '1' of "<robot x=1/>" sits at column 10.
    const Case cases[] = {
        {"", "failed to parse URDF: No elements found"},
        {"<?xml version='1.0'?>\n<!-- nothing -->\n", "failed to parse URDF: No elements found"},
        {"<robot><link name='a'></robot>", "failed to parse URDF: Elements not properly nested"},
        {"<robot><link name='a'>", "failed to parse URDF: Elements not properly nested"},
        {"<robot>\n  <link name='a' x=1/>\n</robot>",
         "failed to parse URDF: Parse error; Line: 2, Column: 20, Reason: Error parsing element attribute"},
        {"<robot>\n\xC3\xA9\xC3\xA9<link name='a' x=1/>\n</robot>",
         "failed to parse URDF: Parse error; Line: 2, Column: 20, Reason: Error parsing element attribute"},
        {"\xEF\xBB\xBF<robot x=1/>", "failed to parse URDF: Parse error; Line: 1, Column: 10, Reason: Error parsing element attribute"},
        {"<robot/>\n<robot/>", "failed to parse URDF: Parse error; Line: 2, Column: 1, Reason: junk after document element"},
        {std::string(kWithNul, sizeof kWithNul - 1),
         "failed to parse URDF: Parse error; Line: 2, Column: 15, Reason: invalid character"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text;
}

TEST(UrdfReader, StructuralFailuresAreCustomTexts) {
    const std::string inertia_without_izz = "<inertia ixx='1' ixy='0' ixz='0' iyy='1' iyz='0'/>";
    // The "(read)" row uses the helper's unescaped type to add an attribute, showing that an
    // unknown attribute is accepted.
    const Case cases[] = {
        // Required attributes and elements.
        {robot("<link/>"), "missing field `name`"},
        {robot(kLink + "<link name='b'/><joint type='fixed'>" + kParentChild + "</joint>"), "missing field `name`"},
        {joint(kParentChild, "fixed' bogus='"), "(read)"},
        {robot(kLink + "<link name='b'/><joint name='j'>" + kParentChild + "</joint>"), "missing field `type`"},
        {joint("<child link='b'/>"), "missing field `parent`"},
        {joint("<parent link='a'/>"), "missing field `child`"},
        {joint("<parent/><child link='b'/>"), "missing field `link`"},
        {joint(kParentChild + "<axis/>"), "missing field `xyz`"},
        {joint(kParentChild + "<limit lower='0' upper='1' effort='1'/>"), "missing field `velocity`"},
        {joint(kParentChild + "<mimic multiplier='2'/>"), "missing field `joint`"},
        {joint(kParentChild + "<safety_controller k_position='1'/>"), "missing field `k_velocity`"},
        {inertial(kInertia), "missing field `mass`"},
        {inertial("<mass value='1'/>"), "missing field `inertia`"},
        {inertial("<mass/>" + kInertia), "missing field `value`"},
        {inertial("<mass value='1'/>" + inertia_without_izz), "missing field `izz`"},
        {inertial("<mass value='1'/><inertia/>"), "missing field `ixx`"},
        {robot("<link name='a'><visual/></link>"), "missing field `geometry`"},
        {robot("<link name='a'><collision><origin/></collision></link>"), "missing field `geometry`"},
        {geometry("<box/>"), "missing field `size`"},
        {geometry("<cylinder radius='1'/>"), "missing field `length`"},
        {geometry("<capsule length='1'/>"), "missing field `radius`"},
        {geometry("<sphere/>"), "missing field `radius`"},
        {geometry("<mesh scale='1 1 1'/>"), "missing field `filename`"},
        {robot(kLink + "<material/>"), "missing field `name`"},
        {robot(kLink + "<material name='m'><color/></material>"), "missing field `rgba`"},
        {robot(kLink + "<material name='m'><texture/></material>"), "missing field `filename`"},
        {robot("<link name='a'><visual><geometry><sphere radius='1'/></geometry><material/></visual></link>"),
         "missing field `name`"},
        // Fields given twice.
        {robot("<link name='a' name='b'/>"), "duplicate field `name`"},
        {joint(kParentChild + "<origin/><origin/>"), "duplicate field `origin`"},
        {joint(kParentChild + "<parent link='a'/>"), "duplicate field `parent`"},
        {joint(kParentChild + "<limit velocity='1'/><limit velocity='1'/>"), "duplicate field `limit`"},
        {joint(kParentChild + "<origin xyz='0 0 0' xyz='1 1 1'/>"), "duplicate field `xyz`"},
        {joint(kParentChild + "<limit velocity='1' velocity='2'/>"), "duplicate field `velocity`"},
        {inertial("<mass value='1'/><mass value='1'/>" + kInertia), "duplicate field `mass`"},
        {robot("<link name='a'><inertial><mass value='1'/>" + kInertia + "</inertial><inertial/></link>"),
         "duplicate field `inertial`"},
        {geometry("<sphere radius='1' radius='2'/>"), "duplicate field `radius`"},
        // Unknown names.
        {joint(kParentChild, "Revolute"),
         "unknown variant `Revolute`, expected one of `revolute`, `continuous`, `prismatic`, `fixed`, `floating`, "
         "`planar`, `spherical`"},
        {joint(kParentChild, ""),
         "unknown variant ``, expected one of `revolute`, `continuous`, `prismatic`, `fixed`, `floating`, "
         "`planar`, `spherical`"},
        {geometry("<cone radius='1'/>"),
         "unknown variant `cone`, expected one of `box`, `cylinder`, `capsule`, `sphere`, `mesh`"},
        // Numbers and vectors.
        {inertial("<mass value='heavy'/>" + kInertia), "invalid float literal"},
        {inertial("<mass value='1,5'/>" + kInertia), "invalid float literal"},
        {inertial("<mass value=''/>" + kInertia), "cannot parse float from empty string"},
        {inertial("<mass value='  '/>" + kInertia), "cannot parse float from empty string"},
        {joint(kParentChild + "<limit velocity='fast'/>"), "invalid float literal"},
        {joint(kParentChild + "<dynamics damping='x'/>"), "invalid float literal"},
        {joint(kParentChild + "<origin xyz='1 2'/>"), "Wrong vector element count, expected 3 found 2 for [1 2]"},
        {joint(kParentChild + "<axis xyz=' 0 0 1 1'/>"),
         "Wrong vector element count, expected 3 found 4 for [ 0 0 1 1]"},
        {geometry("<box size='1 1'/>"), "Wrong vector element count, expected 3 found 2 for [1 1]"},
        {robot(kLink + "<material name='m'><color rgba='1 0 0'/></material>"),
         "Wrong vector element count, expected 4 found 3 for [1 0 0]"},
    };
    for (const Case& c : cases) {
        // Structural messages all share the prefix "failed to parse URDF: custom: ", added here.
        // "(read)" rows are compared unprefixed because read_failure returns that marker on
        // success.
        const std::string expected = c.message == "(read)" ? c.message : "failed to parse URDF: custom: " + c.message;
        EXPECT_EQ(read_failure(c.text), expected) << c.text;
    }
}

// Which failure is reported when a document holds two: groups are read links, joints, materials; inside a
// link visuals and inertials in document order, then collisions; attributes before children; a missing field
// only once the element is read.
TEST(UrdfReader, RegroupingDecidesWhichFailureIsReported) {
    // Each fragment holds exactly one fault, so the reported message shows which of two faults the
    // reader reaches first.
    const std::string bad_joint = "<joint name='j' type='bogus'><parent link='a'/><child link='b'/></joint>";
    const std::string bad_link = "<link name='b'><inertial><mass value='x'/>" + kInertia + "</inertial></link>";
    const std::string bad_visual = "<visual><geometry><sphere/></geometry></visual>";
    const std::string bad_inertial = "<inertial><mass value='1'/></inertial>";
    const std::string bad_collision = "<collision><geometry><box size='1'/></geometry></collision>";
    // In the first row the joint comes first in the text, yet link b's bad mass is reported,
    // because links are read before joints. The rows with a nameless or typeless joint show that a
    // missing field is reported only after the element's other attributes and children are read.
    const Case cases[] = {
        {robot(bad_joint + kLink + bad_link), "invalid float literal"},
        {robot("<material/>" + kLink + "<link name='b'/>" + bad_joint), "unknown variant `bogus`"},
        {robot("<link name='a'>" + bad_visual + bad_inertial + "</link>"), "missing field `radius`"},
        {robot("<link name='a'>" + bad_inertial + bad_visual + "</link>"), "missing field `inertia`"},
        {robot("<link name='a'>" + bad_collision + bad_visual + "</link>"), "missing field `radius`"},
        {robot("<link>" + bad_inertial + "</link>"), "missing field `inertia`"},
        {robot("<link name='a'><visual><geometry><sphere/></geometry><geometry/></visual></link>"),
         "missing field `radius`"},
        {robot("<link name='a'><visual><geometry/><geometry><sphere/></geometry></visual></link>"),
         "invalid type: empty element, expected one of `box`, `cylinder`, `capsule`, `sphere`, `mesh`"},
        {robot(kLink + "<link name='b'/><joint type='bogus'/>"), "unknown variant `bogus`"},
        {robot(kLink + "<link name='b'/><joint><origin xyz='1'/></joint>"), "Wrong vector element count"},
        {robot(kLink + "<link name='b'/><joint/>"), "missing field `name`"},
        {robot(kLink + "<link name='b'/><joint name='j'/>"), "missing field `type`"},
    };
    for (const Case& c : cases) {
        const std::string message = read_failure(c.text);
        const std::string expected = "failed to parse URDF: custom: " + c.message;
        // Only a prefix is compared, because some messages go on past the part given here, such as
        // the list of expected variants.
        EXPECT_EQ(message.substr(0, expected.size()), expected) << c.text;
    }
}

TEST(UrdfReader, ReadsFieldsAndDefaults) {
    // Links and joints are interleaved, and j2 lists its child before its parent, so the checks
    // below show grouping and that child order inside a joint does not matter.
    const std::string text = robot(
        "<joint name='j1' type='continuous'><origin xyz='1 2 3' rpy='0.1 0.2 0.3'/><parent link='a'/>"
        "<child link='b'/><axis xyz='0 1 0'/><limit velocity=' 2.5 ' effort='1'/><mimic joint='j0'/></joint>"
        "<link name='b'/><joint name='j2' type='prismatic'><child link='c'/><parent link='b'/></joint>"
        "<link name='a'><inertial><mass value='2'/>" + kInertia + "</inertial></link>"
        "<link name='c'><inertial><origin xyz='0 0 1'/><mass value='1'/>" + kInertia + "</inertial></link>");
    const Result<RobotDescription> result = read_urdf(text);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const RobotDescription& d = result.value();
    EXPECT_EQ(d.name, "r");
    // Within the links group the document order b, a, c is kept.
    ASSERT_EQ(d.links.size(), 3u);
    EXPECT_EQ(d.links[0].name, "b");
    EXPECT_FALSE(d.links[0].inertial.has_value());
    EXPECT_EQ(d.links[1].name, "a");
    ASSERT_TRUE(d.links[1].inertial.has_value());
    EXPECT_EQ(d.links[1].inertial->mass, 2.0);
    // An inertial without an origin gets zero translation.
    EXPECT_EQ(d.links[1].inertial->origin.xyz, (Triple{0, 0, 0}));
    EXPECT_EQ(d.links[2].inertial->origin.xyz, (Triple{0, 0, 1}));
    EXPECT_EQ(d.links[2].inertial->origin.rpy, (Triple{0, 0, 0}));
    ASSERT_EQ(d.joints.size(), 2u);
    const JointDescription& j1 = d.joints[0];
    EXPECT_EQ(j1.name, "j1");
    EXPECT_EQ(j1.type, JointType::Continuous);
    EXPECT_EQ(j1.origin.xyz, (Triple{1, 2, 3}));
    EXPECT_EQ(j1.origin.rpy, (Triple{0.1, 0.2, 0.3}));
    EXPECT_EQ(j1.parent, "a");
    EXPECT_EQ(j1.child, "b");
    EXPECT_EQ(j1.axis, (Triple{0, 1, 0}));
    // Spaces around a number are accepted inside an attribute.
    EXPECT_EQ(j1.limit.velocity, 2.5);
    // A limit that omits lower leaves it at zero.
    EXPECT_EQ(j1.limit.lower, 0.0);
    EXPECT_TRUE(j1.has_mimic);
    const JointDescription& j2 = d.joints[1];
    EXPECT_EQ(j2.type, JointType::Prismatic);
    // A joint without an axis gets the x unit axis.
    EXPECT_EQ(j2.axis, (Triple{1, 0, 0}));
    EXPECT_EQ(j2.origin.xyz, (Triple{0, 0, 0}));
    // A joint without a limit gets zero velocity.
    EXPECT_EQ(j2.limit.velocity, 0.0);
    EXPECT_FALSE(j2.has_mimic);
}

// Children of the root other than links, joints and materials, and children of a link other than visuals,
// inertials and collisions, are not read at all, whatever they hold; nor is the root element's name checked.
// A byte-order mark and an XML declaration may precede the root.
TEST(UrdfReader, DropsOtherElementsUnread) {
    // Each skipped element holds something that would fail if it were read, so a successful read
    // proves it was never read.
    const std::string text =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<model>text<?pi x?><!-- c --><transmission><joint name='x' type='bogus'/></transmission>"
        "<gazebo reference='a'><origin xyz='not a vector'/></gazebo><sensor><link/></sensor>"
        "<ros2_control name='c'><joint name='j'><limit/></joint></ros2_control>"
        "<link name='a'><sensor><mass value='x'/></sensor><self_collision_checking><geometry/>"
        "</self_collision_checking></link></model>";
    const Result<RobotDescription> result = read_urdf(text);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // A root without a name attribute yields an empty name, and the root tag 'model' is accepted.
    EXPECT_EQ(result.value().name, "");
    ASSERT_EQ(result.value().links.size(), 1u);
    EXPECT_TRUE(result.value().joints.empty());
}

// The parser out of memory is no parse error of the file: it throws, as the engine's own allocations do.
TEST(UrdfReader, ParserOutOfMemoryThrows) {
    std::string links;
    for (int i = 0; i < 2000; ++i) links += "<link name='l" + std::to_string(i) + "'/>";
    const std::string text = robot(links);  // far more nodes than the document's own first page holds
    // pugixml's memory functions are process-wide, so the current pair is saved; leaving the
    // failing allocator would break every later parse.
    const pugi::allocation_function allocate = pugi::get_memory_allocation_function();
    const pugi::deallocation_function deallocate = pugi::get_memory_deallocation_function();
    // Every allocation now returns null while deallocation is unchanged, so the parser fails once
    // it needs memory beyond its first page.
    pugi::set_memory_management_functions([](std::size_t) -> void* { return nullptr; }, deallocate);
    EXPECT_THROW((void)read_urdf(text), std::bad_alloc);
    pugi::set_memory_management_functions(allocate, deallocate);
    // With the allocator restored the same document reads, so the earlier throw came from
    // allocation and not from the text.
    EXPECT_TRUE(read_urdf(text).ok());
}

}  // namespace
}  // namespace morvek::urdf
