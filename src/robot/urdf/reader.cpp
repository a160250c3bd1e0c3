/*
 * Checks the text of a URDF document and fills a RobotDescription with the link and joint fields
 * it keeps, failing with a Urdf error at the first problem found. read_urdf has pugixml build the
 * whole tree first and turns its parse failures into line and column texts through parse_error.
 * read_robot then walks the tree with one read_ function per element kind, each called from its
 * parent's loop. Every reader scans attributes, then element children, and flags each known field
 * with mark so that a repeat fails at once. Required fields are checked only after those loops.
 * Many elements (geometry, material, calibration, dynamics) are read only to validate them, and
 * their values are dropped.
 */
#include "robot/urdf/reader.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <new>
#include <string>

#include "robot/urdf/numbers.hpp"

namespace morvek::urdf {
namespace {

// The texts listed in the unknown-variant and empty-geometry messages; they are written out by
// hand, not built from the readers' own name lists.
constexpr const char* kJointTypes = "`revolute`, `continuous`, `prismatic`, `fixed`, `floating`, `planar`, `spherical`";
constexpr const char* kGeometries = "`box`, `cylinder`, `capsule`, `sphere`, `mesh`";

// Every error that a well-formed document can cause goes through here, so its text starts with
// "custom: ". For example, missing("mass") gives "custom: missing field `mass`".
EngineError custom(std::string text) { return errors::Urdf{"custom: " + std::move(text)}; }
EngineError missing(const char* field) { return custom(std::string("missing field `") + field + "`"); }

// Records that `field` was given; fails the second time.
Status mark(bool& seen, const char* field) {
    if (seen) return custom(std::string("duplicate field `") + field + "`");
    seen = true;
    return {};
}

// Exact, case-sensitive byte comparison, so "Link" does not match "link".
bool is(const char* name, const char* expected) { return std::strcmp(name, expected) == 0; }

// `out` is written only on success, so the caller's value stays when the text fails to read.
// read_number's text, such as "invalid float literal", becomes "custom: invalid float literal".
Status number(const pugi::xml_attribute& attribute, double& out) {
    const NumberReading reading = read_number(attribute.value());
    if (reading.failure) return custom(reading.failure);
    out = reading.value;
    return {};
}

// Like number, but for three values. A count other than three fails with read_vector3's text and
// leaves `out` unchanged.
Status vector3(const pugi::xml_attribute& attribute, Triple& out) {
    const VectorReading<3> reading = read_vector3(attribute.value());
    if (reading.failure) return custom(*reading.failure);
    out = {reading.values[0], reading.values[1], reading.values[2]};
    return {};
}

// Only checks that the text holds exactly four numbers; the values are not kept.
Status vector4(const pugi::xml_attribute& attribute) {
    const VectorReading<4> reading = read_vector4(attribute.value());
    if (reading.failure) return custom(*reading.failure);
    return {};
}

// Reads an optional number attribute named `field` of an element whose attributes are scanned one by one.
#define MORVEK_URDF_NUMBER(field, seen, out)             \
    if (is(attribute.name(), field)) {                   \
        MORVEK_TRY(mark(seen, field));                   \
        MORVEK_TRY(number(attribute, out));              \
        continue;                                        \
    }

// Both attributes are optional, and an absent one leaves the caller's value in `origin` as it was.
// Attributes with other names are skipped.
Status read_origin(const pugi::xml_node& node, Origin& origin) {
    bool xyz = false, rpy = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "xyz")) {
            MORVEK_TRY(mark(xyz, "xyz"));
            MORVEK_TRY(vector3(attribute, origin.xyz));
        } else if (is(attribute.name(), "rpy")) {
            MORVEK_TRY(mark(rpy, "rpy"));
            MORVEK_TRY(vector3(attribute, origin.rpy));
        }
    }
    return {};
}

// An element whose only field is one required text attribute (`parent`, `child`, `mimic`'s `joint`, ...).
Status read_name_attribute(const pugi::xml_node& node, const char* field, std::string* out) {
    bool seen = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), field)) {
            MORVEK_TRY(mark(seen, field));
            // `out` is null where only presence counts (a texture's filename). Because mark fails
            // a second occurrence, `*out` is written at most once.
            if (out) *out = attribute.value();
        }
    }
    if (!seen) return missing(field);
    return {};
}

