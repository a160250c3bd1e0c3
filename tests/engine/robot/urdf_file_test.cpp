#include "robot/urdf/source_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "robot/model.hpp"
#include "robot/model_build.hpp"
#include "robot/urdf/utf8.hpp"
#include "test_support.hpp"

namespace morvek {
namespace {

std::string load_failure(const std::filesystem::path& path) {
    const auto result = load_urdf_model(path);
    if (result.ok()) return "(loaded)";
    EXPECT_EQ(result.error().kind(), ErrorKind::Urdf);
    return result.error().message();
}

TEST(UrdfFile, UnreadableAndMalformedFiles) {
    const test::TempFile empty("");
    const test::TempFile invalid_utf8("<robot name='\xC3\x28'><link name='a'/></robot>");
    const test::TempFile valid("<robot name='\xE2\x9C\x93'><link name='\xF0\x9F\xA4\x96'/></robot>");
    EXPECT_EQ(load_failure(empty.path().parent_path() / "absent.urdf"),
              "failed to parse URDF: " + std::system_category().message(ENOENT));
    EXPECT_EQ(load_failure(empty.path().parent_path()),
              "failed to parse URDF: " + std::system_category().message(EISDIR));
    EXPECT_EQ(load_failure(invalid_utf8.path()), "failed to parse URDF: stream did not contain valid UTF-8");
    EXPECT_EQ(load_failure(empty.path()), "failed to parse URDF: No elements found");
    // Cut at the NUL, this path would name the valid file.
    EXPECT_EQ(load_failure(valid.path().native() + std::string("\0/anything/else", 15)),
              "failed to parse URDF: the path contains a NUL character");
    const auto loaded = load_urdf_model(valid.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value()->name, "\xE2\x9C\x93");
    EXPECT_EQ(loaded.value()->links[0].name, "\xF0\x9F\xA4\x96");
}

// A FIFO without a writer blocks in its open. Each signal that interrupts the open or a read asks go_on: false
// gives the load up, true waits on, and a writer that comes later gets its text loaded.
TEST(UrdfFile, SignalsWhileAFifoWaitsForItsWriter) {
    using namespace std::chrono_literals;
    const test::TempFile folder("");
    const std::filesystem::path fifo = folder.path().parent_path() / "robot.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A handler without SA_RESTART, so that the signal interrupts the blocked call.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t loader = ::pthread_self();
    std::atomic<bool> loading{true};
    std::atomic<int> asked{0};
    // Signals the loading thread until its load has returned.
    auto signal_the_loader = [&] {
        while (loading) {
            ::pthread_kill(loader, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    };

    std::thread signaller(signal_the_loader);
    const auto given_up = load_urdf_model(fifo, [&] { return ++asked, false; });
    loading = false;
    signaller.join();
    ASSERT_FALSE(given_up.ok());
    EXPECT_EQ(given_up.error().message(), "failed to parse URDF: " + std::system_category().message(EINTR));
    EXPECT_EQ(asked, 1);

    const std::string text = "<robot name='r'><link name='a'/><link name='b'/>"
                             "<joint name='j' type='fixed'><parent link='a'/><child link='b'/></joint></robot>";
    loading = true;
    asked = 0;
    signaller = std::thread(signal_the_loader);
    std::thread writer([&] {
        while (asked < 3) std::this_thread::sleep_for(1ms);
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // In two parts, so that the loader also waits, and is signalled, inside a read.
        const std::size_t half = text.size() / 2;
        (void)!::write(fd, text.data(), half);
        std::this_thread::sleep_for(20ms);
        (void)!::write(fd, text.data() + half, text.size() - half);
        ::close(fd);
    });
    const auto loaded = load_urdf_model(fifo, [&] { return ++asked, true; });
    loading = false;
    writer.join();
    signaller.join();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value()->links.size(), 2u);
    EXPECT_GE(asked, 3);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// A read that never waits (a large file, /dev/zero) gives a signal no system call to interrupt: go_on is
// asked every MiB as well. False gives the read up, true reads on.
TEST(UrdfFile, LongReadsAskToGoOn) {
    const test::TempFile large("<robot name='r'><link name='a'/>" + std::string(std::size_t{10} << 20, ' ') +
                               "</robot>");
    int asked = 0;
    const auto given_up = load_urdf_model(large.path(), [&] { return ++asked < 2; });
    ASSERT_FALSE(given_up.ok());
    EXPECT_EQ(given_up.error().message(), "failed to parse URDF: " + std::system_category().message(EINTR));
    EXPECT_EQ(asked, 2);

    asked = 0;
    const auto loaded = load_urdf_model(large.path(), [&] { return ++asked, true; });
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded.value()->links.size(), 1u);
    EXPECT_GE(asked, 2);
}

// A stream's size is not known ahead: its block doubles as it fills, by moving its pages to a larger block,
// never by copying what was read. What was read stays whole through every move, and the pages faulted in while
// reading are about as many as the bytes read fill: a copy into each larger block would fault about twice
// as many.
TEST(UrdfFile, StreamsGrowWithoutCopying) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string text = "<robot name='r'><link name='a'/><!--";
    for (int i = 0; text.size() < (std::size_t{9} << 20); ++i) text += std::to_string(i) + ' ';
    text += "--></robot>";
    std::thread writer([&] {
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t count = ::write(ends[1], text.data() + written, text.size() - written);
            if (count <= 0) break;
            written += static_cast<std::size_t>(count);
        }
        ::close(ends[1]);
    });
    const auto piped = urdf::read_urdf_file("/dev/fd/" + std::to_string(ends[0]));
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(piped.ok()) << piped.error().message();
    EXPECT_TRUE(piped.value().view() == text);

