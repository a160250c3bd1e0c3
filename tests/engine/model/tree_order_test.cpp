#include "model/tree_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvek::model {
namespace {

std::string failure(std::vector<std::string_view> links, std::vector<JointEnds> joints) {
    const Result<TreeOrder> order = order_tree(links, joints);
    if (order.ok()) return "(ordered)";
    EXPECT_EQ(order.error().kind(), ErrorKind::InvalidModel);
    return order.error().message();
}

TEST(TreeOrder, RefusesWhatIsNotOneTree) {
    struct Case {
        std::vector<std::string_view> links;
        std::vector<JointEnds> joints;
        const char* message;
    };
    const Case cases[] = {
        {{"a", "b", "a"}, {}, "link names must be unique"},
        // Link names are checked before any joint.
        {{"a", "a"}, {{"j", "x", "a"}}, "link names must be unique"},
        {{"a", "A"}, {{"j", "a", "A"}}, "(ordered)"},
        {{"a", "b", "c"}, {{"j", "a", "b"}, {"j", "b", "c"}}, "joint names must be unique"},
        {{"a", "b"}, {{"j", "x", "b"}}, "joint j references a missing parent link"},
        {{"a", "b"}, {{"j", "a", "B"}}, "joint j references a missing child link"},
        {{"a", "b"}, {{"j", "x", "y"}}, "joint j references a missing parent link"},
        // One pass in document order: the first faulty joint decides.
        {{"a", "b", "c"}, {{"j1", "a", "x"}, {"j1", "a", "b"}}, "joint j1 references a missing child link"},
        {{"a", "b", "c"}, {{"j1", "a", "b"}, {"j1", "a", "x"}}, "joint names must be unique"},
        {{"a", "b", "c"}, {{"j1", "a", "c"}, {"j2", "b", "c"}}, "link c is reached more than once"},
        {{}, {}, "expected one root link, found 0"},
        {{"a", "b"}, {}, "expected one root link, found 2"},
        {{"a"}, {{"loop", "a", "a"}}, "expected one root link, found 0"},
        {{"a", "b", "c"}, {{"ab", "a", "b"}, {"ba", "b", "a"}, {"bc", "b", "c"}}, "expected one root link, found 0"},
    };
    for (const Case& c : cases) {
        const std::string message = failure(c.links, c.joints);
        EXPECT_EQ(message, c.message[0] == '(' ? std::string(c.message) : "invalid robot model: " + std::string(c.message))
            << c.message;
    }
}

TEST(TreeOrder, BreadthFirstWithSiblingsInJointOrder) {
    // Links written d, c, b, a; joints written deepest first. Root a has children c then b (joint order).
    const std::vector<std::string_view> links = {"d", "c", "b", "a"};
    const std::vector<JointEnds> tree = {{"cd", "c", "d"}, {"ac", "a", "c"}, {"ab", "a", "b"}};
    const Result<TreeOrder> order = order_tree(links, tree);
    ASSERT_TRUE(order.ok()) << order.error().message();
    EXPECT_EQ(order.value().links, (std::vector<std::size_t>{3, 1, 2, 0}));   // a, c, b, d
    EXPECT_EQ(order.value().joints, (std::vector<std::size_t>{1, 2, 0}));     // ac, ab, cd
    EXPECT_EQ(order.value().joint_parent, (std::vector<std::size_t>{0, 0, 1}));
}

TEST(TreeOrder, LeavesOutWhatTheRootDoesNotReach) {
    // b and c form a cycle of their own beside root a; a self-loop on d beside it.
    const std::vector<std::string_view> links = {"a", "b", "c", "d"};
    const std::vector<JointEnds> joints = {{"bc", "b", "c"}, {"cb", "c", "b"}, {"dd", "d", "d"}};
    const Result<TreeOrder> order = order_tree(links, joints);
    ASSERT_TRUE(order.ok()) << order.error().message();
    EXPECT_EQ(order.value().links, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(order.value().joints.empty());
}

}  // namespace
}  // namespace morvek::model