// Only `value` is read and any other attribute is skipped; without it the element fails after the
// scan.
Status read_mass(const pugi::xml_node& node, double& mass) {
    bool value = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        MORVEK_URDF_NUMBER("value", value, mass);
    }
    if (!value) return missing("value");
    return {};
}

Status read_inertia(const pugi::xml_node& node, Inertial& inertial) {
    bool ixx = false, ixy = false, ixz = false, iyy = false, iyz = false, izz = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        MORVEK_URDF_NUMBER("ixx", ixx, inertial.ixx);
        MORVEK_URDF_NUMBER("ixy", ixy, inertial.ixy);
        MORVEK_URDF_NUMBER("ixz", ixz, inertial.ixz);
        MORVEK_URDF_NUMBER("iyy", iyy, inertial.iyy);
        MORVEK_URDF_NUMBER("iyz", iyz, inertial.iyz);
        MORVEK_URDF_NUMBER("izz", izz, inertial.izz);
    }
    // All six components are required and are checked in this fixed order, so an element lacking
    // both iyy and ixz reports ixz. A duplicate or an unreadable number anywhere in the element is
    // reported before any missing one.
    if (!ixx) return missing("ixx");
    if (!ixy) return missing("ixy");
    if (!ixz) return missing("ixz");
    if (!iyy) return missing("iyy");
    if (!iyz) return missing("iyz");
    if (!izz) return missing("izz");
    return {};
}

Status read_inertial(const pugi::xml_node& node, Inertial& inertial) {
    bool origin = false, mass = false, inertia = false;
    for (const pugi::xml_node& child : node.children()) {
        // Comments, text and other non-element nodes between children are passed over.
        if (child.type() != pugi::node_element) continue;
        if (is(child.name(), "origin")) {
            MORVEK_TRY(mark(origin, "origin"));
            MORVEK_TRY(read_origin(child, inertial.origin));
        } else if (is(child.name(), "mass")) {
            MORVEK_TRY(mark(mass, "mass"));
            MORVEK_TRY(read_mass(child, inertial.mass));
        } else if (is(child.name(), "inertia")) {
            MORVEK_TRY(mark(inertia, "inertia"));
            MORVEK_TRY(read_inertia(child, inertial));
        }
    }
    // origin is optional; mass and inertia are required, and mass is checked first.
    if (!mass) return missing("mass");
    if (!inertia) return missing("inertia");
    return {};
}

// One shape element inside `geometry`; `fields` are its required number attributes.
Status read_shape(const pugi::xml_node& node, std::initializer_list<const char*> fields) {
    // seen[k] pairs with the k-th name in `fields`, so at most two fields fit. The shapes pass one
    // name (sphere) or two (cylinder, capsule).
    bool seen[2] = {false, false};
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        std::size_t k = 0;
        for (const char* field : fields) {
            if (is(attribute.name(), field)) {
                MORVEK_TRY(mark(seen[k], field));
                double ignored = 0.0;
                // The value is only validated, then dropped.
                MORVEK_TRY(number(attribute, ignored));
            }
            ++k;
        }
    }
    // Missing fields are reported in the order of `fields`, so a cylinder lacking both of them
    // reports radius.
    std::size_t k = 0;
    for (const char* field : fields) {
        if (!seen[k++]) return missing(field);
    }
    return {};
}

Status read_box(const pugi::xml_node& node) {
    bool size = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "size")) {
            MORVEK_TRY(mark(size, "size"));
            Triple ignored;
            MORVEK_TRY(vector3(attribute, ignored));
        }
    }
    if (!size) return missing("size");
    return {};
}

Status read_mesh(const pugi::xml_node& node) {
    bool filename = false, scale = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "filename")) {
            // The file name's text is neither checked nor kept; only its presence counts.
            MORVEK_TRY(mark(filename, "filename"));
        } else if (is(attribute.name(), "scale")) {
            MORVEK_TRY(mark(scale, "scale"));
            Triple ignored;
            MORVEK_TRY(vector3(attribute, ignored));
        }
    }
    // Only filename is required; scale may be absent.
    if (!filename) return missing("filename");
    return {};
}

