/*
 * Checks two queries on a model: find_link, which maps a link name to its index in the tree order
 * the loader assigns, and check_floating_base_root, which accepts a model only when its root
 * link's mass is above zero. Refusals are compared by error kind and full message.
 */
#include "robot/model_queries.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace morvek {
namespace {

// Links written out of tree order: the root last, and a grandchild before its parent.
constexpr const char* kTree = R"(<robot name='r'>
  <link name='tip'/><link name='arm'/><link name='Arm'/><link name='base'/>
  <joint name='j2' type='fixed'><parent link='arm'/><child link='tip'/></joint>
  <joint name='j1' type='fixed'><parent link='base'/><child link='arm'/></joint>
  <joint name='j3' type='fixed'><parent link='base'/><child link='Arm'/></joint>
</robot>)";

TEST(FindLink, GivesTheTreeIndexOrUnknownLink) {
    const auto model = test::load_text(kTree);
    ASSERT_TRUE(model);
    struct Case {
        std::string name;
        std::optional<std::uint64_t> index;
    };
    // Breadth-first numbering puts base first, then its children in the order their joints appear
    // (j1's arm before j3's Arm), then tip; the misses show matching is exact, so case, a trailing
    // space, a trailing NUL in the four-character string and the empty name all fail.
    const Case cases[] = {
        {"base", 0}, {"arm", 1}, {"Arm", 2}, {"tip", 3},
        {"ARM", std::nullopt}, {"arm ", std::nullopt}, {"", std::nullopt}, {std::string("arm\0", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        const Result<std::uint64_t> found = find_link(*model, c.name);
        if (c.index) {
            ASSERT_TRUE(found.ok()) << found.error().message();
            EXPECT_EQ(*found, *c.index);
            // The index found must name the very link asked for, not merely be in range.
            EXPECT_EQ(model->links[*found].name, c.name);
        } else {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().kind(), ErrorKind::UnknownLink);
            EXPECT_EQ(found.error().message(), "link " + c.name + " does not exist in the model");
        }
    }
}

TEST(CheckFloatingBaseRoot, NeedsARootMassAboveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double root_mass;
        bool accepted;
    };
    // Any positive mass passes, down to the smallest denormal; zero, negative zero, negatives and
    // NaN are refused.
    const Case cases[] = {
        {1.0, true}, {std::numeric_limits<double>::denorm_min(), true},
        {0.0, false}, {-0.0, false}, {-1.0, false}, {nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("root mass " + std::to_string(c.root_mass));
        RobotModel model;
        // A model filled by hand with links only; the first link is read as the root, so the
        // message names pelvis and foot's mass plays no part.
        model.links = {Link{"pelvis", c.root_mass}, Link{"foot", 5.0}};
        const Status checked = check_floating_base_root(model);
        ASSERT_EQ(checked.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidModel);
            EXPECT_EQ(checked.error().message(),
                      "invalid robot model: floating-base root link pelvis must have positive mass");
        }
    }
}

TEST(CheckFloatingBaseRoot, ReadsTheRootOfALoadedModel) {
    // The root's mass decides, whatever the other links weigh; a link without <inertial> is massless.
    const auto massless_root = test::load_text(R"(<robot name='r'><link name='root'/>
      <link name='body'><inertial><mass value='3'/><inertia ixx='1' ixy='0' ixz='0' iyy='1' iyz='0' izz='1'/>
      </inertial></link>
      <joint name='j' type='fixed'><parent link='root'/><child link='body'/></joint></robot>)");
    ASSERT_TRUE(massless_root);
    const Status refused = check_floating_base_root(*massless_root);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid robot model: floating-base root link root must have positive mass");

    const auto humanoid = load_urdf_model(std::string(MORVEK_EXAMPLES_DIR) + "/robots/humanoid.urdf");
    ASSERT_TRUE(humanoid.ok());
    // The bundled humanoid example must pass.
    EXPECT_TRUE(check_floating_base_root(**humanoid).ok());
}

}  // namespace
}  // namespace morvek