    constexpr std::size_t kRead = std::size_t{256} << 20;
    std::size_t asked = 0;
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    const auto zeros = urdf::read_urdf_file("/dev/zero", [&] { return ++asked * (std::size_t{1} << 20) < kRead; });
    ::getrusage(RUSAGE_THREAD, &after);
    ASSERT_FALSE(zeros.ok());
    const auto faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
    EXPECT_LT(faults, 1.5 * static_cast<double>(kRead) / static_cast<double>(::sysconf(_SC_PAGESIZE)));
}

TEST(UrdfFile, StrictUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"plain ascii", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},  // é € 😀 U+10FFFF
        {"\xEF\xBB\xBF<robot/>", true},                                  // byte-order mark
        {"\xC0\x80", false},                                             // overlong NUL
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},       // overlong '/'
        {"\xF0\x80\x80\xAF", false},   // overlong '/'
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},               // lone continuation
        {"\xE2\x82", false},           // truncated
        {"a\xF0\x9F\x98", false},
        {"\xE2\x28\xA1", false},
        {"\xFF", false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(urdf::is_valid_utf8(bytes), valid) << bytes;
}

// Hostile content fails cleanly or loads; it never expands entities, reads other files, recurses per
// nesting level or runs for long.
TEST(UrdfFile, HostileContentFailsCleanlyOrLoads) {
    constexpr std::size_t kDepth = 100000;
    std::string deep_in_link = "<robot><link name='a'>";
    std::string deep_in_root = "<robot><link name='a'/>";
    for (std::size_t i = 0; i < kDepth; ++i) {
        deep_in_link += "<visual>";
        deep_in_root += "<g>";
    }
    for (std::size_t i = 0; i < kDepth; ++i) {
        deep_in_link += "</visual>";
        deep_in_root += "</g>";
    }
    deep_in_link += "</link></robot>";
    deep_in_root += "</robot>";
    // A deep visual is refused for its missing geometry; deep unknown elements are never read.
    EXPECT_EQ(test::try_load_text(deep_in_link).error().message(), "failed to parse URDF: custom: missing field `geometry`");
    EXPECT_TRUE(test::try_load_text(deep_in_root).ok());
    EXPECT_EQ(test::try_load_text(std::string(kDepth, '<')).error().kind(), ErrorKind::Urdf);

    const std::string long_name(1 << 20, 'n');
    const auto long_attribute = test::try_load_text("<robot name='" + long_name + "'><link name='a'/></robot>");
    ASSERT_TRUE(long_attribute.ok());
    EXPECT_EQ(long_attribute.value()->name, long_name);

    const std::string entities =
        "<?xml version='1.0'?>\n"
        "<!DOCTYPE robot [\n"
        "  <!ENTITY secret SYSTEM 'file:///etc/passwd'>\n"
        "  <!ENTITY remote SYSTEM 'http://127.0.0.1:9/robot.xml'>\n"
        "  <!ENTITY a 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'>\n"
        "  <!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>\n"
        "  <!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>\n"
        "  <!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>\n"
        "  <!ENTITY % p SYSTEM 'file:///etc/passwd'> %p;\n"
        "]>\n"
        "<robot name='&secret;'>&remote;<link name='&d;'/><link name='b&amp;&#x41;'/>"
        "<joint name='j' type='fixed'><parent link='&d;'/><child link='b&amp;A'/></joint></robot>";
    const auto expanded = test::try_load_text(entities);
    ASSERT_TRUE(expanded.ok()) << expanded.error().message();
    EXPECT_EQ(expanded.value()->name, "&secret;");
    EXPECT_EQ(expanded.value()->links[0].name, "&d;");
    EXPECT_EQ(expanded.value()->links[1].name, "b&A");

    std::string nested_doctype = "<!DOCTYPE robot [";
    for (std::size_t i = 0; i < kDepth; ++i) nested_doctype += "<![INCLUDE[";
    EXPECT_EQ(test::try_load_text(nested_doctype).error().kind(), ErrorKind::Urdf);

    // Random bytes, and random damage to a valid document, straight into the text loader.
    const std::string valid =
        "<robot name='r'><link name='a'><inertial><mass value='1'/><inertia ixx='1' ixy='0' ixz='0' iyy='1' "
        "iyz='0' izz='1'/></inertial></link><link name='b'/><joint name='j' type='revolute'><parent link='a'/>"
        "<child link='b'/><axis xyz='0 0 1'/><limit lower='-1' upper='1' velocity='1'/></joint></robot>";
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string noise(static_cast<std::size_t>(byte(random)) * 4, '\0');
        for (char& c : noise) c = static_cast<char>(byte(random));
        (void)build_model_from_urdf_text(noise);
        std::string damaged = valid;
        for (int k = 0; k < 1 + round % 8; ++k) {
            damaged[static_cast<std::size_t>(random() % damaged.size())] = static_cast<char>(byte(random));
        }
        (void)build_model_from_urdf_text(damaged);
        (void)build_model_from_urdf_text(valid.substr(0, static_cast<std::size_t>(random() % valid.size())));
    }
    EXPECT_TRUE(build_model_from_urdf_text(valid).ok());
}

}  // namespace
}  // namespace morvek