// `geometry` holds exactly one shape element.
Status read_geometry(const pugi::xml_node& node) {
    pugi::xml_node shape;
    std::size_t shapes = 0;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        // The first element child is kept, and the rest are only counted so that the message can
        // give their number. A box beside a sphere gives "invalid length 2, expected a single
        // geometry element".
        if (shapes++ == 0) shape = child;
    }
    if (shapes == 0) return custom(std::string("invalid type: empty element, expected one of ") + kGeometries);
    if (shapes > 1) {
        return custom("invalid length " + std::to_string(shapes) + ", expected a single geometry element");
    }
    const char* name = shape.name();
    if (is(name, "box")) return read_box(shape);
    // cylinder and capsule share the same two required fields.
    if (is(name, "cylinder") || is(name, "capsule")) return read_shape(shape, {"radius", "length"});
    if (is(name, "sphere")) return read_shape(shape, {"radius"});
    if (is(name, "mesh")) return read_mesh(shape);
    // An unknown name such as cone fails here even when there is exactly one shape element.
    return custom(std::string("unknown variant `") + name + "`, expected one of " + kGeometries);
}

Status read_color(const pugi::xml_node& node) {
    bool rgba = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "rgba")) {
            MORVEK_TRY(mark(rgba, "rgba"));
            MORVEK_TRY(vector4(attribute));
        }
    }
    if (!rgba) return missing("rgba");
    return {};
}

Status read_material(const pugi::xml_node& node) {
    bool name = false, color = false, texture = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        // name is required, but its value is not kept. color and texture are optional, at most one
        // of each.
        if (is(attribute.name(), "name")) MORVEK_TRY(mark(name, "name"));
    }
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is(child.name(), "color")) {
            MORVEK_TRY(mark(color, "color"));
            MORVEK_TRY(read_color(child));
        } else if (is(child.name(), "texture")) {
            MORVEK_TRY(mark(texture, "texture"));
            // A texture needs a filename attribute; its value is not kept.
            MORVEK_TRY(read_name_attribute(child, "filename", nullptr));
        }
    }
    if (!name) return missing("name");
    return {};
}

// A `visual` (which may name a material) or a `collision`.
Status read_shape_holder(const pugi::xml_node& node, bool may_have_material) {
    // Only geometry is required; name, origin and material may be absent.
    bool name = false, origin = false, geometry = false, material = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "name")) MORVEK_TRY(mark(name, "name"));
    }
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is(child.name(), "origin")) {
            MORVEK_TRY(mark(origin, "origin"));
            Origin ignored;
            MORVEK_TRY(read_origin(child, ignored));
        } else if (is(child.name(), "geometry")) {
            MORVEK_TRY(mark(geometry, "geometry"));
            MORVEK_TRY(read_geometry(child));
        } else if (may_have_material && is(child.name(), "material")) {
            MORVEK_TRY(mark(material, "material"));
            MORVEK_TRY(read_material(child));
        }
    }
    if (!geometry) return missing("geometry");
    return {};
}

Status read_link(const pugi::xml_node& node, LinkDescription& link) {
    bool name = false, inertial = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "name")) {
            MORVEK_TRY(mark(name, "name"));
            link.name = attribute.value();
        }
    }
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        // Visuals may repeat, so they are not marked.
        if (is(child.name(), "visual")) {
            MORVEK_TRY(read_shape_holder(child, true));
        } else if (is(child.name(), "inertial")) {
            MORVEK_TRY(mark(inertial, "inertial"));
            // emplace() gives link.inertial a value only when an inertial element is present;
            // without one it stays empty.
            MORVEK_TRY(read_inertial(child, link.inertial.emplace()));
        }
    }
    // Collisions are read in a second pass, after every visual and inertial. An error in a visual
    // is therefore reported before one in a collision that comes earlier in the document.
    for (const pugi::xml_node& child : node.children("collision")) {
        MORVEK_TRY(read_shape_holder(child, false));
    }
    if (!name) return missing("name");
    return {};
}

Status read_joint_type(const pugi::xml_attribute& attribute, JointType& type) {
    static constexpr JointType kTypes[] = {JointType::Revolute, JointType::Continuous, JointType::Prismatic,
                                           JointType::Fixed,    JointType::Floating,   JointType::Planar,
                                           JointType::Spherical};
    // The attribute's text is matched, case-sensitively, against joint_type_name of each candidate
    // in turn; the first match sets `type`.
    for (const JointType candidate : kTypes) {
        if (is(attribute.value(), joint_type_name(candidate))) {
            type = candidate;
            return {};
        }
    }
    // type="Revolute" fails here, because case matters.
    return custom(std::string("unknown variant `") + attribute.value() + "`, expected one of " + kJointTypes);
}

