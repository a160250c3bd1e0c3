// Helpers shared by the engine tests: tolerance checks and models loaded from inline URDF text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "robot/model.hpp"

namespace morvek::test {

// Failure allows atol + rtol * |expected|, so an expected value of 100 with atol 0.01 and rtol
// 0.001 passes within 0.11; a NaN on either side fails because the comparison is false.
inline ::testing::AssertionResult near(double actual, double expected, double atol, double rtol = 0.0) {
    const double tolerance = atol + rtol * std::abs(expected);
    if (std::abs(actual - expected) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " differs from " << expected << " by "
                                         << std::abs(actual - expected) << " (tolerance " << tolerance << ")";
}

// Element-wise comparison of two equally sized ranges.
template <class A, class B>
::testing::AssertionResult all_near(const A& actual, const B& expected, double atol, double rtol = 0.0) {
    const auto n = static_cast<std::size_t>(std::size(actual));
    // Sizes are checked first so that the indexed loop below never reads past either range.
    if (n != static_cast<std::size_t>(std::size(expected)))
        return ::testing::AssertionFailure() << "sizes differ: " << n << " vs " << std::size(expected);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = actual[i];
        const double e = expected[i];
        // Written as a negated <= so that a NaN element counts as a mismatch.
        if (!(std::abs(a - e) <= atol + rtol * std::abs(e)))
            return ::testing::AssertionFailure() << "element " << i << ": " << a << " vs " << e;
    }
    return ::testing::AssertionSuccess();
}

// Routes through near so that a failure prints both values and the tolerance; rtol must be given
// here.
#define EXPECT_NEAR_TOL(actual, expected, atol, rtol) EXPECT_TRUE(::morvek::test::near(actual, expected, atol, rtol))

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(std::string_view content, std::string_view name = "robot.urdf") {
        // The shared atomic counter plus the process id give each object its own folder, even
        // across threads and parallel test processes.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("morvek-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / name;
        // Binary mode writes the text byte for byte, with no newline translation.
        std::ofstream out(path_, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(dir_, ec);
    }
    // Copies would share one folder and delete it twice.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Loads a model from URDF text; the load must succeed.
inline std::shared_ptr<const RobotModel> load_text(std::string_view urdf) {
    TempFile file(urdf);
    auto result = load_urdf_model(file.path());
    if (!result.ok()) {
        // ADD_FAILURE does not stop the test, so callers get nullptr and must check it.
        ADD_FAILURE() << "load failed: " << result.error().message();
        return nullptr;
    }
    return std::move(result).value();
}

// Loads a model from URDF text, returning the full result.
inline Result<std::shared_ptr<const RobotModel>> try_load_text(std::string_view urdf) {
    // The temporary file exists only until this call returns, after load_urdf_model has read it.
    TempFile file(urdf);
    return load_urdf_model(file.path());
}

}  // namespace morvek::test