Status read_axis(const pugi::xml_node& node, Triple& axis) {
    bool xyz = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "xyz")) {
            MORVEK_TRY(mark(xyz, "xyz"));
            MORVEK_TRY(vector3(attribute, axis));
        }
    }
    // A joint may leave out its axis element, but an axis element that is present must have xyz.
    if (!xyz) return missing("xyz");
    return {};
}

Status read_limit(const pugi::xml_node& node, Limit& limit) {
    bool lower = false, upper = false, effort = false, velocity = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        MORVEK_URDF_NUMBER("lower", lower, limit.lower);
        MORVEK_URDF_NUMBER("upper", upper, limit.upper);
        MORVEK_URDF_NUMBER("effort", effort, limit.effort);
        MORVEK_URDF_NUMBER("velocity", velocity, limit.velocity);
    }
    // Only velocity is required; lower, upper and effort keep the caller's values when absent.
    if (!velocity) return missing("velocity");
    return {};
}

// An element of optional number attributes, plus at most one required one (`safety_controller`'s
// `k_velocity`, `mimic`'s numbers beside its `joint`).
Status read_numbers(const pugi::xml_node& node, std::initializer_list<const char*> fields, const char* required) {
    // seen[k] pairs with the k-th name in `fields`, so at most four optional names fit. The
    // callers pass two or three.
    bool seen[4] = {false, false, false, false};
    bool required_seen = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        // The required name is tested before the optional ones and skips them with continue.
        if (required && is(attribute.name(), required)) {
            MORVEK_TRY(mark(required_seen, required));
            double ignored = 0.0;
            MORVEK_TRY(number(attribute, ignored));
            continue;
        }
        std::size_t k = 0;
        for (const char* field : fields) {
            if (is(attribute.name(), field)) {
                MORVEK_TRY(mark(seen[k], field));
                double ignored = 0.0;
                MORVEK_TRY(number(attribute, ignored));
            }
            ++k;
        }
    }
    // With `required` null, an element with no attributes passes.
    if (required && !required_seen) return missing(required);
    return {};
}

Status read_mimic(const pugi::xml_node& node) {
    bool joint = false, multiplier = false, offset = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        // A fresh scratch value for each attribute, since multiplier and offset are only
        // validated.
        double ignored = 0.0;
        if (is(attribute.name(), "joint")) {
            // The joint name's text is not kept or checked against the joints that are read.
            MORVEK_TRY(mark(joint, "joint"));
            continue;
        }
        MORVEK_URDF_NUMBER("multiplier", multiplier, ignored);
        MORVEK_URDF_NUMBER("offset", offset, ignored);
    }
    if (!joint) return missing("joint");
    return {};
}

// Attributes are read before children, so a bad type attribute fails before any child is looked
// at.
Status read_joint(const pugi::xml_node& node, JointDescription& joint) {
    bool name = false, type = false;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (is(attribute.name(), "name")) {
            MORVEK_TRY(mark(name, "name"));
            joint.name = attribute.value();
        } else if (is(attribute.name(), "type")) {
            MORVEK_TRY(mark(type, "type"));
            MORVEK_TRY(read_joint_type(attribute, joint.type));
        }
    }
    bool origin = false, parent = false, child_seen = false, axis = false, limit = false, mimic = false;
    bool calibration = false, dynamics = false, safety = false;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* element = child.name();
        if (is(element, "origin")) {
            MORVEK_TRY(mark(origin, "origin"));
            MORVEK_TRY(read_origin(child, joint.origin));
        } else if (is(element, "parent")) {
            MORVEK_TRY(mark(parent, "parent"));
            MORVEK_TRY(read_name_attribute(child, "link", &joint.parent));
        } else if (is(element, "child")) {
            MORVEK_TRY(mark(child_seen, "child"));
            MORVEK_TRY(read_name_attribute(child, "link", &joint.child));
        } else if (is(element, "axis")) {
            MORVEK_TRY(mark(axis, "axis"));
            MORVEK_TRY(read_axis(child, joint.axis));
        } else if (is(element, "limit")) {
            MORVEK_TRY(mark(limit, "limit"));
            MORVEK_TRY(read_limit(child, joint.limit));
        } else if (is(element, "mimic")) {
            MORVEK_TRY(mark(mimic, "mimic"));
            MORVEK_TRY(read_mimic(child));
            // has_mimic is set only after the mimic element has been read without failure.
            joint.has_mimic = true;
        } else if (is(element, "calibration")) {
            MORVEK_TRY(mark(calibration, "calibration"));
            MORVEK_TRY(read_numbers(child, {"rising", "falling"}, nullptr));
        } else if (is(element, "dynamics")) {
            MORVEK_TRY(mark(dynamics, "dynamics"));
            MORVEK_TRY(read_numbers(child, {"damping", "friction"}, nullptr));
        } else if (is(element, "safety_controller")) {
            MORVEK_TRY(mark(safety, "safety_controller"));
            // calibration and dynamics have only optional numbers, while safety_controller needs
            // k_velocity.
            MORVEK_TRY(read_numbers(child, {"soft_lower_limit", "soft_upper_limit", "k_position"}, "k_velocity"));
        }
    }
    // Required fields are checked in this fixed order. origin, axis, limit and the other children
    // are optional and keep the joint's defaults when absent.
    if (!name) return missing("name");
    if (!type) return missing("type");
    if (!parent) return missing("parent");
    if (!child_seen) return missing("child");
    return {};
}

Status read_robot(const pugi::xml_node& root, RobotDescription& robot) {
    // The robot's name is optional: unlike link and joint names, an absent one is not reported.
    bool name = false;
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        if (is(attribute.name(), "name")) {
            MORVEK_TRY(mark(name, "name"));
            robot.name = attribute.value();
        }
    }
    // children("link") yields only direct children named link, in document order. All links are
    // read before any joint, so a faulty link is reported even when a faulty joint comes before it
    // in the document.
    for (const pugi::xml_node& child : root.children("link")) {
        // emplace_back appends the entry before it is read; on failure the whole robot is
        // discarded along with the error.
        MORVEK_TRY(read_link(child, robot.links.emplace_back()));
    }
    for (const pugi::xml_node& child : root.children("joint")) {
        MORVEK_TRY(read_joint(child, robot.joints.emplace_back()));
    }
    // Top-level materials are only validated.
    for (const pugi::xml_node& child : root.children("material")) {
        MORVEK_TRY(read_material(child));
    }
    return {};
}

// 1-based line and column (in characters) of byte `offset` of `text`.
EngineError parse_error(std::string_view text, std::size_t offset, const char* reason) {
    // An offset past the end is clamped, so the count stops at the end of the text.
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t column = 1;
    // A byte-order mark is no character of the first line.
    const std::size_t start = text.starts_with("\xEF\xBB\xBF") && offset >= 3 ? 3 : 0;
    for (std::size_t i = start; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // CR followed by LF counts as one line break, and a lone CR counts as one too.
        if (byte == '\n' || (byte == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    return errors::Urdf{"Parse error; Line: " + std::to_string(line) + ", Column: " + std::to_string(column) +
                        ", Reason: " + reason};
}

#undef MORVEK_URDF_NUMBER

}  // namespace

Result<RobotDescription> read_urdf(std::string_view text) {
    // XML admits no NUL character; the parser would take it for the end of the text.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return parse_error(text, nul, "invalid character");
    }
    pugi::xml_document document;
    // The default options: no document type node is kept and no entity beyond the XML built-ins is expanded.
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    // Out of memory is no fault of the file: it leaves the engine as every allocation failure does.
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    // These two statuses map to fixed texts without a position; every other failure gets a line
    // and column, with pugixml's description() as the reason.
    if (parsed.status == pugi::status_end_element_mismatch) return errors::Urdf{"Elements not properly nested"};
    if (parsed.status == pugi::status_no_document_element) return errors::Urdf{"No elements found"};
    if (!parsed) return parse_error(text, static_cast<std::size_t>(parsed.offset), parsed.description());

    pugi::xml_node root;
    // Non-element top-level nodes are skipped, so only a second element counts as junk.
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() != pugi::node_element) continue;
        if (root) {
            // The parser accepts several top-level elements; a document has one.
            const std::ptrdiff_t at = node.offset_debug();
            // The error points one byte before the offset that pugixml reports for the second
            // element, clamped at zero.
            return parse_error(text, at > 0 ? static_cast<std::size_t>(at - 1) : 0, "junk after document element");
        }
        root = node;
    }
    // Covers a tree with no element even when the parser reported no status for it, using the same
    // text.
    if (!root) return errors::Urdf{"No elements found"};

    RobotDescription robot;
    // The root's name is not checked, so any top-level element is read as the robot.
    MORVEK_TRY(read_robot(root, robot));
    return robot;
}

}  // namespace morvek::urdf
